#include "common/family/master_init.hpp"
#include "common/loop_call.hpp"
#include "framework/core/event_loop.hpp"
#include "framework/transport/ip_ops.hpp"
#include "framework/transport/py_coroutine.hpp"

namespace tv::framework {

namespace {

PyObject* const bb_key_loop_use = interned("_bleLoopUse");

py::object bb_get_key(py::handle info, const char* key) { return info.attr("get")(key); }

// The library's scanner, or None without the library. A library that became importable after the module
// loaded is taken up here, as the master drivers take it up when they connect. `required` lets the import
// error of a missing library out instead.
py::object bb_scanner(bool required = false) {
    py::object m = fw();
    py::object scanner = m.attr("BleakScanner");
    if (!scanner.is_none()) return scanner;
    try {
        scanner = from_import("bleak", "BleakScanner");
        m.attr("BleakClient") = from_import("bleak", "BleakClient");
        m.attr("BleakError") = from_import("bleak.exc", "BleakError");
        m.attr("BleakBluetoothNotAvailableError") = py::getattr(py::module_::import("bleak.exc"),
                                                                "BleakBluetoothNotAvailableError", py::none());
    } catch (py::error_already_set& e) {
        if (required || !e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    m.attr("BleakScanner") = scanner;
    return scanner;
}

CoTask bb_discover_body(py::object self, py::object address, py::object options, py::object match) {
    (void)options;
    py::list masters;
    const bool by_address = !address.is_none() && is_true(address);
    py::object devices;
    if (by_address) {
        py::dict d;
        d[address] = py::make_tuple(py::none(), py::none());
        devices = d;
    } else {
        py::object timeout = fw_class("BleBaseDriver").attr("_discoverTimeout");
        devices = co_await await_py(
            bb_scanner(true).attr("discover")(py::arg("timeout") = timeout, py::arg("return_adv") = true));
        if (devices.is_none() || !is_true(devices)) co_return masters;
    }
    py::object logger = ip_logger();
    py::object name = driver_name(self);
    py::object could_not_open = halvix_attr("CouldNotOpenMasterException");
    for (py::handle item : snapshot(devices.attr("items")())) {
        py::object key = item[py::int_(0)];
        py::tuple pair = py::tuple(item[py::int_(1)]);
        if (pair.size() != 2) throw Error("ValueError", "expected (device, advertisement data)");
        py::object adv = pair[1];
        if (!match.is_none() && !is_true(key.attr("startswith")(match))) continue;
        if (by_address && !key.equal(address)) continue;
        if (!adv.is_none() && !is_true(self.attr("_processDiscoverAdv")(adv))) continue;
        py::object got;
        bool skipped = false;
        const bool known = is_true(family::driver_registry().object().attr("checkMasterDriver")(key));
        try {
            got = co_await await_py(self.attr("_getMasterInfo")(key, py::none()));
        } catch (py::error_already_set& e) {
            if (!e.matches(could_not_open)) throw;
            skipped = true;
        }
        if (skipped) continue;
        py::tuple ret = py::tuple(got);
        if (ret.size() != 2) throw Error("ValueError", "expected (master information, master driver)");
        py::object info = ret[0], master = ret[1];
        // A master opened only to be asked is let go again, so that the caller can open it.
        py::object drivers = family::driver_registry().object();
        if (!known && !master.is_none() && is_true(drivers.attr("checkMasterDriver")(key)) &&
            drivers.attr("getMasterDriver")(key).is(master)) {
            if (is_true(master.attr("connected")())) co_await await_py(master.attr("disconnect")());
            if (is_true(drivers.attr("checkMasterDriver")(key))) drivers.attr("removeMasterDriver")(key, true);
            master = py::none();
        }
        py::object code = bb_get_key(info, "Product Code");
        py::object rssi = adv.is_none() ? py::object(py::none()) : py::object(adv.attr("rssi"));
        py::object tx = adv.is_none() ? py::object(py::none()) : py::object(adv.attr("tx_power"));
        py::object special = py::none();
        if (!adv.is_none()) {
            py::dict s;
            s["rssi"] = rssi;
            s["txPower"] = tx;
            special = s;
        }
        py::object bridge = self.attr("_genMasterBridge")(
            key, bb_get_key(info, "MAC Address"), bb_get_key(info, "Vendor ID"), bb_get_key(info, "Device ID"),
            bb_get_key(info, "Application Tag"), bb_get_key(info, "Vendor Name"), bb_get_key(info, "Product Name"), code,
            bb_get_key(info, "Firmware Version"), bb_get_key(info, "Serial Number"), special, master);
        py::object suffix = is_true(code) ? py::object(py::str(" (") + py::str(code) + py::str(")")) : py::object(py::str(""));
        log_at(logger, "debug", "%s discover: %s, %s %s%s, fw %s, rssi %s, txPower %s",
               {name, key, bb_get_key(info, "Vendor Name"), bb_get_key(info, "Product Name"), suffix,
                bb_get_key(info, "Firmware Version"), rssi, tx});
        masters.append(bridge);
    }
    if (by_address && masters.size() == 1) co_return masters[0];
    co_return masters;
}

// The one-time COM apartment set-up of a Windows thread that the Bluetooth library needs there.
void bb_windows_apartment() {
    py::object cls = fw_class("BleBaseDriver");
    cls.attr("_checkSta") = true;
    py::object allow_sta;
    try {
        allow_sta = from_import("bleak.backends.winrt.util", "allow_sta");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    try {
        py::object ole32 = fw().attr("ctypes").attr("windll").attr("ole32");
        long hr = ole32.attr("CoInitializeEx")(py::none(), 2).cast<long>();
        if (hr == 1) {
            log_at(ip_logger(), "debug", "Bleak: enabling sta", {});
            allow_sta();
        } else if (hr == 0) {
            ole32.attr("CoUninitialize")();
            ole32.attr("CoInitializeEx")(py::none(), 0);
        }
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
}

CoTask bb_check_body() {
    if (fw().attr("platform").attr("system")().equal(py::str("Windows")) &&
        !is_true(fw_class("BleBaseDriver").attr("_checkSta")))
        bb_windows_apartment();
    py::object message = py::none();
    bool ok = true;
    try {
        co_await await_py(bb_scanner(true).attr("discover")(py::arg("timeout") = 0.1));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        ok = false;
        py::object not_available = fw().attr("BleakBluetoothNotAvailableError");
        py::object bleak_error = py::getattr(fw(), "BleakError", py::none());
        if (!not_available.is_none() && e.matches(not_available))
            message = py::str("Bluetooth is turned off or no adapter was found.");
        else if (!bleak_error.is_none() && e.matches(bleak_error))
            message = py::str(e.value());
        else
            message = py::str("Bluetooth: an unexpected error occurred: ") + py::str(e.value());
    }
    co_return py::make_tuple(py::bool_(ok), message);
}

}  // namespace

Impl ble_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        self.attr("_bleTimeout") = 2.0;
        call(fw_class("IoddBaseDriver").attr("__init__"), {self, a[1], a[2], a[3]});
        register_loop();
        setattr(self, bb_key_loop_use, py::bool_(true));
        return py::none();
    };
}

Impl ble_close() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        // The driver is closed first: its masters still disconnect over the loop. The loop use is released
        // once, however often the driver is closed, and also when closing failed.
        auto release = [&] {
            py::object use = getattr_or_null(self, bb_key_loop_use);
            if (use && is_true(use)) {
                setattr(self, bb_key_loop_use, py::bool_(false));
                unregister_loop();
            }
        };
        try {
            call(fw_class("IoddBaseDriver").attr("close"), {self});
        } TV_PASS_THREAD_EXIT catch (...) {
            release();
            throw;
        }
        release();
        return py::none();
    };
}

Impl ble_refresh_options() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], options = a[1];
        if (is_none(options) || !is_true(options)) return py::none();
        super_call("BleBaseDriver", self, "refreshOptions", {options});
        if (contains(options, py::str("timeout"))) self.attr("_bleTimeout") = options["timeout"];
        if (contains(options, py::str("discoverTimeout")))
            fw_class("BleBaseDriver").attr("_discoverTimeout") = options["discoverTimeout"];
        if (contains(options, py::str("connectTimeout")))
            fw_class("BleMasterDriver").attr("_minConnectTimeout") = options["connectTimeout"];
        return py::none();
    };
}

