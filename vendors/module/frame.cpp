/*
 * Fills the vendor module at both ends of its load. bind_frame records the module and puts the
 * Python modules and framework classes on it as attributes, which is where the class statements in
 * between look up their bases and defaults. bind_driver_list then reads the finished driver
 * classes back from the same module, marks the family classes, publishes the driver list and
 * describes the classes. Both work through names on the module, so a name that is absent raises a
 * Python error and ends the load.
 */
#include "common/op_docs.hpp"
#include "vendors/bind.hpp"
#include "common/family_class.hpp"
#include "vendors/module/util.hpp"

#include <vector>

namespace tv::vendors {

namespace frame_helpers {

// A failed import throws py::error_already_set. The caller decides whether that ends the load;
// bleak is the one import here that is caught.
py::object frame_import(const char* name) { return py::module_::import(name); }

}  // namespace frame_helpers

void bind_frame(py::module_& m) {
    using namespace frame_helpers;
    // Must come before the class statements: vm() and the bodies from driver_name_of read the
    // pointer stored here.
    set_vendor_module(m);
    m.attr("urlencode") = from_import("urllib.parse", "urlencode");
    m.attr("OrderedDict") = from_import("collections", "OrderedDict");
    m.attr("IntEnum") = from_import("enum", "IntEnum");
    for (const char* name : {"textwrap", "struct", "re", "socket", "asyncio", "functools", "json", "time", "datetime",
                             "os", "io", "platform", "base64"})
        m.attr(name) = frame_import(name);
    // Importing the submodule first makes packaging.version reachable as an attribute of the
    // package, which the next line binds. The result of this call is not needed.
    frame_import("packaging.version");
    m.attr("packaging") = frame_import("packaging");
    for (const char* name : {"pprint", "case_insensitive_dict", "yaml", "urllib3", "serial"})
        m.attr(name) = frame_import(name);

    // Bluetooth LE is optional; any other failure of its import stops the load.
    try {
        m.attr("bleak") = frame_import("bleak");
    } catch (py::error_already_set& e) {
        // matches() also accepts subclasses, so a missing bleak (ModuleNotFoundError) ends up as
        // None, while an error such as a SyntaxError inside it is rethrown.
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("bleak") = py::none();
    }

    for (const char* name :
         {"Halvix", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver",
          "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver",
          "IpCommDriver", "UsbCommDriver", "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver",
          "TcpMasterDriver", "UsbSerialMasterDriver", "CommonDrv", "UsbSerial", "Kavrel", "IoddMasterBridge",
          "hybrid_method", "BleBaseDriver", "BleMasterDriver"})
        m.attr(name) = from_import("tarnvik.base._KavrelBase", name);
    m.attr("Sim") = from_import("tarnvik.base._KavrelSim", "Sim");

    // The modules are read from the vendor module on each call, so a replaced yaml attribute is
    // seen. They go to Halvix as one tuple argument, not as two arguments.
    def_function(m, "getModuleVersions", {}, [](Args&) -> py::object {
        py::module_ mod = vm();
        return mod.attr("Halvix").attr("getModuleVersions")(py::make_tuple(mod.attr("yaml"),
                                                                           mod.attr("case_insensitive_dict")));
    });
}

void bind_driver_list(py::module_& m) {
    using namespace frame_helpers;
    // The order of the names below becomes the order of driverlist, and the same list object is
    // handed to Statistics further down.
    py::list drivers;
    for (const char* name : {"Sim", "TmgUsbSerial", "IfmUsbSerial", "Iq2UsbSerial", "TmgIp", "IfmIp", "TurckIp",
                             "RestIp", "Iq2Ip", "NubixIp", "NubixBle"})
        drivers.append(m.attr(name));
    // The registry keeps each family under the class its master drivers name.
    for (py::handle cls : drivers) mark_family_class(cls.attr("getBaseDriverType")());
    m.attr("driverlist") = drivers;
    // The classes a user holds: each family's device, base and master driver, and the families' command sets.
    py::list held;
    // The list above names no Balluff device whose getMasterDriverType could lead here, so this
    // master is put in by name.
    std::vector<py::object> masters = {m.attr("BalluffMasterDriver")};
    for (py::handle dev : drivers) {
        held.append(dev);
        held.append(dev.attr("getBaseDriverType")());
        masters.push_back(dev.attr("getMasterDriverType")());
    }
    py::object commands = m.attr("Halvix").attr("MasterCommands");
    for (const py::object& master : masters) {
        held.append(master);
        // Walks the whole MRO so that command sets defined on a base count too. A class __dict__
        // is a mapping proxy, and its copy() gives the real dict that the cast needs. A set on a
        // base shared by two masters is appended once for each of them.
        for (py::handle k : master.attr("__mro__"))
            for (auto item : py::reinterpret_borrow<py::dict>(k.attr("__dict__").attr("copy")()))
                if (PyType_Check(item.second.ptr()) && PyObject_IsSubclass(item.second.ptr(), commands.ptr()) == 1 &&
                    str_of(item.second.attr("__module__")) == "tarnvik.base._Kavrel")
                    held.append(item.second);
    }
    describe_classes(held);
    m.attr("IoddBaseDriver").attr("globalStat") = m.attr("Halvix").attr("Statistics")(drivers);
    // The Turck master also names the TMG master events.
    py::object own = m.attr("TurckIpMasterDriver").attr("_masterEventsOwn")[py::int_(0)];
    // update() changes the held table in place, so nothing has to be stored back on the class.
    own.attr("update")(m.attr("CommonMasterDriver").attr("_masterEvents")[py::str("TMG")]);
}

}  // namespace tv::vendors
