#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

PyObject* const hd_key_acquire = interned("acquire");
PyObject* const hd_key_release = interned("release");
PyObject* const hd_key_get_master_info = interned("getMasterInfo");

const char* const hd_permission_text =
    "No permission to send ping ICMP packets. For fixing this, see "
    "https://github.com/ValentinBELYN/icmplib/blob/main/docs/6-use-icmplib-without-privileges.md";

// One ICMP echo without privileges, through the ping library looked up at call time.
bool hd_ping_alive(py::handle addr) {
    py::object icmplib = fw().attr("icmplib");
    py::object host;
    try {
        host = icmplib.attr("ping")(addr, py::arg("count") = 1, py::arg("timeout") = 0.5,
                                    py::arg("privileged") = false);
    } catch (py::error_already_set& e) {
        if (e.matches(icmplib.attr("exceptions").attr("SocketPermissionError")))
            throw Error("DriverException", hd_permission_text);
        throw;
    }
    return truthy(host.attr("is_alive"));
}

bool hd_is_blocking_error(py::error_already_set& e) {
    return e.matches(urllib3_error("MaxRetryError")) || e.matches(urllib3_error("ConnectTimeoutError"));
}

// Runs `body` holding one slot of the bounded semaphore `sema`.
void hd_with_slot(py::handle sema, const std::function<void()>& body) {
    call_method(sema, hd_key_acquire, {});
    try {
        body();
    } TV_PASS_THREAD_EXIT catch (...) {
        call_method(sema, hd_key_release, {});
        throw;
    }
    call_method(sema, hd_key_release, {});
}

py::object hd_start_thread(py::handle target, py::tuple args) {
    py::object t = fw().attr("threading").attr("Thread")(py::arg("target") = target, py::arg("args") = args);
    t.attr("start")();
    return t;
}

void hd_join_all(const py::list& threads) {
    for (py::handle t : threads) t.attr("join")(10);
}

bool hd_blocked(py::handle blacklist, py::handle text) {
    return !is_none(blacklist) && truthy(blacklist) && contains(blacklist, text);
}

py::object hd_product_part(py::handle code) {
    if (is_none(code) || !truthy(code)) return py::str("");
    return py::str(" (") + py::str(code) + py::str(")");
}

// Reads one key of a master information; a missing key skips the master with a debug line.
bool hd_read_info(py::handle logger, py::handle name, py::handle addr, py::handle info, const char* key,
               py::object& out) {
    try {
        out = info[py::str(key)];
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError) && !e.matches(PyExc_TypeError)) throw;
        log_at(logger, "debug", "%s %s: skipped, master information lacks \"%s\"", {name, addr, py::str(key)});
        return false;
    }
}

}  // namespace

Impl http_ping_thread() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], addr = a[1], infos = a[2], blacklist = a[3], sema = a[4];
        hd_with_slot(sema, [&] {
            if (!hd_ping_alive(addr)) return;
            try {
                py::object info = call_method(self, hd_key_get_master_info, {addr, py::none()});
                if (PyObject_SetItem(infos.ptr(), addr.ptr(), info.ptr()) < 0) throw py::error_already_set();
            } catch (py::error_already_set& e) {
                if (hd_is_blocking_error(e)) {
                    blacklist.attr("append")(addr);
                } else if (!e.matches(PyExc_Exception)) {
                    throw;
                }
            }
        });
        return py::none();
    };
}

Impl http_check_ping() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ipaddrs = a[1], blacklist = a[2];
        py::dict infos;
        py::object sema = fw().attr("threading").attr("BoundedSemaphore")(a[3]);
        py::list threads;
        py::object worker = self.attr("_pingThreadId");
        for (py::handle ip : py::iter(ipaddrs)) {
            py::str text(ip);
            if (hd_blocked(blacklist, text)) continue;
            if (truthy(self.attr("_firstPing"))) {
                worker(text, infos, blacklist, sema);
                self.attr("_firstPing") = false;
            } else {
                threads.append(hd_start_thread(worker, py::make_tuple(text, infos, blacklist, sema)));
            }
        }
        hd_join_all(threads);
        // A worker that outlived its join writes into `infos`, never into what the caller reads.
        return py::dict(infos);
    };
}

Impl http_mac_thread() {
    return [](Args& a) -> py::object {
        py::handle addr = a[0], macs = a[1], sema = a[2];
        hd_with_slot(sema, [&] {
            if (!hd_ping_alive(addr)) return;
            py::object mac = fw_class("HttpBaseDriver").attr("_getMac")(addr);
            if (!mac.is_none())
                if (PyObject_SetItem(macs.ptr(), addr.ptr(), mac.ptr()) < 0) throw py::error_already_set();
        });
        return py::none();
    };
}

Impl http_check_macs() {
    return [](Args& a) -> py::object {
        py::handle ipaddr = a[0], rng = a[1], blacklist = a[2];
        py::dict macs;
        py::object sema = fw().attr("threading").attr("BoundedSemaphore")(a[3]);
        py::list threads;
        py::object base = fw().attr("ipaddress").attr("IPv4Address")(ipaddr);
        py::object worker = fw_class("HttpBaseDriver").attr("_macThreadId");
        for (py::handle off : py::iter(rng)) {
            py::str text(base + py::reinterpret_borrow<py::object>(off));
            if (hd_blocked(blacklist, text)) continue;
            threads.append(hd_start_thread(worker, py::make_tuple(text, macs, sema)));
        }
        hd_join_all(threads);
        return py::dict(macs);
    };
}

