#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"

#include "common/family/names.hpp"
#include "common/family/plain_lock.hpp"

namespace tv::framework {

namespace {

PyObject* const hd_key_release = interned("release");
PyObject* const hd_key_get_master_info = interned("getMasterInfo");

const char* const hd_permission_text =
    "No permission to send ping ICMP packets. For fixing this, see "
    "https://github.com/ValentinBELYN/icmplib/blob/main/docs/6-use-icmplib-without-privileges.md";

Ref hd_fw_attr(const char* name) { return Ref::from(fw().attr(name)); }

// One ICMP echo without privileges, through the ping library looked up at call time. The library's module
// and the call's arguments are Refs: the ping gives the GIL up.
bool hd_ping_alive(py::handle addr) {
    static PyObject* const kw = family::kw_names({"count", "timeout", "privileged"});
    Ref icmplib = hd_fw_attr("icmplib");
    Ref ping = get_attr(icmplib, interned("ping"));
    Ref count = Ref::steal(PyLong_FromLong(1));
    Ref timeout = Ref::steal(PyFloat_FromDouble(0.5));
    bool denied = false;
    Ref host;
    try {
        host = Ref::from(call(ping, {addr, count, timeout, py::handle(Py_False)}, kw));
    } catch (py::error_already_set& e) {
        Ref errors = get_attr(icmplib, interned("exceptions"));
        Ref permission = get_attr(errors, interned("SocketPermissionError"));
        if (!e.matches(permission)) throw;
        denied = true;
    }
    if (denied) throw Error("DriverException", hd_permission_text);
    return is_true(get_attr(host, interned("is_alive")));
}

bool hd_is_blocking_error(py::error_already_set& e) {
    return e.matches(urllib3_error("MaxRetryError")) || e.matches(urllib3_error("ConnectTimeoutError"));
}

// Runs `body` holding one slot of the bounded semaphore `sema`.
void hd_with_slot(py::handle sema, const std::function<void()>& body) {
    family::lock_acquire(sema);
    try {
        body();
    } TV_PASS_THREAD_EXIT catch (...) {
        call_method(sema, hd_key_release, {});
        throw;
    }
    call_method(sema, hd_key_release, {});
}

// A started thread running `target(*args)`, appended to the list `threads`.
void hd_start_thread(py::handle threads, py::handle target, py::handle args) {
    static PyObject* const kw = family::kw_names({"target", "args"});
    Ref threading = hd_fw_attr("threading");
    Ref cls = get_attr(threading, interned("Thread"));
    Ref t = Ref::from(call(cls, {target, args}, kw));
    call_method(t, interned("start"));
    if (PyList_Append(threads.ptr(), t.get()) < 0) throw py::error_already_set();
}

void hd_join_all(py::handle threads) {
    Ref ten = Ref::steal(PyLong_FromLong(10));
    Ref all = Ref::steal(PySequence_List(threads.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i)
        call_method(PyList_GET_ITEM(all.get(), i), interned("join"), ten);
}

Ref hd_semaphore(py::handle size) {
    Ref threading = hd_fw_attr("threading");
    Ref cls = get_attr(threading, interned("BoundedSemaphore"));
    return call(cls, size);
}

bool hd_blocked(py::handle blacklist, py::handle text) {
    return !is_none(blacklist) && is_true(blacklist) && contains(blacklist, text);
}

py::object hd_product_part(py::handle code) {
    if (is_none(code) || !is_true(code)) return py::str("");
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
            bool blocked = false;
            try {
                Ref info = call_method(self, hd_key_get_master_info, addr, py::handle(Py_None));
                if (PyObject_SetItem(infos.ptr(), addr.ptr(), info.get()) < 0) throw py::error_already_set();
            } catch (py::error_already_set& e) {
                if (hd_is_blocking_error(e))
                    blocked = true;
                else if (!e.matches(PyExc_Exception))
                    throw;
            }
            if (blocked) call_method(blacklist, interned("append"), addr);
        });
        return py::none();
    };
}

