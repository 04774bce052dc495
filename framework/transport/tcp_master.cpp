#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"
#include "common/net_socket.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"
#include "common/family/master_init.hpp"

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <thread>

#include <algorithm>
#include <climits>

namespace tv::framework {

using namespace tv::net;

namespace {

PyObject* const tm_key_sock = interned("sock");
PyObject* const tm_key_address = interned("address");
PyObject* const tm_key_base = interned("baseDrv");
PyObject* const tm_key_connect = interned("_connect");
PyObject* const tm_key_reconnect = interned("tcpReconnect");
PyObject* const tm_key_write = interned("_tcpWriteNoLock");
PyObject* const tm_key_read = interned("_tcpReadNoLock");
PyObject* const tm_key_wr_lock = interned("_tcpWriteReadLock");
PyObject* const tm_key_wr_nolock = interned("_tcpWriteReadNoLock");

void tm_pause(double secs) {
    without_gil_call([secs] { signal_sleep(secs); });
}

py::object tm_master_name(py::handle self) { return self.attr("driverName")(); }

py::str tm_message(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) out = py::str(out + py::str(p));
    return out;
}

std::shared_ptr<NetSocket> tm_sock_of(py::handle self) {
    py::object s = getattr(self, tm_key_sock);
    if (s.is_none()) throw Error("NotConnectedException", "not connected");
    return native_socket(s);
}

bool tm_sock_open(py::handle self) {
    py::object s = getattr_or_null(self, tm_key_sock);
    return s && !s.is_none();
}

void tm_close_sock(py::handle self) {
    Ref s = get_attr(self, tm_key_sock);
    if (!s.is_none()) call_method(s, "close");
}

py::dict tm_conn_errors(py::handle self) {
    return as_dict(getattr(self, tm_key_base).attr("_hasConnErr"), "_hasConnErr");
}

// Marks the address's connection as faulty, logging the change. `Ref`s across the log line (see log_ip).
void tm_set_conn_error(py::handle self) {
    Ref errs = Ref::from(tm_conn_errors(self));
    Ref address = get_attr(self, tm_key_address);
    bool was;
    {
        Ref v = Ref::from(call_method(errs, "get", {address.handle(), py::handle(Py_False)}));
        was = is_true(v);
    }
    if (!was) {
        Ref name = Ref::from(tm_master_name(self));
        log_ip("debug", "%s %s: connection error", {name, address});
    }
    if (PyObject_SetItem(errs.get(), address.get(), Py_True) < 0) throw py::error_already_set();
}

constexpr long long tm_max_read = 1 << 20;

// A count of tries, at least one; a count beyond the C range is as good as endless.
long long tm_tries(py::handle value) {
    Ref integer = Ref::steal(PyNumber_Long(value.ptr()));
    std::optional<long long> v = long_value(integer);
    if (!v) return compare(integer, py::int_(0), Py_LT) ? 1 : LLONG_MAX;
    return *v < 1 ? 1 : *v;
}

// The option's count as an int of at least one; one beyond the C range stays as given.
py::object tm_at_least_one(py::handle value) {
    Ref integer = Ref::steal(PyNumber_Long(value.ptr()));
    std::optional<long long> v = long_value(integer);
    if (!v && compare(integer, py::int_(0), Py_GT)) return std::move(integer).object();
    return py::int_(v && *v > 1 ? *v : 1);
}

}  // namespace

Impl tcpm_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], base = a[1], address = a[2], options = a[4], connect = a[5];
        family::require_master_address(address);
        // `Ref`s across the base classes' steps and the options' refresh, which may give the GIL up.
        for (const char* cls : {"IoddMasterDriver", "IpMasterDriver"}) {
            Ref init = Ref::from(fw_class(cls).attr("__init__"));
            call(init, {self, base, address, options, connect});
        }
        setattr(self, tm_key_sock, py::none());
        self.attr("port") = a[3];
        self.attr("tcpTimeout") = a[6];
        self.attr("_sendRetries") = 10;
        self.attr("_recvRetries") = a[7];
        call_method(self, "refreshOptions", {options});
        return py::none();
    };
}

Impl tcpm_open() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        std::string host = host_text(getattr(self, tm_key_address));
        std::optional<long long> port_value = int_value(self.attr("port"));
        if (!port_value || *port_value < 0 || *port_value > 65535)
            throw Error("OverflowError", "connect(): port must be 0-65535.");
        int port = static_cast<int>(*port_value);
        std::optional<double> secs;
        {
            // Nothing of pybind11's lives across the connect below, which gives the GIL up.
            Ref timeout = get_attr(self, interned("tcpTimeout"));
            if (!timeout.is_none()) {
                Ref number = Ref::steal(PyNumber_Float(timeout.get()));
                secs = PyFloat_AS_DOUBLE(number.get());
            }
        }
        if (secs && (*secs < 0 || *secs != *secs)) throw Error("ValueError", "Timeout value out of range");
        auto sock = socket_call([] { return std::make_shared<NetSocket>(SOCK_STREAM); });
        try {
            socket_call([&] {
                sock->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
                sock->set_timeout(secs);
                sock->connect(host, port);
                sock->wait_in_receive();
            });
        } TV_PASS_THREAD_EXIT catch (...) {
            sock->close();
            throw;
        }
        setattr(self, tm_key_sock, wrap_socket(sock));
        return py::none();
    };
}