Impl ble_discover() {
    return [](Args& a) -> py::object {
        return make_coroutine(bb_discover_body(py::reinterpret_borrow<py::object>(a[0]),
                                            py::reinterpret_borrow<py::object>(a[1]),
                                            py::reinterpret_borrow<py::object>(a[2]),
                                            py::reinterpret_borrow<py::object>(a[3])));
    };
}

Impl ble_check_bluetooth() {
    return [](Args&) -> py::object { return make_coroutine(bb_check_body()); };
}

Impl ble_exist() {
    return [](Args&) -> py::object {
        if (bb_scanner().is_none()) return py::make_tuple(false, py::none(), "Bleak not installed");
        py::module_ asyncio = py::module_::import("asyncio");
        py::object check = fw_class("BleBaseDriver").attr("checkBluetooth");
        py::object result;
        try {
            asyncio.attr("get_running_loop")();
            py::object cls = base_driver_class();
            const bool own_use = cls.attr("_loop").is_none();
            if (own_use) register_loop();
            try {
                Ref loop = Ref::from(cls.attr("_loop"));
                result = run_on_loop(Ref::from(check()), loop, cls).object();
            } TV_PASS_THREAD_EXIT catch (...) {
                if (own_use) unregister_loop();
                throw;
            }
            if (own_use) unregister_loop();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            py::object loop = asyncio.attr("new_event_loop")();
            try {
                result = loop.attr("run_until_complete")(check());
            } TV_PASS_THREAD_EXIT catch (...) {
                loop.attr("close")();
                throw;
            }
            loop.attr("close")();
        }
        py::tuple pair = py::tuple(result);
        return py::make_tuple(pair[0], py::none(), pair[1]);
    };
}

}  // namespace tv::framework
