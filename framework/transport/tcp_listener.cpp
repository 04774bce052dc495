#include "framework/transport/ip_ops.hpp"
#include "common/listener_stop.hpp"
#include "common/net_socket.hpp"

#include <sys/socket.h>
#include <time.h>

namespace tv::framework {

using namespace tv::net;

namespace {

void tl_pause(double secs) {
    without_gil_call([secs] { signal_sleep(secs); });
}

py::object tl_text_of(py::handle v) { return py::str(v); }

py::str tl_join(std::initializer_list<py::handle> parts) {
    py::str out("");
    for (py::handle p : parts) out = py::str(out + tl_text_of(p));
    return out;
}

// A thread entry counts only while its thread runs: an ended listener is replaced by the next start.
bool tl_has_live_thread(py::handle threadList, py::handle netAddr) {
    if (!contains(threadList, netAddr)) return false;
    py::object t = threadList[netAddr];
    return is_true(t.attr("is_alive")());
}

void tl_append_to_entry(py::handle table, py::handle key, py::handle value) {
    if (!contains(table, key)) {
        py::list l;
        l.append(value);
        if (PyObject_SetItem(table.ptr(), key.ptr(), l.ptr()) < 0) throw py::error_already_set();
    } else {
        py::object(table[key]).attr("append")(value);
    }
}

}  // namespace

Impl tcp_start_listener() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], port = a[2], netAddr = a[3], name = a[4], threadList = a[5],
                   portAdr = a[6], portList = a[7], subscribedPorts = a[8], listener = a[9], dtMs = a[10],
                   dtMsAdr = a[11], listenerDtMs = a[12], shared = a[13];
        auto [host, tcp_port] = address_pair(netAddr);
        py::object host_obj = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(netAddr.ptr(), 0));
        py::object port_obj = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(netAddr.ptr(), 1));
        const bool has_thread = tl_has_live_thread(threadList, netAddr);
        py::object addr_ports = portList.attr("get")(netAddr);
        if (has_thread && !is_true(shared) && !addr_ports.is_none() && contains(addr_ports, portAdr))
            throw Error("DriverException", str_of(tl_join({name, py::str(" listener already active for "), address,
                                                        py::str(" port "), port, py::str(": "), host_obj,
                                                        py::str(":"), port_obj})));
        bool new_entry = addr_ports.is_none();
        if (new_entry) {
            py::list l;
            l.append(portAdr);
            if (PyObject_SetItem(portList.ptr(), netAddr.ptr(), l.ptr()) < 0) throw py::error_already_set();
            addr_ports = l;
        } else {
            addr_ports.attr("append")(portAdr);
        }
        if (!has_thread) {
            py::object logger = ip_logger();
            py::object drv = driver_name(self);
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
                    addr_ports.attr("pop")();
                }
                py::object err;
                try {
                    raise_socket_failure(last);
                } catch (py::error_already_set& e) {
                    err = py::str(e.value());
                }
                py::str text = py::str("{} failed to start {} listener at {}:{}: {}")
                                   .format(drv, name, host_obj, port_obj, err);
                log_at(logger, "error", "%s failed to start %s listener at %s:%s: %s",
                       {drv, name, host_obj, port_obj, err});
                throw Error("DriverException", str_of(text));
            }
            log_at(logger, "debug", "%s: Using TCP socket %s", {drv, py::int_(sock->fileno())});
            // The listener owns a Python socket of the bound descriptor from here on.
            int fd = sock->detach();
            py::object pysock;
            try {
                pysock = fw().attr("socket").attr("socket")(py::arg("fileno") = fd);
                // Made without blocking for the native calls: the listener waits in its accept.
                pysock.attr("setblocking")(true);
            } catch (...) {
                NetSocket owner(fd, true);
                throw;
            }
            // A daemon thread: a listener left running never holds the interpreter's exit.
            py::object thread = fw().attr("threading").attr("Thread")(py::arg("target") = listener,
                                                                      py::arg("args") = py::make_tuple(netAddr, pysock),
                                                                      py::arg("daemon") = true);
            thread.attr("start")();
            if (PyObject_SetItem(threadList.ptr(), netAddr.ptr(), thread.ptr()) < 0) throw py::error_already_set();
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
        py::object host_obj = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(netAddr.ptr(), 0));
        py::object port_obj = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(netAddr.ptr(), 1));
        if (!contains(threadList, netAddr))
            throw Error("DriverException",
                        str_of(tl_join({name, py::str(" listener not started: "), host_obj, py::str(":"), port_obj})));
        py::object addr_ports = portList[netAddr];
        if (!contains(addr_ports, portAdr))
            throw Error("DriverException", str_of(tl_join({name, py::str(" listener not active for "), address,
                                                        py::str(" port "), port, py::str(": "), host_obj,
                                                        py::str(":"), port_obj})));
        addr_ports.attr("remove")(portAdr);
        if (!is_none(subscribedPorts)) py::object(subscribedPorts[address]).attr("remove")(port);
        bool stop = true;
        if (!is_none(shared) && is_true(shared)) {
            for (py::handle table : snapshot(shared)) {
                py::object entry = table.attr("get")(netAddr);
                if (!entry.is_none() && is_true(entry)) {
                    stop = false;
                    break;
                }
            }
        } else {
            stop = !is_true(addr_ports);
        }
        if (!stop) return py::none();
        py::object logger = ip_logger();
        py::object drv = driver_name(self);
        py::object thread = threadList[netAddr];
        // A listener that has already ended needs no stop command: only its record goes.
        if (!is_true(thread.attr("is_alive")())) {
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
                for (int attempt = 0; attempt < 5 && !ended; ++attempt) {
                    socket_call([&] { client->send_all(";"); });
                    thread.attr("join")(1.0);
                    ended = !is_true(thread.attr("is_alive")());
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