Impl tcpm_connected() {
    return [](Args& a) -> py::object { return py::bool_(tm_sock_open(a[0])); };
}

Impl tcpm_reconnect() {
    return [](Args& a) -> py::object {
        tm_close_sock(a[0]);
        // A failed reopen leaves no socket behind: the master then reports itself not connected.
        setattr(a[0], tm_key_sock, py::none());
        call_method(a[0], tm_key_connect, {});
        return py::none();
    };
}

// Closes the socket of a master whose connect failed, and takes back its registration as active master.
void tcpm_undo_connect(py::handle self, py::handle address, bool registered) {
    try {
        if (tm_sock_open(self)) tm_close_sock(self);
    } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    setattr(self, tm_key_sock, py::none());
    set_attr(self, interned("_connected"), Py_False);
    if (!registered) return;
    try {
        Ref drivers = get_attr(fw_class("IoddBaseDriver"), interned("commonDrivers"));
        call_method(drivers, interned("removeActiveMasterDriver"), {address, Py_True});
    } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

Impl tcpm_connect() {
    // Only `Ref`s across the calls into Python: the master's own steps may give the GIL up.
    return [](Args& a) -> py::object {
        py::handle self = a[0], options = a[1];
        const bool check = is_true(a[2]);
        const bool activate = is_true(a[3]);
        Ref address = get_attr(self, tm_key_address);
        if (is_true(call_method(self, "connected")))
            throw Error("DriverException", str_of(tm_message({py::str("Master "), address, py::str(" already connected.")})));
        family::refuse_closed_base(self);
        const double t0 = family::wall_seconds();
        call_method(self, tm_key_connect, {});
        bool registered = false;
        Ref failure;
        try {
            {
                auto sock = tm_sock_of(self);
                Ref fd = Ref::from(py::int_(sock->fileno()));
                Ref name = Ref::from(tm_master_name(self));
                log_ip("debug", "%s: Using TCP socket %s", {name, fd});
            }
            Ref info = Ref::from(call_method(self, "getMasterInfo"));
            if (info.is_none() || !is_true(info)) {
                Ref name = Ref::from(tm_master_name(self));
                throw Error("DriverException",
                            str_of(tm_message({name, py::str(" master not found at "), address})));
            }
            if (!check) {
                Ref num = get_attr(self, interned("numPorts"));
                if (num.is_none() || !is_true(num)) call_method(self, "_getNumPorts", {options});
                if (activate) call_method(self, "_activatePorts", {Py_None, options});
            }
            {
                Ref drivers = get_attr(fw_class("IoddBaseDriver"), interned("commonDrivers"));
                call_method(drivers, interned("addActiveMasterDriver"), {address, self});
            }
            registered = true;
            if (!check) {
                Ref dt = Ref::from(py::float_(family::wall_seconds() - t0));
                call_method(self, "_connectStat", {dt});
            }
            set_attr(self, interned("_connected"), Py_True);
            if (!check) with_member_lock(self, "_threadLock", [&] { return call_method(self, "_setupEventTimer"); });
        } TV_PASS_THREAD_EXIT catch (...) {
            failure = family::caught_exception();
        }
        if (failure) {
            // A connect that fails part-way leaves nothing open and the master not connected; undone after
            // the handler, as the undoing calls into Python.
            tcpm_undo_connect(self, address, registered);
            family::raise_caught(std::move(failure));
        }
        return py::none();
    };
}

Impl tcpm_disconnect() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], options = a[1], force = a[2], remove_origin = a[3], check = a[4];
        Ref address = get_attr(self, tm_key_address);
        if (!is_true(get_attr(self, interned("_connected"))) && !is_true(remove_origin))
            throw Error("DriverException",
                        str_of(tm_message({py::str("Master "), address, py::str(" already disconnected.")})));
        PyObject* check_only = family::kw_names({"checkOnly"});
        // A forced disconnect closes the socket also when a step before fails.
        DisconnectSteps steps(is_true(force));
        steps.run([&] { call_method(self, "_disconnectMaster", {options, force, Py_True}, check_only); });
        steps.run([&] { call_method(self, "_disconnectDefault", {Py_None, options, check}); });
        steps.run([&] {
            if (tm_sock_open(self)) tm_close_sock(self);
        });
        setattr(self, tm_key_sock, py::none());
        steps.run([&] { call_method(self, "_disconnectMaster", {options, force, remove_origin}); });
        if (steps.failed()) set_attr(self, interned("_connected"), Py_False);
        steps.finish();
        return py::none();
    };
}

