#include "framework/transport/ip_ops.hpp"
#include "common/listener_stop.hpp"
#include "common/net_socket.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"

#include <sys/socket.h>
#include <time.h>

namespace tv::framework {

using namespace tv::net;

namespace {

void tl_pause(double secs) {
    without_gil_call([secs] { signal_sleep(secs); });
}

// The listener is started and stopped from user threads, with the logger, the registry and thread joins
// between the steps: what a frame holds across calls into Python is `Ref`s (see common/gil.hpp).
Ref tl_text(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }

// The texts of `parts` (`str` of each) joined.
std::string tl_join(std::initializer_list<py::handle> parts) {
    std::string out;
    for (py::handle p : parts) {
        Ref text = Ref::steal(PyObject_Str(p.ptr()));
        out += str_of(text);
    }
    return out;
}

Ref tl_method(py::handle obj, const char* name) { return Ref::from(tv::call_method(obj, family::attr_name(name))); }

bool tl_alive(py::handle thread) {
    Ref alive = tl_method(thread, "is_alive");
    return is_true(alive);
}

// A thread entry counts only while its thread runs: an ended listener is replaced by the next start.
bool tl_has_live_thread(py::handle threadList, py::handle netAddr) {
    if (!contains(threadList, netAddr)) return false;
    Ref t = Ref::steal(PyObject_GetItem(threadList.ptr(), netAddr.ptr()));
    return tl_alive(t);
}

void tl_append_to_entry(py::handle table, py::handle key, py::handle value) {
    if (!contains(table, key)) {
        Ref l = Ref::steal(PyList_New(0));
        if (PyList_Append(l.get(), value.ptr()) < 0) throw py::error_already_set();
        if (PyObject_SetItem(table.ptr(), key.ptr(), l.get()) < 0) throw py::error_already_set();
    } else {
        Ref entry = Ref::steal(PyObject_GetItem(table.ptr(), key.ptr()));
        tv::call_method(entry, family::attr_name("append"), value);
    }
}

}  // namespace

Impl tcp_start_listener() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], port = a[2], netAddr = a[3], name = a[4], threadList = a[5],
                   portAdr = a[6], portList = a[7], subscribedPorts = a[8], listener = a[9], dtMs = a[10],
                   dtMsAdr = a[11], listenerDtMs = a[12], shared = a[13];
        auto [host, tcp_port] = address_pair(netAddr);
        py::handle host_obj = PyTuple_GET_ITEM(netAddr.ptr(), 0);
        py::handle port_obj = PyTuple_GET_ITEM(netAddr.ptr(), 1);
        const bool has_thread = tl_has_live_thread(threadList, netAddr);
        Ref addr_ports = tv::call_method(portList, family::attr_name("get"), netAddr);
        if (has_thread && !is_true(shared) && !addr_ports.is_none() && contains(addr_ports, portAdr)) {
            Ref already = tl_text(" listener already active for "), word_port = tl_text(" port "),
                colon_space = tl_text(": "), colon = tl_text(":");
            throw Error("DriverException", tl_join({name, already, address, word_port, port, colon_space, host_obj,
                                                    colon, port_obj}));
        }
        bool new_entry = addr_ports.is_none();
        if (new_entry) {
            Ref l = Ref::steal(PyList_New(0));
            if (PyList_Append(l.get(), portAdr.ptr()) < 0) throw py::error_already_set();
            if (PyObject_SetItem(portList.ptr(), netAddr.ptr(), l.get()) < 0) throw py::error_already_set();
            addr_ports = std::move(l);
        } else {
            tv::call_method(addr_ports, family::attr_name("append"), portAdr);
        }
        if (!has_thread) {
            Ref logger = Ref::from(ip_logger());
            Ref drv = Ref::from(driver_name(self));
            log_at(logger, "debug", "%s starting %s listener at %s:%s", {drv, name, host_obj, port_obj});
            std::shared_ptr<NetSocket> sock;
            SocketFailure last;
            bool bound = false;
            for (int attempt = 0; attempt < 5 && !bound; ++attempt) {
                if (attempt > 0) tl_pause(1.0);
                try {
                    without_gil_call([&] {
                        sock = std::make_shared<NetSocket>(SOCK_STREAM);
                        sock->set_option(SOL_SOCKET, SO_REUSEADDR, 1);
                        sock->bind(host, tcp_port);
                    });
                    bound = true;
                } catch (const SocketFailure& f) {
                    if (sock) sock->close();
                    last = f;
                }
            }
            if (!bound) {
                // The registration made above goes again, and the caller learns of the failure.
                if (new_entry) {
                    if (PyObject_DelItem(portList.ptr(), netAddr.ptr()) < 0) throw py::error_already_set();
                } else {
                    Ref::from(tv::call_method(addr_ports, family::attr_name("pop")));
                }
                Ref err;
                try {
                    raise_socket_failure(last);
                } catch (py::error_already_set& e) {
                    err = Ref::steal(PyObject_Str(e.value().ptr()));
                }
                Ref failed = tl_text(" failed to start "), at = tl_text(" listener at "), colon = tl_text(":"),
                    colon_space = tl_text(": ");
                const std::string text = tl_join({drv, failed, name, at, host_obj, colon, port_obj, colon_space, err});
                log_at(logger, "error", "%s failed to start %s listener at %s:%s: %s",
                       {drv, name, host_obj, port_obj, err});
                throw Error("DriverException", text);
            }
            {
                Ref fd_no = family::int_ref(sock->fileno());
                log_at(logger, "debug", "%s: Using TCP socket %s", {drv, fd_no});
            }
            // The listener owns a Python socket of the bound descriptor from here on.
            int fd = sock->detach();
            Ref pysock;
            try {
                Ref fd_ref = family::int_ref(fd);
                Ref module = get_attr(fw(), family::attr_name("socket"));
                Ref cls = get_attr(module, family::attr_name("socket"));
                pysock = Ref::from(call(cls, {fd_ref}, family::kw_names({"fileno"})));
                // Made without blocking for the native calls: the listener waits in its accept.
                tv::call_method(pysock, family::attr_name("setblocking"), py::handle(Py_True));
            } TV_PASS_THREAD_EXIT catch (...) {
                NetSocket owner(fd, true);
                throw;
            }
            // A daemon thread: a listener left running never holds the interpreter's exit.
            Ref thread;
            {
                Ref threading = get_attr(fw(), family::attr_name("threading"));
                Ref cls = get_attr(threading, family::attr_name("Thread"));
                Ref args = Ref::steal(PyTuple_Pack(2, netAddr.ptr(), pysock.get()));
                thread = Ref::from(call(cls, {listener, args, py::handle(Py_True)},
                                        family::kw_names({"target", "args", "daemon"})));
            }
            tl_method(thread, "start");
            if (PyObject_SetItem(threadList.ptr(), netAddr.ptr(), thread.get()) < 0) throw py::error_already_set();
        }
        if (!is_none(listenerDtMs))
            if (PyObject_SetItem(listenerDtMs.ptr(), dtMsAdr.ptr(), dtMs.ptr()) < 0) throw py::error_already_set();
        if (!is_none(subscribedPorts)) tl_append_to_entry(subscribedPorts, address, port);
        return py::none();
    };
}

