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

// Reads one key of a master information; a missing key skips the master with a debug line (null Ref).
Ref hd_read_info(py::handle logger, py::handle name, py::handle addr, py::handle info, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    PyObject* v = PyObject_GetItem(info.ptr(), k.get());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        throw py::error_already_set();
    PyErr_Clear();
    log_at(logger, "debug", "%s %s: skipped, master information lacks \"%s\"", {name, addr, k});
    return Ref();
}

Ref hd_int(long v) { return Ref::steal(PyLong_FromLong(v)); }

void hd_add(py::handle stat, const char* member, py::handle value) {
    static PyObject* const add = interned("add");
    Ref s = Ref::steal(PyObject_GetAttrString(stat.ptr(), member));
    call_method(s, add, value);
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

// What this frame holds across calls into Python (the probe, the logger, the lock, the bridge factory) is a
// Ref or borrowed from one, so a daemon thread ended inside discovery at interpreter exit drops nothing.
Impl http_discover() {
    return [](Args& a) -> py::object {
        static PyObject* const k_is_ip = interned("isIpAddress");
        static PyObject* const k_has_ip = interned("_hasMasterIp");
        static PyObject* const k_check_ping = interned("_checkPing");
        static PyObject* const k_check_macs = interned("_checkMacs");
        static PyObject* const k_parallel = interned("_maxNumParallelDiscoveries");
        static PyObject* const k_retries = interned("_discoverRetries");
        static PyObject* const k_addresses = interned("_addresses");
        static PyObject* const k_bridge = interned("_genMasterBridge");
        static PyObject* const k_get_stat = interned("_getStat");
        static PyObject* const k_startswith = interned("startswith");
        py::handle self = a[0], address = a[1], options = a[2], macStart = a[4];
        Ref elements;
        if (!is_none(address) && truthy(address)) {
            if (PyUnicode_Check(address.ptr())) {
                elements = Ref::steal(PyList_New(0));
                if (PyList_Append(elements.get(), address.ptr()) < 0) throw py::error_already_set();
            } else {
                elements = Ref::from(snapshot(address));
            }
        } else {
            Ref addrs = get_attr(self, k_addresses);
            elements = Ref::from(snapshot(addrs));
        }
        Ref logger = Ref::from(ip_logger());
        Ref name = Ref::from(driver_name(self));
        Ref result = Ref::steal(PyList_New(0));
        Ref blacklist = Ref::steal(PyList_New(0));
        bool addr_check = true;
        if (!is_none(options) && PyDict_Check(options.ptr()) && truthy(options)) {
            PyObject* v = PyDict_GetItemString(options.ptr(), "addrCheck");
            if (v) addr_check = truthy(v);
        }
        const bool mac_path = !is_none(macStart) && truthy(macStart);
        Ref base = Ref::from(fw_class("IoddBaseDriver"));
        Ref http = Ref::from(fw_class("HttpBaseDriver"));

        Ref found = Ref::from(with_member_lock(self, "_threadLock", [&]() -> py::object {
            const double t0 = wall_time();
            bool last_was_text = false;
            const Py_ssize_t count = PyList_GET_SIZE(elements.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                py::handle element = PyList_GET_ITEM(elements.get(), i);
                const bool is_text = PyUnicode_Check(element.ptr());
                last_was_text = is_text;
                Ref new_masters = Ref::steal(PyList_New(0));
                Ref infos = Ref::steal(PyDict_New());
                long attempts;
                {
                    Ref given = get_attr(self, k_retries);
                    Ref n = Ref::steal(PyNumber_Long(given.get()));
                    attempts = PyLong_AsLong(n.get());
                    if (attempts == -1 && PyErr_Occurred()) throw py::error_already_set();
                }
                for (long attempt = 0; attempt < attempts; ++attempt) {
                    if (is_text) {
                        if (addr_check && !truthy(call_method(base, k_is_ip, element))) break;
                        try {
                            Ref info = call_method(self, hd_key_get_master_info, element, py::handle(Py_None));
                            if (PyObject_SetItem(infos.get(), element.ptr(), info.get()) < 0)
                                throw py::error_already_set();
                        } catch (py::error_already_set& e) {
                            if (!e.matches(PyExc_Exception)) throw;
                            break;
                        }
                    } else {
                        Ref addr = Ref::steal(PyObject_GetItem(element.ptr(), Ref::steal(PyUnicode_FromString("addr")).get()));
                        Ref netmask =
                            Ref::steal(PyObject_GetItem(element.ptr(), Ref::steal(PyUnicode_FromString("netmask")).get()));
                        Ipv4Net net = parse_network(str_of(addr, "addr"), str_of(netmask, "netmask"));
                        Ref brd = Ref::steal(PyUnicode_FromString(dotted(net.broadcast()).c_str()));
                        Ref size = Ref::steal(PyLong_FromUnsignedLongLong(net.size()));
                        if (net.size() > 512) {
                            log_at(logger, "debug", "%s %s: discard scanning (too much addresses: %s)",
                                   {name, brd, size});
                            break;
                        }
                        log_at(logger, "debug", "%s %s: scanning %s IPs", {name, brd, size});
                        Ref parallel = get_attr(self, k_parallel);
                        Ref ipaddress = Ref::from(fw().attr("ipaddress"));
                        if (!mac_path) {
                            Ref cls = get_attr(ipaddress, interned("IPv4Network"));
                            Ref text = Ref::steal(PyUnicode_FromString(
                                (dotted(net.network()) + "/" + std::to_string(net.prefix)).c_str()));
                            Ref network = call(cls, text);
                            Ref got = call_method(self, k_check_ping, network, blacklist, parallel);
                            if (!PyDict_Check(got.get())) throw Error("TypeError", "infos must be a dict");
                            infos = std::move(got);
                        } else {
                            Ref cls = get_attr(ipaddress, interned("IPv4Address"));
                            Ref text = Ref::steal(PyUnicode_FromString(dotted(net.network()).c_str()));
                            Ref first = call(cls, text);
                            Ref rng = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyRange_Type), "(kk)",
                                                                       1UL, static_cast<unsigned long>(net.size() - 1)));
                            Ref macs = call_method(http, k_check_macs, first, rng, blacklist, parallel);
                            if (!PyDict_Check(macs.get())) throw Error("TypeError", "macs must be a dict");
                            if (PyDict_Size(macs.get()) == 0) break;
                            Ref items = Ref::steal(PyDict_Items(macs.get()));
                            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
                                PyObject* item = PyList_GET_ITEM(items.get(), j);
                                py::handle ip = PyTuple_GET_ITEM(item, 0), mac = PyTuple_GET_ITEM(item, 1);
                                if (!truthy(call_method(mac, k_startswith, macStart))) continue;
                                if (truthy(call_method(base, k_has_ip, ip, name))) continue;
                                try {
                                    Ref info = call_method(self, hd_key_get_master_info, ip, py::handle(Py_None));
                                    if (PyObject_SetItem(infos.get(), ip.ptr(), info.get()) < 0)
                                        throw py::error_already_set();
                                } catch (py::error_already_set& e) {
                                    if (hd_is_blocking_error(e)) {
                                        if (PyList_Append(blacklist.get(), ip.ptr()) < 0) throw py::error_already_set();
                                    } else if (!e.matches(PyExc_Exception)) {
                                        throw;
                                    }
                                }
                            }
                        }
                    }
                    Ref items = Ref::steal(PyDict_Items(infos.get()));
                    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
                        PyObject* item = PyList_GET_ITEM(items.get(), j);
                        py::handle ip = PyTuple_GET_ITEM(item, 0), info = PyTuple_GET_ITEM(item, 1);
                        Ref vendor = hd_read_info(logger, name, ip, info, "Vendor Name");
                        if (!vendor) continue;
                        Ref product = hd_read_info(logger, name, ip, info, "Product Name");
                        if (!product) continue;
                        Ref fwv = hd_read_info(logger, name, ip, info, "Firmware Version");
                        if (!fwv) continue;
                        Ref serial = hd_read_info(logger, name, ip, info, "Serial Number");
                        if (!serial) continue;
                        Ref vid = hd_int(310), did = hd_int(0);
                        Ref bridge = call_method(self, k_bridge, ip, py::handle(Py_None), vid, did, py::handle(Py_None),
                                                 vendor, product, product, fwv, serial);
                        Ref part = Ref::from(hd_product_part(product));
                        log_at(logger, "debug", "%s discover: %s, %s %s%s, fw %s", {name, ip, vendor, product, part, fwv});
                        if (PyList_Append(new_masters.get(), bridge.get()) < 0) throw py::error_already_set();
                        Ref stat = call_method(self, k_get_stat, ip);
                        Ref elapsed = Ref::steal(PyFloat_FromDouble(wall_time() - t0));
                        Ref repeats = hd_int(attempt);
                        hd_add(stat, is_text ? "discoveryAddrDuration" : "discoveryAllDuration", elapsed);
                        hd_add(stat, is_text ? "discoveryAddrRepeats" : "discoveryAllRepeats", repeats);
                    }
                    if (PyList_GET_SIZE(new_masters.get()) > 0) break;
                }
                for (Py_ssize_t j = 0; j < PyList_GET_SIZE(new_masters.get()); ++j)
                    if (PyList_Append(result.get(), PyList_GET_ITEM(new_masters.get(), j)) < 0)
                        throw py::error_already_set();
            }
            if (count == 1 && last_was_text && PyList_GET_SIZE(result.get()) == 1)
                return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(result.get(), 0));
            return py::reinterpret_borrow<py::object>(result.get());
        }));
        return std::move(found).object();
    };
}

}  // namespace tv::framework
