#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"
#include "common/net_socket.hpp"

#include <chrono>
#include <sys/socket.h>

namespace tv::framework {

using namespace tv::net;

namespace {


double ud_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A rejected or foreign datagram, or the end of the receive phase.
struct UdPhaseEnd {};

py::object ud_product_part(py::handle code) {
    if (!truthy(code)) return py::str("");
    return py::str(" (") + py::str(code) + py::str(")");
}

}  // namespace

Impl udp_discover() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], udp_data = a[1], address = a[2], options = a[3];
        py::object name = driver_name(self);
        py::list targets;
        if (!is_none(address) && truthy(address)) {
            if (PyUnicode_Check(address.ptr()))
                targets.append(address);
            else
                targets = snapshot(address);
        } else {
            targets = snapshot(self.attr("_addresses"));
        }
        py::object logger = ip_logger();
        py::object udp = self.attr("_udp");
        py::list records, found;
        const size_t n = targets.size();
        std::vector<bool> pending(n, true);
        bool addr_check = true;
        if (!is_none(options) && PyDict_Check(options.ptr()) && truthy(options))
            addr_check = truthy(options.attr("get")("addrCheck", true));
        py::object port = self.attr("_udpport");
        std::string payload = bytes_of(udp_data);
        py::object base = fw_class("IoddBaseDriver");
        py::object get_broadcast = fw_class("HttpBaseDriver").attr("_getBroadcastIP");

        return with_member_lock(self, "_threadLock", [&]() -> py::object {
            bool broadcast_used = false, single = false;
            long passes = py::int_(self.attr("_discoverRetries")).cast<long>();
            for (long pass = 0; pass < passes; ++pass) {
                bool sent = false;
                for (size_t i = 0; i < n; ++i) {
                    if (!pending[i]) continue;
                    py::object target = targets[i];
                    single = PyUnicode_Check(target.ptr());
                    if (!single) broadcast_used = true;
                    if (single) {
                        if (addr_check && !truthy(base.attr("isIpAddress")(target))) continue;
                        log_at(logger, "debug", "%s %s: send discovery request", {name, target});
                        try {
                            auto sock = native_socket(udp);
                            std::string host = host_text(target);
                            int p = py::int_(port).cast<int>();
                            socket_call([&] { sock->send_to(payload, host, p); });
                            sent = true;
                        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                            log_at(logger, "debug", "%s %s: send discovery failed: %s", {name, target, e.value()});
                            pending[i] = false;
                        } catch (std::exception& e) {
                            log_at(logger, "debug", "%s %s: send discovery failed: %s",
                                   {name, target, py::str(e.what())});
                            pending[i] = false;
                        }
                    } else {
                        py::object brd = target["broadcast"];
                        log_at(logger, "debug", "%s %s: send discovery broadcast", {name, brd});
                        auto sock = native_socket(udp);
                        socket_call([&] { sock->set_option(SOL_SOCKET, SO_BROADCAST, 1); });
                        std::string host = host_text(brd);
                        int p = py::int_(port).cast<int>();
                        try {
                            socket_call([&] { sock->send_to(payload, host, p); });
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_OSError)) throw;
                            socket_call([&] { sock->set_option(SOL_SOCKET, SO_BROADCAST, 0); });
                            py::object err = e.value();
                            py::tuple args = err.attr("args");
                            py::object text = args.size() > 1 ? py::object(args[1]) : py::object(py::str(err));
                            log_at(logger, "debug", "%s %s: send discovery broadcast failed: %s (Error %s)",
                                   {name, brd, text, err});
                            continue;
                        }
                        socket_call([&] { sock->set_option(SOL_SOCKET, SO_BROADCAST, 0); });
                        sent = true;
                    }
                }
                if (!sent) break;

                long foreign = 0;
                auto sock = native_socket_or_null(udp);
                std::optional<double> own = sock ? sock->timeout() : std::nullopt;
                // The phase ends at the latest one socket time-out after its start or its last new record.
                double phase_end = own ? ud_now() + *own : 0.0;
                for (;;) {  // receive loop
                    py::object reply, src;
                    double mark = 0.0;
                    try {
                        if (!sock) throw UdPhaseEnd{};
                        mark = ud_now();
                        for (;;) {
                            std::optional<double> within;
                            if (own) {
                                double left = phase_end - ud_now();
                                if (left <= 0) throw UdPhaseEnd{};
                                within = std::min(*own, left);
                            }
                            auto got = without_gil_call([&] { return sock->recv_from(1024, within); });
                            py::bytes data(got.first);
                            src = py::str(got.second.first);
                            if (contains(found, src)) {
                                if (ud_now() - mark > 2.0) throw UdPhaseEnd{};
                                continue;
                            }
                            mark = ud_now();
                            py::object ret = self.attr("_processDiscoverRet")(data, src);
                            py::tuple pair = py::tuple(ret);
                            if (pair.size() != 2) throw UdPhaseEnd{};
                            reply = pair[0];
                            bool done = truthy(pair[1]);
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
                    if (!truthy(reply)) break;
                    // An address asked by itself answers for itself only; the network rule is for broadcasts.
                    bool wanted = false;
                    for (size_t i = 0; i < n && !wanted; ++i) {
                        py::object target = targets[i];
                        wanted = PyUnicode_Check(target.ptr())
                                     ? target.equal(src)
                                     : get_broadcast(src, target["netmask"]).equal(target["broadcast"]);
                    }
                    if (!wanted) {
                        log_at(logger, "debug", "%s discover: reply of %s dropped, not asked", {name, src});
                        continue;
                    }
                    py::object result = self.attr("_processDiscoverData")(reply, src, options);
                    if (!truthy(result)) continue;
                    py::object it = py::iter(result);
                    std::vector<py::object> v;
                    for (py::handle x : it) {
                        if (v.size() == 9) throw Error("ValueError", "too many values to unpack (expected 9)");
                        v.push_back(py::reinterpret_borrow<py::object>(x));
                    }
                    if (v.size() != 9)
                        throw Error("ValueError",
                                    "not enough values to unpack (expected 9, got " + std::to_string(v.size()) + ")");
                    py::object serial = truthy(v[8]) ? v[8] : py::object(py::str("unknown"));
                    py::object record = self.attr("_genMasterBridge")(src, v[0], v[2], v[3], v[4], v[5], v[6], v[7],
                                                                      v[1], serial);
                    log_at(logger, "debug", "%s discover: %s, %s %s%s, fw %s, serial %s",
                           {name, src, v[5], v[6], ud_product_part(v[7]), v[1], serial});
                    records.append(record);
                    found.append(src);
                    double duration = ud_now() - mark;
                    py::object stat = self.attr("_getStat")(src);
                    if (single) {
                        stat.attr("discoveryAddrDuration").attr("add")(duration);
                        stat.attr("discoveryAddrRepeats").attr("add")(pass);
                    } else {
                        stat.attr("discoveryAllDuration").attr("add")(duration);
                        stat.attr("discoveryAllRepeats").attr("add")(pass);
                    }
                    for (size_t i = 0; i < n; ++i) {
                        if (!pending[i]) continue;
                        py::object target = targets[i];
                        single = PyUnicode_Check(target.ptr());
                        bool match = single ? target.equal(src)
                                            : get_broadcast(src, target["netmask"]).equal(target["broadcast"]);
                        if (match) {
                            pending[i] = false;
                            break;
                        }
                    }
                    if (own) phase_end = ud_now() + *own;
                    if (n == 1 && single && !pending[0]) break;
                }
            }
            self.attr("_checkAndStopStreaming")(py::none());
            if (n == 1 && records.size() == 1 && !broadcast_used) return records[0];
            return std::move(records);
        });
    };
}

}  // namespace tv::framework
