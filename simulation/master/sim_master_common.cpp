#include "simulation/bind.hpp"
#include "simulation/master/sim_util.hpp"

namespace tv::sim {

void bind_sim_master_common(py::module_& m) {
    py::object master = py::module_::import("tarnvik.base._KavrelBase").attr("IoddMasterDriver");
    ClassBuilder c(m, "SimMasterCommon", {master}, "Common base of the simulation master core and driver.");
    c.attr("isduErrorsDef", py::module_::import("tarnvik.base._KavrelBase").attr("CommonMasterDriver").attr("_isduErrors")["STD"]);
    c.def_static("driverName", {}, [](Args&) -> py::object {
        Ref base = sim_ref("SimBaseDriver");
        return invoke(base, "driverName").object();
    });
    c.def_static("multiDataCapabilities", {}, [](Args&) -> py::object {
        py::object caps = master_class().attr("MultiDataCapabilities");
        py::tuple t(7);
        size_t i = 0;
        for (const char* n : {"READ", "READ_PROCESSDATA", "READ_DIGITAL_INPUT", "WRITE", "WRITE_PROCESSDATA",
                              "WRITE_DIGITAL_OUTPUT", "MULTI_PORT"})
            t[i++] = caps.attr(n);
        return t;
    });
    c.def_static("getBaseDriverType", {}, [](Args&) -> py::object { return sim_class("SimBaseDriver"); });
    c.def_static("getDriverType", {}, [](Args&) -> py::object { return sim_class("Sim"); });
    c.finish();
}

}  // namespace tv::sim
