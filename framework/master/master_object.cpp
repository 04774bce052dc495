#include "common/pyutil.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/convert.hpp"
#include "common/family/option_keys.hpp"
#include "framework/master/master_driver.hpp"

namespace tv::framework {

namespace {

py::object new_lock() { return base_driver_class().attr("getThreadingLock")(); }

py::object option(py::handle options, const char* key, py::handle def) {
    return options.attr("get")(key, def);
}

void refuse_duplicate(py::handle self, py::handle address) {
    if (address.is_none() || !is_true(address)) return;
    py::object drivers = base_driver_class().attr("commonDrivers");
    if (!is_true(drivers.attr("checkMasterDriver")(address))) return;
    fail("DriverException", text_of({self.attr("driverName")(), py::str(" master already active for \""), address,
                                     py::str("\"")}));
}

// The event-check period: the option, raised to the class's minimum; no minimum means no event checking.
py::object event_check_period(py::handle self, py::handle options) {
    py::object minimum = self.attr("getMinEventCheckPeriod")();
    py::object period = option(options, "eventCheckPeriod", self.attr("getDefaultEventCheckPeriod")());
    if (!period.is_none()) family::number_option(period, "eventCheckPeriod");
    if (minimum.is_none() || !is_true(minimum)) return minimum;
    if (!period.is_none() && is_true(period)) {
        int below = PyObject_RichCompareBool(period.ptr(), minimum.ptr(), Py_LT);
        if (below < 0) throw py::error_already_set();
        if (below) return minimum;
    }
    return period;
}

py::object construct(Args& a) {
    py::handle self = a[0];
    py::object address = py::reinterpret_borrow<py::object>(a[2]);
    py::object bridge = py::none(), mac = py::none();
    if (py::isinstance(address, fw_class("IoddMasterBridge"))) {
        bridge = address;
        address = bridge.attr("address");
        mac = bridge.attr("mac");
    }
    refuse_duplicate(self, address);

    self.attr("_connected") = false;
    self.attr("_cachedBridge") = bridge;
    self.attr("baseDrv") = a[1];
    self.attr("address") = address;
    self.attr("mac") = mac;
    self.attr("numPorts") = 0;
    self.attr("_masterInfo") = py::none();
    self.attr("_inspLevels") = py::list();
    self.attr("_portModes") = py::list();
    self.attr("_dioModes") = py::list();
    self.attr("_dioPorts") = py::list();
    self.attr("_nConnErr") = 0;
    self.attr("_reconnectRunning") = false;
    self.attr("commands") = py::none();
    self.attr("_threadLock") = new_lock();
    self.attr("_commThreadLock") = py::none();

    py::object options = a[3].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[3]);
    family::warn_unknown_options(self, family::OptionPlace::Master, options);
    py::object deque = fw().attr("deque");
    self.attr("_eventCallback") = py::none();
    self.attr("_eventCallbacks") = py::none();
    self.attr("_eventCollectionSizes") = option(options, "eventCollectionSize", py::int_(10));
    self.attr("_eventCollections") = py::none();
    self.attr("eventCollectionOrder") = deque();
    self.attr("eventCollectionFifo") = py::none();
    self.attr("_eventTimer") = py::none();
    self.attr("_eventTimerCbActive") = false;
    self.attr("_waitEvents") = py::dict();
    self.attr("_waitEventRets") = py::dict();
    self.attr("eventOrder") = deque();
    self.attr("_lastEventCheckTime") = py::float_(family::wall_seconds());
    self.attr("_eventCheckPeriod") = event_check_period(self, options);

    for (const char* name : {"_pdTimer", "_pdIodd", "_pdFile"}) self.attr(name) = py::none();
    self.attr("_pdTimeFormat") = "";
    for (const char* name : {"_pdWriter", "_pdInitialTime", "_pdStartTime", "_pdSampleTimeMs"})
        self.attr(name) = py::none();
    self.attr("_pdTimedReading") = false;
    for (const char* name : {"_pdStreamReadNamedValues", "_pdPlot", "_pdCallback"}) self.attr(name) = py::none();
    self.attr("_pdErrors") = 0;
    for (const char* name : {"_pdPort", "_pdDelta", "_pdTable"}) self.attr(name) = py::none();
    self.attr("_pdMaxNum") = 0;
    self.attr("_plotCanvas") = py::dict();
    self.attr("_plotRoot") = py::none();
    self.attr("_plotUpdateTimer") = py::none();
    self.attr("_plotDataAvail") = false;
    self.attr("_plotQueues") = py::dict();
    self.attr("_plotCategories") = py::dict();
    self.attr("_plotMutex") = new_lock();
    self.attr("_plotCbAct") = false;
    self.attr("stat") = py::none();
    return py::none();
}

// Stops the stream, then event checking even when the stream stop failed.
py::object stop_all_threads(Args& a) {
    py::handle self = a[0];
    // The failure is kept as its exception object across the calls that follow.
    Ref failure;
    try {
        if (is_true(call_method(self, "isStreamingActive"))) call_method(self, "streamProcessDataStop");
    } TV_PASS_THREAD_EXIT catch (std::exception&) {
        failure = family::caught_exception();
    }
    {
        Ref period = get_attr(self, interned("eventCheckPeriod"));
        if (is_true(period)) {
            Ref zero = Ref::steal(PyLong_FromLong(0));
            set_attr(self, interned("eventCheckPeriod"), zero);
        }
    }
    if (failure) family::raise_caught(std::move(failure));
    return py::none();
}

Impl constant(double value) {
    return [value](Args&) -> py::object { return py::float_(value); };
}

}  // namespace

void add_object_ops(OpBodies& b) {
    b["__init__"] = {construct};
    b["getDriverInfo"] = {[](Args& a) -> py::object { return a[0].attr("baseDrv").attr("getDriverInfo")(); }};
    b["getDriverVersion"] = {[](Args& a) -> py::object { return a[0].attr("getDriverInfo")()["version"]; }};
    b["connected"] = {[](Args& a) -> py::object { return a[0].attr("_connected"); }};
    b["isValid"] = {[](Args& a) -> py::object { return a[0].attr("baseDrv").attr("isValid")(); }};
    b["refreshOptions"] = {[](Args&) -> py::object { return py::none(); }};
    b["getCachedMasterInfo"] = {[](Args& a) -> py::object {
        py::object info = a[0].attr("_masterInfo");
        if (!info.is_none() && is_true(info)) return info;
        return a[0].attr("getMasterInfo")();
    }};
    b["_getStat"] = {[](Args& a) -> py::object {
        static PyObject* const base_name = interned("IoddBaseDriver");
        static PyObject* const global_name = interned("globalStat");
        static PyObject* const get_name = interned("getDevStatistics");
        Ref base = get_attr(fw(), base_name);
        Ref stat = get_attr(base, global_name);
        return call_method(stat, get_name, {a[0], a[1]});
    }};
    b["stopAllThreads"] = {stop_all_threads, "Stop all master threads"};
    b["getDefaultEventCheckPeriod"] = {constant(0.5)};
    b["getMinEventCheckPeriod"] = {constant(0.1)};
    for (const char* name : {"getMasterInfo", "getIoddMasterBridge", "driverName", "getBaseDriverType",
                             "getDriverType"})
        b[name] = {abstract()};
}

}  // namespace tv::framework