Impl tcp_stop_listener() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], port = a[2], netAddr = a[3], name = a[4], threadList = a[5],
                   portAdr = a[6], portList = a[7], subscribedPorts = a[8], dtMsAdr = a[9], listenerDtMs = a[10],
                   shared = a[11];
        auto [host, tcp_port] = address_pair(netAddr);
        py::handle host_obj = PyTuple_GET_ITEM(netAddr.ptr(), 0);
        py::handle port_obj = PyTuple_GET_ITEM(netAddr.ptr(), 1);
        if (!contains(threadList, netAddr)) {
            Ref not_started = tl_text(" listener not started: "), colon = tl_text(":");
            throw Error("DriverException", tl_join({name, not_started, host_obj, colon, port_obj}));
        }
        Ref addr_ports = Ref::steal(PyObject_GetItem(portList.ptr(), netAddr.ptr()));
        if (!contains(addr_ports, portAdr)) {
            Ref not_active = tl_text(" listener not active for "), word_port = tl_text(" port "),
                colon_space = tl_text(": "), colon = tl_text(":");
            throw Error("DriverException", tl_join({name, not_active, address, word_port, port, colon_space, host_obj,
                                                    colon, port_obj}));
        }
        tv::call_method(addr_ports, family::attr_name("remove"), portAdr);
        if (!is_none(subscribedPorts)) {
            Ref entry = Ref::steal(PyObject_GetItem(subscribedPorts.ptr(), address.ptr()));
            tv::call_method(entry, family::attr_name("remove"), port);
        }
        bool stop = true;
        if (!is_none(shared) && is_true(shared)) {
            Ref tables = Ref::from(snapshot(shared));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables.get()); ++i) {
                Ref table = Ref::borrow(PyList_GET_ITEM(tables.get(), i));
                Ref entry = tv::call_method(table, family::attr_name("get"), netAddr);
                if (!entry.is_none() && is_true(entry)) {
                    stop = false;
                    break;
                }
            }
        } else {
            stop = !is_true(addr_ports);
        }
        if (!stop) return py::none();
        Ref logger = Ref::from(ip_logger());
        Ref drv = Ref::from(driver_name(self));
        Ref thread = Ref::steal(PyObject_GetItem(threadList.ptr(), netAddr.ptr()));
        // A listener that has already ended needs no stop command: only its record goes.
        if (!tl_alive(thread)) {
            if (PyObject_DelItem(threadList.ptr(), netAddr.ptr()) < 0) throw py::error_already_set();
            if (!is_none(listenerDtMs) && is_true(listenerDtMs) && contains(listenerDtMs, dtMsAdr))
                if (PyObject_DelItem(listenerDtMs.ptr(), dtMsAdr.ptr()) < 0) throw py::error_already_set();
            return py::none();
        }
        log_at(logger, "debug", "%s stopping %s listener at %s:%s", {drv, name, host_obj, port_obj});
        auto client = socket_call([] { return std::make_shared<NetSocket>(SOCK_STREAM); });
        try {
            bool connected = false;
            for (int attempt = 0; attempt < 5 && !connected; ++attempt) {
                if (attempt > 0) tl_pause(1.0);
                try {
                    without_gil_call([&] { client->connect(host, tcp_port); });
                    connected = true;
                } catch (const SocketFailure&) {
                    // A refused connect leaves the socket unusable: the next attempt takes a new one.
                    client->close();
                    client = socket_call([] { return std::make_shared<NetSocket>(SOCK_STREAM); });
                }
            }
            if (!connected) {
                log_at(logger, "error", "%s failed to stop %s listener: connect to %s:%s",
                       {drv, name, host_obj, port_obj});
            } else {
                // The listener takes the stop command only from this connection's local end.
                const auto local = socket_call([&] { return client->local_address(); });
                struct Noted {
                    std::pair<std::string, int> at;
                    explicit Noted(std::pair<std::string, int> a) : at(std::move(a)) {
                        note_listener_stop(at.first, at.second, true);
                    }
                    ~Noted() { note_listener_stop(at.first, at.second, false); }
                } noted(local);
                bool ended = false;
                Ref join_wait = family::float_ref(1.0);
                for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
                    socket_call([&] { client->send_all(";"); });
                    tv::call_method(thread, family::attr_name("join"), join_wait);
                    ended = !tl_alive(thread);
                }
                if (ended) {
                    if (PyObject_DelItem(threadList.ptr(), netAddr.ptr()) < 0) throw py::error_already_set();
                    if (!is_none(listenerDtMs) && is_true(listenerDtMs))
                        if (PyObject_DelItem(listenerDtMs.ptr(), dtMsAdr.ptr()) < 0) throw py::error_already_set();
                } else {
                    log_at(logger, "error", "%s failed to stop %s listener: stop command to %s:%s",
                           {drv, name, host_obj, port_obj});
                }
            }
        } TV_PASS_THREAD_EXIT catch (...) {
            client->close();
            throw;
        }
        client->close();
        return py::none();
    };
}

Impl tcp_init_callback_ip() {
    return [](Args& a) -> py::object {
        std::string host = host_text(a[0]);
        auto sock = socket_call([] { return std::make_shared<NetSocket>(SOCK_DGRAM); });
        auto local = socket_call([&] {
            try {
                sock->connect(host, 80);
                auto l = sock->local_address();
                sock->close();
                return l;
            } catch (...) {
                sock->close();
                throw;
            }
        });
        return py::str(local.first);
    };
}

}  // namespace tv::framework