Impl tcpm_refresh_options() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        // A `Ref` across the base's step and the reconnect, which give the GIL up.
        Ref options = is_none(a[1]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
        super_call("TcpMasterDriver", self, "refreshOptions", {options});
        auto option = [&](const char* key) -> Ref {
            Ref name = Ref::steal(PyUnicode_FromString(key));
            if (!contains(options, name)) return Ref();
            return Ref::steal(PyObject_GetItem(options.get(), name.get()));
        };
        if (Ref v = option("sendRetries")) set_attr(self, interned("_sendRetries"), Ref::from(tm_at_least_one(v)));
        if (Ref v = option("receiveRetries")) set_attr(self, interned("_recvRetries"), Ref::from(tm_at_least_one(v)));
        if (Ref v = option("tcpTimeout")) {
            if (!is_none(v)) family::number_option(v, "tcpTimeout");  // None: no time-out
            set_attr(self, interned("tcpTimeout"), v);
            if (tm_sock_open(self))
                with_member_lock(self, "_threadLock", [&] { return call_method(self, tm_key_reconnect, {}); });
        }
        return py::none();
    };
}

Impl tcpm_write_read() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], data = a[1], num = a[2];
        const bool no_lock = is_true(a[3]);
        long long tries = tm_tries(self.attr("_sendRetries"));
        bool warned = false;
        for (long attempt = 1;; ++attempt) {
            try {
                return call_method(self, no_lock ? tm_key_wr_nolock : tm_key_wr_lock, {data, num});
            } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                if (!e.matches(PyExc_ConnectionResetError) || attempt >= tries) throw;
            }
            // Logged after the handler, with `Ref`s: nothing of pybind11's lives across the log line.
            if (!warned) {
                Ref name = Ref::from(tm_master_name(self));
                Ref address = get_attr(self, tm_key_address);
                log_ip("warning", "%s %s connection reset - retry", {name, address});
            }
            warned = true;
            tm_pause(0.2);
        }
    };
}

Impl tcpm_write_read_lock() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], data = a[1], num = a[2];
        return with_member_lock(self, "_threadLock", [&] { return call_method(self, tm_key_wr_nolock, {data, num}); });
    };
}

Impl tcpm_write_read_no_lock() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], data = a[1];
        // `Ref`s across the pauses and the reads, which give the GIL up.
        Ref num = is_none(a[2]) ? Ref::steal(PyLong_FromLong(1024)) : Ref::borrow(a[2]);
        call_method(self, tm_key_write, {data});
        long long tries = tm_tries(get_attr(self, interned("_recvRetries")));
        Ref got;
        bool empty = true;
        for (long i = 0; i < tries && empty; ++i) {
            tm_pause(0.01);
            try {
                got = Ref::from(call_method(self, tm_key_read, {num}));
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_TimeoutError)) tm_set_conn_error(self);
                throw;
            }
            empty = !is_true(got);
        }
        if (empty) {
            // Only empty reads: the peer has closed the connection.
            tm_set_conn_error(self);
            PyErr_SetObject(PyExc_ConnectionResetError,
                            py::make_tuple(ECONNRESET, "Connection closed by peer").ptr());
            throw py::error_already_set();
        }
        Ref errs = Ref::from(tm_conn_errors(self));
        Ref address = get_attr(self, tm_key_address);
        bool was;
        {
            Ref v = Ref::from(call_method(errs, "get", {address.handle(), py::handle(Py_False)}));
            was = is_true(v);
        }
        if (was) {
            Ref name = Ref::from(tm_master_name(self));
            log_ip("debug", "%s %s: connection back again", {name, address});
        }
        if (PyObject_SetItem(errs.get(), address.get(), Py_False) < 0) throw py::error_already_set();
        return std::move(got).object();
    };
}

Impl tcpm_write_no_lock() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        std::string frame = bytes_of(a[1]);
        tm_pause(0.01);
        bool broken = false;
        try {
            auto sock = tm_sock_of(self);
            socket_call([&] { sock->send_all(frame); });
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BrokenPipeError)) throw;
            broken = true;  // reconnected outside the handler, which holds the error
        }
        if (broken) {
            {
                Ref name = Ref::from(tm_master_name(self));
                Ref address = get_attr(self, tm_key_address);
                Ref logger = Ref::from(ip_logger());
                log_at(logger, "warning", "%s %s broken pipe - reconnect", {name, address});
            }
            call_method(self, tm_key_reconnect, {});
            auto sock = tm_sock_of(self);
            socket_call([&] { sock->send_all(frame); });
        }
        return py::none();
    };
}

Impl tcpm_read_no_lock() {
    return [](Args& a) -> py::object {
        std::optional<long long> num = int_value(a[1]);
        if (!num) throw Error("OverflowError", "Python int too large to convert to C ssize_t");
        if (*num < 0) throw Error("ValueError", "negative buffersize in recv");
        // One read of a stream socket may give fewer bytes than asked; a buffer beyond what a read can
        // fill would only take memory.
        const size_t room = static_cast<size_t>(std::min<long long>(*num, tm_max_read));
        auto sock = tm_sock_of(a[0]);
        return py::bytes(socket_call([&] { return sock->recv(room); }));
    };
}

}  // namespace tv::framework
