#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"
#include "common/net_socket.hpp"
#include "common/family/clock.hpp"

#include <chrono>
#include <sys/socket.h>

namespace tv::framework {

using namespace tv::net;

// Every reference the discovery holds across a call into Python is a `Ref`, and every call goes through
// `call` / `call_method`: no pybind11 temporary lives across one.
namespace udp_discovery {

// A rejected or foreign datagram, or the end of the receive phase.
struct PhaseEnd {};

Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

Ref method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {}) {
    return Ref::from(call_method(obj, name, args));
}

Ref attr(py::handle obj, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    return get_attr(obj, key.get());
}

Ref item(py::handle obj, const char* key) {
    Ref k = text(key);
    return Ref::steal(PyObject_GetItem(obj.ptr(), k.get()));
}

bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The host logger, or None.
Ref host_logger() {
    Ref manager = Ref::from(halvix_attr("CommonDriverManager"));
    Ref iodd = attr(manager.handle(), "iodd");
    if (iodd.is_none()) return iodd;
    return attr(iodd.handle(), "_logger");
}

void log_line(const Ref& logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (!logger || logger.is_none()) return;
    Ref name = Ref::steal(PyUnicode_InternFromString(level));
    Ref format = text(fmt);
    std::vector<PyObject*> argv{logger.get(), format.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
}

Ref product_part(py::handle code) {
    if (!is_true(code)) return text("");
    return Ref::steal(PyUnicode_FromFormat(" (%S)", code.ptr()));
}

// Whether `src` answers one of the targets: an address asked by itself answers for itself only, a
// broadcast for the addresses of its network.
bool matches(py::handle target, py::handle src, py::handle get_broadcast) {
    if (PyUnicode_Check(target.ptr())) return equal(target, src);
    Ref mask = item(target, "netmask");
    Ref brd = item(target, "broadcast");
    Ref got = call(get_broadcast, src, mask.handle());
    return equal(got.handle(), brd.handle());
}

int int_value(py::handle v) {
    const long p = PyLong_AsLong(v.ptr());
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int>(p);
}

}  // namespace udp_discovery

Impl udp_discover() {
    return [](Args& a) -> py::object {
        namespace ud = udp_discovery;
        py::handle self = a[0], udp_data = a[1], address = a[2], options = a[3];
        Ref name = ud::method(self, "driverName");
        Ref targets;
        if (!is_none(address) && is_true(address)) {
            targets = PyUnicode_Check(address.ptr()) ? Ref::steal(PyList_New(0)) : Ref::steal(PySequence_List(address.ptr()));
            if (PyUnicode_Check(address.ptr()) && PyList_Append(targets.get(), address.ptr()) < 0)
                throw py::error_already_set();
        } else {
            Ref addresses = ud::attr(self, "_addresses");
            targets = Ref::steal(PySequence_List(addresses.get()));
        }
        Ref logger = ud::host_logger();
        Ref udp = ud::attr(self, "_udp");
        Ref records = Ref::steal(PyList_New(0)), found = Ref::steal(PyList_New(0));
        const size_t n = static_cast<size_t>(PyList_GET_SIZE(targets.get()));
        std::vector<bool> pending(n, true);
        bool addr_check = true;
        if (!is_none(options) && PyDict_Check(options.ptr()) && is_true(options)) {
            Ref key = ud::text("addrCheck");
            PyObject* v = PyDict_GetItemWithError(options.ptr(), key.get());
            if (!v && PyErr_Occurred()) throw py::error_already_set();
            if (v) {
                Ref held = Ref::borrow(v);
                addr_check = is_true(held.handle());
            }
        }
        Ref port = ud::attr(self, "_udpport");
        std::string payload = bytes_of(udp_data);
        Ref base = Ref::from(fw_class("IoddBaseDriver"));
        Ref get_broadcast;
        {
            Ref http = Ref::from(fw_class("HttpBaseDriver"));
            get_broadcast = ud::attr(http.handle(), "_getBroadcastIP");
        }
        auto target_at = [&](size_t i) { return Ref::borrow(PyList_GET_ITEM(targets.get(), static_cast<Py_ssize_t>(i))); };

        return with_member_lock(self, "_threadLock", [&]() -> py::object {
            bool broadcast_used = false, single = false;
            long passes;
            {
                Ref retries = ud::attr(self, "_discoverRetries");
                Ref count = Ref::steal(PyNumber_Long(retries.get()));
                passes = PyLong_AsLong(count.get());
                if (passes == -1 && PyErr_Occurred()) throw py::error_already_set();
            }
            for (long pass = 0; pass < passes; ++pass) {
                bool sent = false;
                for (size_t i = 0; i < n; ++i) {
                    if (!pending[i]) continue;
                    Ref target = target_at(i);
                    single = PyUnicode_Check(target.get());
                    if (!single) broadcast_used = true;
                    if (single) {
                        if (addr_check) {
                            Ref ok = ud::method(base.handle(), "isIpAddress", {target.handle()});
                            if (!is_true(ok.handle())) continue;
                        }
                        ud::log_line(logger, "debug", "%s %s: send discovery request", {name.handle(), target.handle()});
                        Ref failure;
                        try {
                            auto sock = native_socket(udp.handle());
                            std::string host = host_text(target.handle());
                            int p = ud::int_value(port.handle());
                            socket_call([&] { sock->send_to(payload, host, p); });
                            sent = true;
                        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                            failure = Ref::borrow(e.value());
                        } catch (std::exception& e) {
                            failure = ud::text(e.what());
                        }
                        if (failure) {
                            ud::log_line(logger, "debug", "%s %s: send discovery failed: %s",
                                         {name.handle(), target.handle(), failure.handle()});
                            pending[i] = false;
                        }
                    } else {
                        Ref brd = ud::item(target.handle(), "broadcast");
                        ud::log_line(logger, "debug", "%s %s: send discovery broadcast", {name.handle(), brd.handle()});
                        auto sock = native_socket(udp.handle());
                        socket_call([&] { sock->set_option(SOL_SOCKET, SO_BROADCAST, 1); });
                        std::string host = host_text(brd.handle());
                        int p = ud::int_value(port.handle());
                        Ref failure;
                        try {
                            socket_call([&] { sock->send_to(payload, host, p); });
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_OSError)) throw;
                            failure = Ref::borrow(e.value());
                        }
                        socket_call([&] { sock->set_option(SOL_SOCKET, SO_BROADCAST, 0); });
                        if (failure) {
                            Ref args = ud::attr(failure.handle(), "args");
                            Ref reason = PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) > 1
                                             ? Ref::borrow(PyTuple_GET_ITEM(args.get(), 1))
                                             : Ref::steal(PyObject_Str(failure.get()));
                            ud::log_line(logger, "debug", "%s %s: send discovery broadcast failed: %s (Error %s)",
                                         {name.handle(), brd.handle(), reason.handle(), failure.handle()});
                            continue;
                        }
                        sent = true;
                    }
                }
                if (!sent) break;

                long foreign = 0;
                auto sock = native_socket_or_null(udp.handle());
                std::optional<double> own = sock ? sock->timeout() : std::nullopt;
                // The phase ends at the latest one socket time-out after its start or its last new record.
                double phase_end = own ? family::wall_seconds() + *own : 0.0;
                for (;;) {  // receive loop
                    Ref reply, src;
                    double mark = 0.0;
                    try {
                        if (!sock) throw ud::PhaseEnd{};
                        mark = family::wall_seconds();
                        for (;;) {
                            std::optional<double> within;
                            if (own) {
                                double left = phase_end - family::wall_seconds();
                                if (left <= 0) throw ud::PhaseEnd{};
                                within = std::min(*own, left);
                            }
                            auto got = without_gil_call([&] { return sock->recv_from(1024, within); });
                            Ref data = Ref::steal(PyBytes_FromStringAndSize(got.first.data(),
                                                                            static_cast<Py_ssize_t>(got.first.size())));
                            src = Ref::steal(PyUnicode_FromString(got.second.first.c_str()));
                            const int seen = PySequence_Contains(found.get(), src.get());
                            if (seen < 0) throw py::error_already_set();
                            if (seen) {
                                if (family::wall_seconds() - mark > 2.0) throw ud::PhaseEnd{};
                                continue;
                            }
                            mark = family::wall_seconds();
                            Ref ret = ud::method(self, "_processDiscoverRet", {data.handle(), src.handle()});
                            Ref pair = Ref::steal(PySequence_Tuple(ret.get()));
                            if (PyTuple_GET_SIZE(pair.get()) != 2) throw ud::PhaseEnd{};
                            reply = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
                            bool done = is_true(PyTuple_GET_ITEM(pair.get(), 1));
                            if (reply.is_none()) {
                                ++foreign;
                                if (foreign < 5) continue;
                            }
                            if (!done) continue;
                            break;
                        }
                    } TV_PASS_THREAD_EXIT catch (...) {
                        PyErr_Clear();
                        break;
                    }
                    if (!is_true(reply.handle())) break;
                    // An address asked by itself answers for itself only; the network rule is for broadcasts.
                    bool wanted = false;
                    for (size_t i = 0; i < n && !wanted; ++i) {
                        Ref target = target_at(i);
                        wanted = ud::matches(target.handle(), src.handle(), get_broadcast.handle());
                    }
                    if (!wanted) {
                        ud::log_line(logger, "debug", "%s discover: reply of %s dropped, not asked",
                                     {name.handle(), src.handle()});
                        continue;
                    }
                    Ref result = ud::method(self, "_processDiscoverData", {reply.handle(), src.handle(), options});
                    if (!is_true(result.handle())) continue;
                    std::vector<Ref> v;
                    {
                        Ref it = Ref::steal(PyObject_GetIter(result.get()));
                        while (PyObject* x = PyIter_Next(it.get())) {
                            Ref held = Ref::steal(x);
                            if (v.size() == 9) throw Error("ValueError", "too many values to unpack (expected 9)");
                            v.push_back(std::move(held));
                        }
                        if (PyErr_Occurred()) throw py::error_already_set();
                    }
                    if (v.size() != 9)
                        throw Error("ValueError",
                                    "not enough values to unpack (expected 9, got " + std::to_string(v.size()) + ")");
                    Ref serial = is_true(v[8].handle()) ? Ref::borrow(v[8].handle()) : ud::text("unknown");
                    Ref record = ud::method(self, "_genMasterBridge",
                                            {src.handle(), v[0].handle(), v[2].handle(), v[3].handle(), v[4].handle(),
                                             v[5].handle(), v[6].handle(), v[7].handle(), v[1].handle(),
                                             serial.handle()});
                    {
                        Ref product = ud::product_part(v[7].handle());
                        ud::log_line(logger, "debug", "%s discover: %s, %s %s%s, fw %s, serial %s",
                                     {name.handle(), src.handle(), v[5].handle(), v[6].handle(), product.handle(),
                                      v[1].handle(), serial.handle()});
                    }
                    if (PyList_Append(records.get(), record.get()) < 0 || PyList_Append(found.get(), src.get()) < 0)
                        throw py::error_already_set();
                    {
                        Ref duration = Ref::steal(PyFloat_FromDouble(family::wall_seconds() - mark));
                        Ref repeats = Ref::steal(PyLong_FromLong(pass));
                        Ref stat = ud::method(self, "_getStat", {src.handle()});
                        Ref durations = ud::attr(stat.handle(), single ? "discoveryAddrDuration" : "discoveryAllDuration");
                        ud::method(durations.handle(), "add", {duration.handle()});
                        Ref counts = ud::attr(stat.handle(), single ? "discoveryAddrRepeats" : "discoveryAllRepeats");
                        ud::method(counts.handle(), "add", {repeats.handle()});
                    }
                    for (size_t i = 0; i < n; ++i) {
                        if (!pending[i]) continue;
                        Ref target = target_at(i);
                        single = PyUnicode_Check(target.get());
                        if (ud::matches(target.handle(), src.handle(), get_broadcast.handle())) {
                            pending[i] = false;
                            break;
                        }
                    }
                    if (own) phase_end = family::wall_seconds() + *own;
                    if (n == 1 && single && !pending[0]) break;
                }
            }
            ud::method(self, "_checkAndStopStreaming", {py::handle(Py_None)});
            if (n == 1 && PyList_GET_SIZE(records.get()) == 1 && !broadcast_used)
                return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(records.get(), 0));
            return std::move(records).object();
        });
    };
}

}  // namespace tv::framework
