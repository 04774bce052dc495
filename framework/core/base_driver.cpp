/*
 * Builds the Python class `IoddBaseDriver`, the common base of the drivers, from a table of
 * operations. State shared by the drivers, such as the registry `commonDrivers`, the statistics
 * and the plot backend, sits in attributes of the class. Several bodies call their neighbours
 * through Python attributes, so an override in a subclass takes effect: `connect` goes through
 * `getMaster`, `getDriverVersion` through `getDriverInfo`. The constructor leaves `_active` false,
 * and `isValid`, `__repr__` and `__del__` go by that flag until `close` clears it.
 */
#include "framework/bind.hpp"
#include "framework/core/base_driver.hpp"
#include "framework/core/event_loop.hpp"
#include "common/pyutil.hpp"
#include "common/family/option_keys.hpp"

namespace tv::framework {

namespace {

// Adapts a plain function to an operation that ignores its arguments and gives None.
Impl none_impl(void (*fn)()) {
    return [fn](Args&) -> py::object {
        fn();
        return py::none();
    };
}

// The constructor sets `_version` to None, so this raises `RuntimeError` until a version has been
// filled in. `_build` and `_datum` are passed on even when they are None.
py::object driver_info(py::handle self) {
    py::object name = self.attr("driverName")();
    if (self.attr("_version").is_none())
        throw Error("RuntimeError", "No info for driver: " + str_of(py::str(name)));
    py::dict info;
    info["name"] = name;
    info["version"] = self.attr("_version");
    info["build"] = self.attr("_build");
    info["date"] = self.attr("_datum");
    return info;
}

// Both flags are set before the registry is asked, so the object counts as closed whichever return
// is taken below.
void close_driver(py::handle self) {
    self.attr("_active") = false;
    // Kept apart from `_active`, which is also false while a constructor runs: the masters of a closed base
    // driver refuse to connect.
    self.attr("_tvClosed") = true;
    // The registry is asked by the exact class of the object, not by the base class.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::object drivers = base_driver_class().attr("commonDrivers");
    if (!drivers.attr("checkBaseDriverActive")(cls).cast<bool>()) return;
    // A stale object of the family must not take the registration of its successor with it.
    if (!drivers.attr("getBaseDriver")(cls).is(self)) return;
    drivers.attr("removeBaseDriver")(cls, py::arg("force") = true);
}

}  // namespace

// Reads `Halvix` and `PlotBackendEnum` from `m` at once, so both must be there before this runs.
// `BaseMaster` and `IoddMasterDriver` are looked up only when an operation is called and may be
// bound later.
void bind_base_driver(py::module_& m) {
    ClassBuilder c(m, "IoddBaseDriver", {}, "Abstract IODD base driver.");
    c.attr("commonDrivers", m.attr("Halvix").attr("CommonDriverManager")());
    c.attr("globalStat", py::none());
    c.attr("_basemaster", py::none());
    // One dictionary for the class: a driver that changes it in place changes it for the others
    // too.
    c.attr("_masterIps", py::dict());
    c.attr("_loop", py::none());
    c.attr("_thread", py::none());
    c.attr("_loop_uses", py::int_(0));
    // Read each time a lock is made, so a change affects later locks and not those that drivers
    // already hold.
    c.attr("dbgLocks", py::bool_(false));
    c.attr("_plotBackend", m.attr("PlotBackendEnum").attr("AUTO"));
    c.attr("_numPlotApps", py::int_(0));
    c.attr("_numStreamingActive", py::int_(0));
    c.attr("_numStreamPlottingActive", py::int_(0));
    c.attr("FigureCanvas", py::none());
    c.attr("QtCore", py::none());

    const py::object none = py::none();
    // In the bodies `a[0]` is `self` for a method, but the first declared argument for a static
    // operation. In `__init__`, `a[3]` is thus `portNumbering`, after `driverPaths` and `options`.
    std::vector<Op> ops = {
        {"__init__", {arg("driverPaths") = none, arg("options") = none, arg("portNumbering") = 0}, OpKind::Method,
         [](Args& a) -> py::object {
             py::handle self = a[0];
             self.attr("_threadLock") = py::none();
             // Set before the steps that can raise: if one does, `__del__` finds the flag false
             // and does not call `close` on a half-built object.
             self.attr("_active") = false;
             self.attr("portNumbering") = a[3];
             self.attr("_version") = py::none();
             self.attr("_build") = py::none();
             self.attr("_datum") = py::none();
             // Comes from the shared factory, so `dbgLocks` decides which kind of lock the driver
             // gets.
             self.attr("_threadLock") = base_driver_class().attr("getThreadingLock")();
             self.attr("debugEventTimer") = 0;
             family::warn_unknown_options(self, family::OptionPlace::Base, a[2]);
             return py::none();
         }},
        {"getDriverInfo", {}, OpKind::Method, [](Args& a) -> py::object { return driver_info(a[0]); }},
        {"getDriverVersion", {}, OpKind::Method,
         [](Args& a) -> py::object { return a[0].attr("getDriverInfo")()["version"]; }},
        {"getMaster", {"target", arg("options") = none, arg("connect") = false}, OpKind::Method, abstract()},
        {"connect", {"target", arg("options") = none}, OpKind::Method,
         [](Args& a) -> py::object {
             // A concrete driver needs to supply only `getMaster`; this adds nothing but
             // `connect=True`.
             return a[0].attr("getMaster")(a[1], py::arg("options") = a[2], py::arg("connect") = true);
         }},
        {"discover", {arg("address") = none, arg("options") = none, arg("match") = none}, OpKind::Method,
         abstract()},
        {"discoveryBlink", {"target"}, OpKind::Method, abstract()},
        {"refreshOptions", {"options"}, OpKind::Method,
         [](Args& a) -> py::object {
             py::handle options = a[1];
             // None or empty options leave the timer as it is, whereas options with other keys
             // only set it back to 0.
             if (!options.is_none() && is_true(options))
                 a[0].attr("debugEventTimer") = options.attr("get")("debugEventTimer", 0);
             return py::none();
         }},
        {"isValid", {}, OpKind::Method, [](Args& a) -> py::object { return a[0].attr("_active"); }},
        {"close", {}, OpKind::Method,
         [](Args& a) -> py::object {
             close_driver(a[0]);
             return py::none();
         }},
        {"getOptions", {"optionslist"}, OpKind::Method, get_options()},
        {"_getStat", {"address", arg("port") = none}, OpKind::Method,
         [](Args& a) -> py::object {
             py::object stat = base_driver_class().attr("globalStat");
             // The argument order differs: the address comes second for a master, but third, after
             // the port, for a device. `globalStat` starts as None and must have been set before
             // either call.
             if (a[2].is_none()) return stat.attr("getMasterStatistics")(a[0], a[1]);
             return stat.attr("getDevStatistics")(a[0], a[2], a[1]);
         }},
        {"_genMasterBridge", master_bridge_params(), OpKind::Method, gen_master_bridge()},
        {"_registerMasterIp", {"address"}, OpKind::Method, register_master_ip()},
        {"registerLoop", {}, OpKind::Static, none_impl(register_loop)},
        {"unregisterLoop", {}, OpKind::Static, none_impl(unregister_loop)},
        {"_run_event_loop", {}, OpKind::Static, none_impl(run_event_loop)},
        {"_hasMasterIp", {"address", arg("ignoreDriver") = none}, OpKind::Static, has_master_ip()},
        {"clearMasterIps", {}, OpKind::Static, clear_master_ips(), "Clear valid master lists for discovery"},
        {"__del__", {}, OpKind::Method,
         [](Args& a) -> py::object {
             // The default covers an object whose `__init__` never ran and which has no `_active`.
             // `close` is called through the object, so a subclass's own clean-up runs too.
             if (py::getattr(a[0], "_active", py::bool_(false)).cast<bool>()) a[0].attr("close")();
             return py::none();
         }},
        {"__repr__", {}, OpKind::Method,
         [](Args& a) -> py::object {
             py::dict outer;
             // An inactive driver is described without asking it anything, so the text can be had
             // before it is set up and after it is closed.
             if (!a[0].attr("_active").cast<bool>()) {
                 outer["IoddBaseDriver"] = "invalid";
             } else {
                 py::dict inner;
                 inner["libaryName"] = a[0].attr("driverName")();
                 py::object info = a[0].attr("getDriverInfo")();
                 // An override of `getDriverInfo` may give None, which is shown as a word instead.
                 inner["driverInfo"] = info.is_none() ? py::object(py::str("undefined")) : info;
                 outer["IoddBaseDriver"] = inner;
             }
             return json_text(outer);
         }},
        {"isAsync", {}, OpKind::Static, [](Args&) -> py::object { return py::bool_(false); }},
        {"driverName", {}, OpKind::Static, abstract()},
        {"getMasterDriverType", {}, OpKind::Static, abstract()},
        {"getGui", {}, OpKind::Static,
         [](Args&) -> py::object {
             py::dict modules = py::module_::import("sys").attr("modules");
             // Looks only at what the process has imported already and loads no toolkit itself.
             // The order decides when there are several: with `PyQt6` and `tkinter` both loaded
             // the answer is `PyQt6`.
             for (const char* gui : {"PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter", "wx"})
                 if (modules.contains(gui)) return py::str(gui);
             return py::none();
         }},
        {"exist", {arg("searchPaths") = none}, OpKind::Static, abstract()},
        {"optionsCopy", {"options", varkw("kwargs")}, OpKind::Static, options_copy()},
        {"getDriverOptions", {"optionslist", "drvs"}, OpKind::Static, get_driver_options()},
        {"getBaseMaster", {}, OpKind::Static,
         [](Args&) -> py::object {
             py::object cls = base_driver_class();
             // Made on first use and kept on the base class, so the drivers share one object. If
             // the constructor raises, the attribute stays None and the next call tries again.
             if (cls.attr("_basemaster").is_none()) cls.attr("_basemaster") = fw_class("BaseMaster")();
             return cls.attr("_basemaster");
         }},
        {"updateDriverOptions", {"options", "drv", "newoptions"}, OpKind::Static, update_driver_options()},
        {"getModuleVersions", {}, OpKind::Static,
         [](Args&) -> py::object {
             py::module_ mod = fw();
             py::list libs;
             // These are passed as attributes of the framework module, the three names after them
             // as plain text, which needs no such attribute.
             for (const char* name : {"psutil", "bitstring", "urllib3", "getmac", "icmplib", "matplotlib"})
                 libs.append(mod.attr(name));
             for (const char* name : {"pillow", "PySide6", "PyQt6"}) libs.append(py::str(name));
             return mod.attr("Halvix").attr("getModuleVersions")(libs);
         }},
        {"isIpAddress", {"addr"}, OpKind::Static,
         [](Args& a) -> py::object {
             try {
                 fw().attr("ipaddress").attr("ip_address")(a[0]);
             } catch (py::error_already_set& e) {
                 if (!e.matches(PyExc_ValueError)) throw;
                 return py::bool_(false);
             }
             return py::bool_(true);
         }},
        {"numStreamingActive", {}, OpKind::Static,
         [](Args&) -> py::object { return base_driver_class().attr("_numStreamingActive"); }},
        {"numStreamPlottingActive", {}, OpKind::Static,
         [](Args&) -> py::object { return base_driver_class().attr("_numStreamPlottingActive"); }},
        {"sleep", {"secs"}, OpKind::Static, plot_sleep()},
        {"_isTkType", {"btype"}, OpKind::Static, is_type_text(TkFrame)},
        {"_isPySide6Type", {"btype"}, OpKind::Static, is_type_text(PySide6Frame)},
        {"_isQt6Type", {"btype"}, OpKind::Static, is_type_text(Qt6Frame)},
        {"_isQtType", {"btype"}, OpKind::Static, is_type_text(PySide6Frame | Qt6Frame)},
        {"isPlotFrame", {"obj"}, OpKind::Static, is_plot_frame()},
        {"isPlotCanvas", {"obj"}, OpKind::Static, is_plot_canvas()},
        {"setPlotBackend", {"backend", arg("init") = false}, OpKind::Static, set_plot_backend()},
        {"getPlotBackend", {}, OpKind::Static, get_plot_backend()},
        {"getThreadingLock", {}, OpKind::Static,
         [](Args&) -> py::object {
             if (py::bool_(base_driver_class().attr("dbgLocks"))) return fw_class("DbgThreadingLock")();
             // This plain lock is not reentrant: a thread that takes it twice without a release
             // blocks itself.
             return py::module_::import("_thread").attr("allocate_lock")();
         }},
        {"_targetToAddress", {"target"}, OpKind::Static, target_to_address()},
        {"_vidToStr", {"vid", arg("default") = ""}, OpKind::Static,
         [](Args& a) -> py::object {
             py::object master = fw_class("IoddMasterDriver");
             // Has to come before `_vendors` is read, so that the look-up sees the list this call
             // may load.
             master.attr("_readVendorList")();
             py::object vendors = master.attr("_vendors");
             py::object name = py::none();
             // A missing or empty list skips the look-up and leaves `name` None, which leads to
             // the fallbacks below.
             if (!vendors.is_none() && py::bool_(vendors)) name = vendors.attr("get")(a[0]);
             if (!name.is_none() && py::bool_(name)) return name;
             // The default counts only when it is truthy. For an unknown id 4660, a default of
             // "n/a" gives "n/a", and None gives "vid 4660".
             if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) return py::reinterpret_borrow<py::object>(a[1]);
             return py::str("vid " + str_of(py::str(a[0])));
         }},
        {"_getSetValue", {"values", arg("value") = "?", arg("getStr") = false}, OpKind::Static, get_set_value()},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
