#include "common/family/call.hpp"
#include "common/family/master_init.hpp"
#include "common/family/names.hpp"
#include "common/loop_call.hpp"
#include "framework/core/event_loop.hpp"
#include "framework/transport/ip_ops.hpp"
#include "framework/transport/py_coroutine.hpp"

namespace tv::framework {

namespace {

PyObject* const bb_key_loop_use = interned("_bleLoopUse");

// The library's scanner, or None without the library. A library that became importable after the module
// loaded is taken up here, as the master drivers take it up when they connect. `required` lets the import
// error of a missing library out instead.
py::object bb_scanner(bool required = false) {
    using family::attr_name;
    Ref m = Ref::from(fw());
    Ref scanner = get_attr(m, attr_name("BleakScanner"));
    if (!scanner.is_none()) return std::move(scanner).object();
    try {
        scanner = Ref::from(from_import("bleak", "BleakScanner"));
        Ref client = Ref::from(from_import("bleak", "BleakClient"));
        set_attr(m, attr_name("BleakClient"), client);
        Ref error = Ref::from(from_import("bleak.exc", "BleakError"));
        set_attr(m, attr_name("BleakError"), error);
        Ref exc = Ref::steal(PyImport_ImportModule("bleak.exc"));
        PyObject* found = PyObject_GetAttrString(exc.get(), "BleakBluetoothNotAvailableError");
        if (!found) {
            PyErr_Clear();
            found = Py_NewRef(Py_None);
        }
        Ref not_available = Ref::steal(found);
        set_attr(m, attr_name("BleakBluetoothNotAvailableError"), not_available);
    } catch (py::error_already_set& e) {
        if (required || !e.matches(PyExc_ImportError)) throw;
        return py::none();
    }
    set_attr(m, attr_name("BleakScanner"), scanner);
    return std::move(scanner).object();
}

// The body runs on the shared loop's thread between calls into Python (the scanner, the registry, the master's
// own steps, the logger): what it holds across them is `Ref`s (see common/gil.hpp); an awaitable is handed over
// as it is made.
Ref bb_info(py::handle info, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    return tv::call_method(info, family::attr_name("get"), k);
}

Ref bb_method(py::handle obj, const char* name) { return Ref::from(tv::call_method(obj, family::attr_name(name))); }

bool bb_registered(py::handle key) {
    Ref drivers = family::driver_registry();
    Ref known = tv::call_method(drivers, family::attr_name("checkMasterDriver"), key);
    return is_true(known);
}

CoTask bb_discover_body(py::object self_obj, py::object address_obj, py::object options, py::object match_obj) {
    (void)options;
    Ref self = Ref::from(std::move(self_obj)), address = Ref::from(std::move(address_obj)),
        match = Ref::from(std::move(match_obj));
    Ref masters = Ref::steal(PyList_New(0));
    const bool by_address = !address.is_none() && is_true(address);
    Ref devices;
    if (by_address) {
        devices = Ref::steal(PyDict_New());
        Ref none_pair = Ref::steal(PyTuple_Pack(2, Py_None, Py_None));
        if (PyDict_SetItem(devices.get(), address.get(), none_pair.get()) < 0) throw py::error_already_set();
    } else {
        py::object scan;
        {
            Ref cls = Ref::from(fw_class("BleBaseDriver"));
            Ref timeout = get_attr(cls, family::attr_name("_discoverTimeout"));
            Ref scanner = Ref::from(bb_scanner(true));
            scan = family::call_kw(scanner, "discover", {}, {{"timeout", timeout}, {"return_adv", Py_True}}).object();
        }
        devices = Ref::from(co_await await_py(std::move(scan)));
        if (devices.is_none() || !is_true(devices)) co_return std::move(masters).object();
    }
    Ref logger = Ref::from(ip_logger());
    Ref name = Ref::from(driver_name(self));
    Ref could_not_open = Ref::from(halvix_attr("CouldNotOpenMasterException"));
    Ref items;
    {
        Ref view = bb_method(devices, "items");
        items = Ref::from(snapshot(view));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        Ref key = Ref::steal(PySequence_GetItem(item.get(), 0));
        Ref pair = Ref::steal(PySequence_Tuple(Ref::steal(PySequence_GetItem(item.get(), 1)).get()));
        if (PyTuple_GET_SIZE(pair.get()) != 2) throw Error("ValueError", "expected (device, advertisement data)");
        Ref adv = Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1));
        if (!match.is_none()) {
            Ref starts = tv::call_method(key, family::attr_name("startswith"), match);
            if (!is_true(starts)) continue;
        }
        if (by_address && !compare(key, address, Py_EQ)) continue;
        if (!adv.is_none()) {
            Ref wanted = tv::call_method(self, family::attr_name("_processDiscoverAdv"), adv);
            if (!is_true(wanted)) continue;
        }
        Ref got;
        bool skipped = false;
        const bool known = bb_registered(key);
        {
            py::object asking = tv::call_method(self, family::attr_name("_getMasterInfo"), key, py::handle(Py_None)).object();
            try {
                got = Ref::from(co_await await_py(std::move(asking)));
            } catch (py::error_already_set& e) {
                if (!e.matches(could_not_open.handle())) throw;
                skipped = true;
            }
        }
        if (skipped) continue;
        Ref ret = Ref::steal(PySequence_Tuple(got.get()));
        if (PyTuple_GET_SIZE(ret.get()) != 2) throw Error("ValueError", "expected (master information, master driver)");
        Ref info = Ref::borrow(PyTuple_GET_ITEM(ret.get(), 0)), master = Ref::borrow(PyTuple_GET_ITEM(ret.get(), 1));
        // A master opened only to be asked is let go again, so that the caller can open it.
        bool let_go = !known && !master.is_none() && bb_registered(key);
        if (let_go) {
            Ref drivers = family::driver_registry();
            Ref listed = tv::call_method(drivers, family::attr_name("getMasterDriver"), key);
            let_go = listed.is(master);
        }
        if (let_go) {
            Ref connected = bb_method(master, "connected");
            if (is_true(connected)) {
                py::object closing = bb_method(master, "disconnect").object();
                Ref::from(co_await await_py(std::move(closing)));
            }
            if (bb_registered(key)) {
                Ref drivers = family::driver_registry();
                tv::call_method(drivers, family::attr_name("removeMasterDriver"), key, py::handle(Py_True));
            }
            master = Ref::borrow(Py_None);
        }
        Ref code = bb_info(info, "Product Code");
        Ref rssi = adv.is_none() ? Ref::borrow(Py_None) : get_attr(adv, family::attr_name("rssi"));
        Ref tx = adv.is_none() ? Ref::borrow(Py_None) : get_attr(adv, family::attr_name("tx_power"));
        Ref special = Ref::borrow(Py_None);
        if (!adv.is_none()) {
            special = Ref::steal(PyDict_New());
            if (PyDict_SetItemString(special.get(), "rssi", rssi.get()) < 0 ||
                PyDict_SetItemString(special.get(), "txPower", tx.get()) < 0)
                throw py::error_already_set();
        }
        Ref mac = bb_info(info, "MAC Address"), vendor_id = bb_info(info, "Vendor ID"),
            device_id = bb_info(info, "Device ID"), tag = bb_info(info, "Application Tag"),
            vendor = bb_info(info, "Vendor Name"), product = bb_info(info, "Product Name"),
            firmware = bb_info(info, "Firmware Version"), serial = bb_info(info, "Serial Number");
        Ref bridge = Ref::from(call_method(self, family::attr_name("_genMasterBridge"),
                                           {key, mac, vendor_id, device_id, tag, vendor, product, code, firmware,
                                            serial, special, master}));
        Ref suffix;
        if (is_true(code)) {
            Ref text = Ref::steal(PyObject_Str(code.get()));
            suffix = Ref::steal(PyUnicode_FromFormat(" (%U)", text.get()));
        } else {
            suffix = Ref::steal(PyUnicode_FromString(""));
        }
        log_at(logger, "debug", "%s discover: %s, %s %s%s, fw %s, rssi %s, txPower %s",
               {name, key, vendor, product, suffix, firmware, rssi, tx});
        if (PyList_Append(masters.get(), bridge.get()) < 0) throw py::error_already_set();
    }
    if (by_address && PyList_GET_SIZE(masters.get()) == 1)
        co_return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(masters.get(), 0));
    co_return std::move(masters).object();
}