Impl http_check_ping() {
    return [](Args& a) -> py::object {
        static PyObject* const first_ping = interned("_firstPing");
        py::handle self = a[0], ipaddrs = a[1], blacklist = a[2];
        Ref infos = Ref::steal(PyDict_New());
        Ref sema = hd_semaphore(a[3]);
        Ref threads = Ref::steal(PyList_New(0));
        Ref worker = get_attr(self, interned("_pingThreadId"));
        Ref addrs = Ref::steal(PySequence_List(ipaddrs.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(addrs.get()); ++i) {
            Ref text = Ref::steal(PyObject_Str(PyList_GET_ITEM(addrs.get(), i)));
            if (hd_blocked(blacklist, text)) continue;
            if (is_true(get_attr(self, first_ping))) {
                call(worker, text, infos, blacklist, sema);
                set_attr(self, first_ping, Py_False);
            } else {
                Ref args = Ref::steal(PyTuple_Pack(4, text.get(), infos.get(), blacklist.ptr(), sema.get()));
                hd_start_thread(threads, worker, args);
            }
        }
        hd_join_all(threads);
        // A worker that outlived its join writes into `infos`, never into what the caller reads.
        return Ref::steal(PyDict_Copy(infos.get())).object();
    };
}

Impl http_mac_thread() {
    return [](Args& a) -> py::object {
        py::handle addr = a[0], macs = a[1], sema = a[2];
        hd_with_slot(sema, [&] {
            if (!hd_ping_alive(addr)) return;
            Ref cls = Ref::from(fw_class("HttpBaseDriver"));
            Ref mac = call_method(cls, interned("_getMac"), addr);
            if (!mac.is_none())
                if (PyObject_SetItem(macs.ptr(), addr.ptr(), mac.get()) < 0) throw py::error_already_set();
        });
        return py::none();
    };
}

Impl http_check_macs() {
    return [](Args& a) -> py::object {
        py::handle ipaddr = a[0], rng = a[1], blacklist = a[2];
        Ref macs = Ref::steal(PyDict_New());
        Ref sema = hd_semaphore(a[3]);
        Ref threads = Ref::steal(PyList_New(0));
        Ref ipaddress = hd_fw_attr("ipaddress");
        Ref base = call(get_attr(ipaddress, interned("IPv4Address")), ipaddr);
        Ref cls = Ref::from(fw_class("HttpBaseDriver"));
        Ref worker = get_attr(cls, interned("_macThreadId"));
        Ref offsets = Ref::steal(PySequence_List(rng.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(offsets.get()); ++i) {
            Ref sum = Ref::steal(PyNumber_Add(base.get(), PyList_GET_ITEM(offsets.get(), i)));
            Ref text = Ref::steal(PyObject_Str(sum.get()));
            if (hd_blocked(blacklist, text)) continue;
            Ref args = Ref::steal(PyTuple_Pack(3, text.get(), macs.get(), sema.get()));
            hd_start_thread(threads, worker, args);
        }
        hd_join_all(threads);
        return Ref::steal(PyDict_Copy(macs.get())).object();
    };
}

Impl http_get_mac() {
    return [](Args& a) -> py::object {
        static PyObject* const kw = family::kw_names({"ip"});
        Ref getmac = hd_fw_attr("getmac");
        Ref fn = get_attr(getmac, interned("get_mac_address"));
        Ref mac = Ref::from(call(fn, {a[0]}, kw));
        if (mac.is_none() || !is_true(mac)) return py::none();
        Ref zero = Ref::steal(PyUnicode_FromString("00:00:00:00:00:00"));
        const int eq = PyObject_RichCompareBool(mac.get(), zero.get(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return py::none();
        return std::move(mac).object();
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
        if (!is_none(address) && is_true(address)) {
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
        if (!is_none(options) && PyDict_Check(options.ptr()) && is_true(options)) {
            PyObject* v = PyDict_GetItemString(options.ptr(), "addrCheck");
            if (v) addr_check = is_true(v);
        }
        const bool mac_path = !is_none(macStart) && is_true(macStart);
        Ref base = Ref::from(fw_class("IoddBaseDriver"));
        Ref http = Ref::from(fw_class("HttpBaseDriver"));

        Ref found = Ref::from(with_member_lock(self, "_threadLock", [&]() -> py::object {
            const double t0 = family::wall_seconds();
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
                        if (addr_check && !is_true(call_method(base, k_is_ip, element))) break;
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
                                if (!is_true(call_method(mac, k_startswith, macStart))) continue;
                                if (is_true(call_method(base, k_has_ip, ip, name))) continue;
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
                        Ref elapsed = Ref::steal(PyFloat_FromDouble(family::wall_seconds() - t0));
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