Impl http_get_mac() {
    return [](Args& a) -> py::object {
        py::object mac = fw().attr("getmac").attr("get_mac_address")(py::arg("ip") = a[0]);
        if (mac.is_none() || !truthy(mac) || mac.equal(py::str("00:00:00:00:00:00"))) return py::none();
        return mac;
    };
}

Impl http_discover() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], options = a[2], macStart = a[4];
        py::list elements;
        if (!is_none(address) && truthy(address)) {
            if (PyUnicode_Check(address.ptr()))
                elements.append(address);
            else
                elements = snapshot(address);
        } else {
            elements = snapshot(self.attr("_addresses"));
        }
        py::object logger = ip_logger();
        py::object name = driver_name(self);
        py::list result, blacklist;
        bool addr_check = true;
        if (!is_none(options) && PyDict_Check(options.ptr()) && truthy(options))
            addr_check = truthy(options.attr("get")("addrCheck", true));
        const bool mac_path = !is_none(macStart) && truthy(macStart);
        py::object base = fw_class("IoddBaseDriver");

        return with_member_lock(self, "_threadLock", [&]() -> py::object {
            const double t0 = wall_time();
            bool last_was_text = false;
            for (py::handle element : elements) {
                const bool is_text = PyUnicode_Check(element.ptr());
                last_was_text = is_text;
                py::list new_masters;
                py::dict infos;
                long attempts = py::int_(self.attr("_discoverRetries")).cast<long>();
                for (long attempt = 0; attempt < attempts; ++attempt) {
                    if (is_text) {
                        if (addr_check && !truthy(base.attr("isIpAddress")(element))) break;
                        try {
                            infos[element] = call_method(self, hd_key_get_master_info, {element, py::none()});
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            break;
                        }
                    } else {
                        py::object addr = element["addr"], netmask = element["netmask"];
                        Ipv4Net net = parse_network(str_of(addr, "addr"), str_of(netmask, "netmask"));
                        py::str brd(dotted(net.broadcast()));
                        py::int_ size(net.size());
                        if (net.size() > 512) {
                            log_at(logger, "debug", "%s %s: discard scanning (too much addresses: %s)",
                                   {name, brd, size});
                            break;
                        }
                        log_at(logger, "debug", "%s %s: scanning %s IPs", {name, brd, size});
                        if (!mac_path) {
                            py::object network = fw().attr("ipaddress").attr("IPv4Network")(
                                py::str(dotted(net.network()) + "/" + std::to_string(net.prefix)));
                            infos = as_dict(self.attr("_checkPing")(network, blacklist,
                                                                    self.attr("_maxNumParallelDiscoveries")),
                                            "infos");
                        } else {
                            py::object first = fw().attr("ipaddress").attr("IPv4Address")(py::str(dotted(net.network())));
                            py::object rng = py::module_::import("builtins").attr("range")(1, net.size() - 1);
                            py::dict macs = as_dict(fw_class("HttpBaseDriver").attr("_checkMacs")(
                                                        first, rng, blacklist, self.attr("_maxNumParallelDiscoveries")),
                                                    "macs");
                            if (macs.empty()) break;
                            for (py::handle item : dict_items(macs)) {
                                py::object ip = item[py::int_(0)], mac = item[py::int_(1)];
                                if (!truthy(mac.attr("startswith")(macStart))) continue;
                                if (truthy(base.attr("_hasMasterIp")(ip, name))) continue;
                                try {
                                    infos[ip] = call_method(self, hd_key_get_master_info, {ip, py::none()});
                                } catch (py::error_already_set& e) {
                                    if (hd_is_blocking_error(e))
                                        blacklist.append(ip);
                                    else if (!e.matches(PyExc_Exception))
                                        throw;
                                }
                            }
                        }
                    }
                    for (py::handle item : dict_items(infos)) {
                        py::object ip = item[py::int_(0)], info = item[py::int_(1)];
                        py::object vendor, product, fwv, serial;
                        if (!hd_read_info(logger, name, ip, info, "Vendor Name", vendor) ||
                            !hd_read_info(logger, name, ip, info, "Product Name", product) ||
                            !hd_read_info(logger, name, ip, info, "Firmware Version", fwv) ||
                            !hd_read_info(logger, name, ip, info, "Serial Number", serial))
                            continue;
                        py::object bridge = self.attr("_genMasterBridge")(ip, py::none(), 310, 0, py::none(), vendor,
                                                                          product, product, fwv, serial);
                        log_at(logger, "debug", "%s discover: %s, %s %s%s, fw %s",
                               {name, ip, vendor, product, hd_product_part(product), fwv});
                        new_masters.append(bridge);
                        py::object stat = self.attr("_getStat")(ip);
                        double elapsed = wall_time() - t0;
                        if (is_text) {
                            stat.attr("discoveryAddrDuration").attr("add")(elapsed);
                            stat.attr("discoveryAddrRepeats").attr("add")(attempt);
                        } else {
                            stat.attr("discoveryAllDuration").attr("add")(elapsed);
                            stat.attr("discoveryAllRepeats").attr("add")(attempt);
                        }
                    }
                    if (!new_masters.empty()) break;
                }
                for (py::handle b : new_masters) result.append(b);
            }
            if (elements.size() == 1 && last_was_text && result.size() == 1) return result[0];
            return std::move(result);
        });
    };
}

}  // namespace tv::framework
