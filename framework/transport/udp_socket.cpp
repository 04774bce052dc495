#include "framework/transport/ip_ops.hpp"
#include "common/net_socket.hpp"
#include "framework/transport/comm_drivers.hpp"

#include <sys/socket.h>

namespace tv::framework {

using namespace tv::net;

namespace {

PyObject* const us_key_udp = interned("_udp");
PyObject* const us_key_udp_timeout = interned("_udpTimeout");

std::optional<double> us_timeout_value(py::handle secs) {
    if (secs.is_none()) return std::nullopt;
    double v = py::float_(py::reinterpret_borrow<py::object>(secs)).cast<double>();
    if (v < 0 || v != v) throw Error("ValueError", "Timeout value out of range");
    return v;
}

std::shared_ptr<NetSocket> us_udp_of(py::handle self) { return native_socket(getattr(self, us_key_udp)); }

void us_clear_buffer(py::handle self, bool log_info) {
    auto sock = us_udp_of(self);
    sock->set_timeout(0.1);
    long count = 0;
    // A `Ref` across the receives, which give the GIL up.
    Ref senders = Ref::steal(PySet_New(nullptr));
    for (;;) {
        std::pair<std::string, std::pair<std::string, int>> got;
        try {
            got = without_gil_call([&] { return sock->recv_from(1024); });
        } catch (const SocketFailure& f) {
            if (f.timeout) break;
            raise_socket_failure(f);
        }
        ++count;
        Ref host = Ref::steal(PyUnicode_FromStringAndSize(got.second.first.data(),
                                                           static_cast<Py_ssize_t>(got.second.first.size())));
        if (PySet_Add(senders.get(), host.get()) < 0) throw py::error_already_set();
    }
    if (count != 0 && log_info) {
        Ref name = Ref::from(driver_name(self));
        Ref n = Ref::from(py::int_(count));
        log_ip("warning", "%s: clear buffer %s messages received from %s", {name, n, senders});
    }
    sock->set_timeout(us_timeout_value(getattr(self, us_key_udp_timeout)));
}

}  // namespace

Impl udp_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        setattr(self, us_key_udp, py::none());
        self.attr("_udpport") = a[1];
        setattr(self, us_key_udp_timeout, a[5]);
        call(fw_class("EthBaseDriver").attr("__init__"), {self});
        return py::none();
    };
}

Impl udp_close() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object udp = getattr_or_null(self, us_key_udp);
        if (udp && !udp.is_none()) {
            if (!halvix_attr("CommonDriverManager").attr("iodd").is_none()) {
                auto core = native_socket_or_null(udp);
                Ref name = Ref::from(driver_name(self));
                Ref fd = Ref::from(core ? py::int_(core->fileno()) : call_method(udp, "fileno"));
                log_ip("debug", "%s: Closing UDP socket %s", {name, fd});
            }
            udp.attr("close")();
            setattr(self, us_key_udp, py::none());
        }
        call(fw_class("IoddBaseDriver").attr("close"), {self});
        return py::none();
    };
}

Impl udp_init_udp() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        std::optional<long long> port = int_value(a[1]);
        if (!port || *port < 0 || *port > 65535) throw Error("OverflowError", "bind(): port must be 0-65535.");
        return with_member_lock(self, "_threadLock", [&]() -> py::object {
            auto sock = socket_call([] { return std::make_shared<NetSocket>(SOCK_DGRAM); });
            try {
                socket_call([&] {
#ifdef SO_REUSEPORT
                    // Port 0: the kernel may hand a reuse socket a port another one holds, and the two then
                    // split each other's datagrams.
                    if (*port != 0) sock->set_option(SOL_SOCKET, SO_REUSEPORT, 1);
#endif
                    sock->set_timeout(0.1);
                    sock->bind("", static_cast<int>(*port));
                });
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                // The same error, naming the port that could not be had.
                Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
                Ref code = Ref::steal(PyObject_GetAttrString(e.value().ptr(), "errno"));
                Ref reason = Ref::steal(PyObject_GetAttrString(e.value().ptr(), "strerror"));
                Ref name = Ref::from(driver_name(self));
                Ref text = Ref::steal(PyUnicode_FromFormat("%S (UDP port %lld of the %S base driver)", reason.get(),
                                                           *port, name.get()));
                Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls.get(), code.get(), text.get(), nullptr));
                PyErr_SetObject(cls.get(), exc.get());
                throw py::error_already_set();
            }
            setattr(self, us_key_udp, wrap_socket(sock));
            us_clear_buffer(self, true);
            Ref name = Ref::from(driver_name(self));
            Ref fd = Ref::from(py::int_(sock->fileno()));
            log_ip("debug", "%s: Using UDP socket %s", {name, fd});
            return py::none();
        });
    };
}

Impl udp_set_timeout() {
    return [](Args& a) -> py::object {
        auto sock = us_udp_of(a[0]);
        py::object secs = is_none(a[1]) ? getattr(a[0], us_key_udp_timeout) : py::reinterpret_borrow<py::object>(a[1]);
        sock->set_timeout(us_timeout_value(secs));
        return py::none();
    };
}

Impl udp_clear_buffer() {
    return [](Args& a) -> py::object {
        us_clear_buffer(a[0], is_true(a[1]));
        return py::none();
    };
}

}  // namespace tv::framework