// The one-time COM apartment set-up of a Windows thread that the Bluetooth library needs there. It runs in the
// check's coroutine on the loop's thread: only `Ref`s across its calls into Python.
void bb_windows_apartment() {
    set_attr(Ref::from(fw_class("BleBaseDriver")), family::attr_name("_checkSta"), Py_True);
    Ref allow_sta;
    try {
        allow_sta = Ref::from(from_import("bleak.backends.winrt.util", "allow_sta"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return;
    }
    try {
        Ref ctypes = get_attr(Ref::from(fw()), family::attr_name("ctypes"));
        Ref windll = get_attr(ctypes, family::attr_name("windll"));
        Ref ole32 = get_attr(windll, family::attr_name("ole32"));
        PyObject* const co_init = family::attr_name("CoInitializeEx");
        Ref apartment = Ref::steal(PyLong_FromLong(2)), multithreaded = Ref::steal(PyLong_FromLong(0));
        Ref result = tv::call_method(ole32, co_init, py::handle(Py_None), apartment);
        const long hr = PyLong_AsLong(result.get());
        if (hr == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (hr == 1) {
            log_at(ip_logger(), "debug", "Bleak: enabling sta", {});
            tv::call(allow_sta);
        } else if (hr == 0) {
            tv::call_method(ole32, family::attr_name("CoUninitialize"));
            tv::call_method(ole32, co_init, py::handle(Py_None), multithreaded);
        }
    } catch (py::error_already_set&) {
    } catch (std::exception&) {
    }
}

// Only `Ref`s across the calls into Python and the await: the body runs on the loop's thread.
CoTask bb_check_body() {
    {
        Ref platform = get_attr(Ref::from(fw()), family::attr_name("platform"));
        Ref system = Ref::from(tv::call_method(platform, family::attr_name("system")));
        Ref windows = Ref::steal(PyUnicode_FromString("Windows"));
        const int on_windows = PyObject_RichCompareBool(system.get(), windows.get(), Py_EQ);
        if (on_windows < 0) throw py::error_already_set();
        if (on_windows && !is_true(get_attr(Ref::from(fw_class("BleBaseDriver")), family::attr_name("_checkSta"))))
            bb_windows_apartment();
    }
    Ref failure;
    try {
        Ref scanner = Ref::from(bb_scanner(true));
        Ref timeout = Ref::steal(PyFloat_FromDouble(0.1));
        Ref found = family::call_kw(scanner, "discover", {}, {{"timeout", timeout}});
        co_await await_py(std::move(found).object());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        failure = family::caught_exception();
    }
    if (!failure) co_return py::make_tuple(py::bool_(true), py::none());
    Ref message;
    {
        Ref m = Ref::from(fw());
        Ref not_available = get_attr(m, family::attr_name("BleakBluetoothNotAvailableError"));
        PyObject* found = PyObject_GetAttrString(m.get(), "BleakError");
        if (!found) {
            PyErr_Clear();
            found = Py_NewRef(Py_None);
        }
        Ref bleak_error = Ref::steal(found);
        if (!not_available.is_none() && PyErr_GivenExceptionMatches(failure.get(), not_available.get())) {
            message = Ref::steal(PyUnicode_FromString("Bluetooth is turned off or no adapter was found."));
        } else if (!bleak_error.is_none() && PyErr_GivenExceptionMatches(failure.get(), bleak_error.get())) {
            message = Ref::steal(PyObject_Str(failure.get()));
        } else {
            Ref text = Ref::steal(PyObject_Str(failure.get()));
            message = Ref::steal(PyUnicode_FromFormat("Bluetooth: an unexpected error occurred: %U", text.get()));
        }
    }
    co_return py::make_tuple(py::bool_(false), std::move(message).object());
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

// Only `Ref`s across the calls into Python below: the check runs an event loop, which gives the GIL up, and a
// failure is kept as its exception object while the loop is let go.
Impl ble_exist() {
    return [](Args&) -> py::object {
        if (Ref::from(bb_scanner()).is_none()) return py::make_tuple(false, py::none(), "Bleak not installed");
        static PyObject* const key_running = interned("get_running_loop");
        static PyObject* const key_new = interned("new_event_loop");
        static PyObject* const key_run = interned("run_until_complete");
        static PyObject* const key_close = interned("close");
        static PyObject* const key_loop = interned("_loop");
        Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
        Ref check = get_attr(Ref::from(fw_class("BleBaseDriver")), interned("checkBluetooth"));
        bool running = true;
        if (PyObject* loop = PyObject_CallMethodNoArgs(asyncio.get(), key_running)) {
            Py_DECREF(loop);
        } else if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
            PyErr_Clear();
            running = false;
        } else {
            throw py::error_already_set();
        }
        Ref result;
        Ref failure;
        if (running) {
            Ref cls = Ref::from(base_driver_class());
            const bool own_use = get_attr(cls, key_loop).is_none();
            if (own_use) register_loop();
            try {
                Ref loop = get_attr(cls, key_loop);
                result = run_on_loop(call(check), loop, cls);
            } TV_PASS_THREAD_EXIT catch (...) {
                failure = family::caught_exception();
            }
            if (own_use) unregister_loop();
        } else {
            Ref loop = Ref::from(call_method(asyncio, key_new));
            try {
                Ref coro = call(check);
                result = call_method(loop, key_run, coro);
            } TV_PASS_THREAD_EXIT catch (...) {
                failure = family::caught_exception();
            }
            call_method(loop, key_close);
        }
        if (failure) family::raise_caught(std::move(failure));
        Ref pair = Ref::steal(PySequence_Tuple(result.get()));
        if (PyTuple_GET_SIZE(pair.get()) < 2) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            throw py::error_already_set();
        }
        return py::make_tuple(py::handle(PyTuple_GET_ITEM(pair.get(), 0)), py::none(),
                              py::handle(PyTuple_GET_ITEM(pair.get(), 1)));
    };
}

}  // namespace tv::framework
