#include "common/class_builder.hpp"
#include "common/stub.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

void bind_device_records(py::module_& m) {
    {
        ClassBuilder c(m, "DeviceStatus", {}, "Connection status of one device.");
        c.attr("_notConnText", py::str("not connected"));
        c.def("__init__", {"iodd"}, not_yet());
        for (const char* p : {"connected", "lost", "preoperate", "wrongDevice", "pdValid", "connectionError"})
            c.property(p, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "IoddDev", {}, "One found IO-Link device.");
        c.def("__init__",
              {"master", "address", "port", "masterName", "masterProdCode", arg("devIdent") = py::none(),
               arg("page1") = py::none(), arg("recordFieldNaming") = "original"},
              not_yet());
        for (const char* p : {"address", "portId", "port", "driver", "name", "masterName", "vendorId", "deviceId",
                              "ioLinkRevision", "isduSupported", "page1", "productCode", "masterProductCode",
                              "deviceIdentifier"})
            c.property(p, not_yet());
        c.def("_getPage", {"fld"}, not_yet());
        c.def("_setPage1", {"page1"}, not_yet());
        c.def_static("_getType", {}, not_yet());
        c.def("__eq__", {"obj"}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "IoddEvent", {}, "One event received from a master or a device.");
        c.def("__init__", {"address", "port", "event", "description"}, not_yet());
        for (const char* p : {"address", "port", "name", "description", "code", "time", "type", "mode", "source",
                              "counter"})
            c.property(p, not_yet());
        c.def("equalKind", {"event"}, not_yet());
        c.def("equalExact", {"event"}, not_yet());
        c.def_static("_getType", {}, not_yet());
        c.def("__eq__", {"event"}, not_yet());
        c.def("__getitem__", {"index"}, not_yet());
        c.def("__iter__", {}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    for (const char* name : {"_IoddVarAccess", "_IoddSysAccess"}) {
        std::vector<py::object> bases;
        if (std::string(name) == "_IoddSysAccess") bases.push_back(py::reinterpret_borrow<py::object>((PyObject*)&PyBaseObject_Type));
        ClassBuilder c(m, name, bases,
                       std::string(name) == "_IoddVarAccess" ? "Device variables as attributes."
                                                             : "System commands as attributes.");
        c.def("__init__", {"varnelo"}, not_yet());
        c.def("__dir__", {}, not_yet());
        c.def("__getattr__", {"name"}, not_yet());
        c.def("__setattr__", {"name", "value"}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "AccessLocks", {}, "The access locks of a device.");
        c.def("__init__", {"ioc"}, not_yet());
        c.property("localParameterizationLock", not_yet(), not_yet());
        c.property("localUserInterfaceLock", not_yet(), not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "DeviceContent", {}, "The content of a device: a data-storage snapshot.");
        c.def("__init__",
              {arg("masterInfo") = py::none(), arg("port") = py::none(), arg("data") = py::none(),
               arg("ioc") = py::none(), arg("recordFieldNaming") = "original"},
              not_yet());
        for (const char* p : {"master", "port", "date", "time"}) c.property(p, not_yet());
        c.def("hasIodd", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "MasterCommands", {}, "Base of the command set of a master.");
        c.def("__init__", {arg("master") = py::none()}, not_yet());
        c.def("has", {"cmd"}, not_yet());
        c.def("getNames", {}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
}

}  // namespace tv::utility
