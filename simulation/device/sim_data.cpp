// SimData, the reader that the block-parameter check gets, and SimCommon, the base of the
// simulated device classes.
#include "common/class_builder.hpp"
#include "simulation/bind.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

void bind_sim_data(py::module_& m) {
    ClassBuilder c(m, "SimData", {}, "Simulation data reader.");
    // Keeps the driver's description object, not the driver itself, along with the block data
    // exactly as passed.
    c.def("__init__", {"simdrv", "blockdata"}, [](Args& a) -> py::object {
        family::put_attr(a[0], "_ioc", at(a[1], "iodd"));
        family::put_attr(a[0], "_blockdata", a[2]);
        return py::none();
    });
    // The description does the work: the block data held here goes along as the last argument of
    // `_readEx`. Both members are looked up on each call, so replacing one takes effect at the
    // next read.
    c.def("read", {"var", arg("subIdx") = 0}, [](Args& a) -> py::object {
        Ref ioc = at(a[0], "_ioc"), data = at(a[0], "_blockdata");
        return call(ioc, "_readEx", a[1], a[2], data).object();
    });
    c.def("readRaw", {arg("index") = "??", arg("subIdx") = 0}, [](Args& a) -> py::object {
        Ref ioc = at(a[0], "_ioc"), data = at(a[0], "_blockdata");
        return call(ioc, "_readRawEx", a[1], a[2], data).object();
    });
    c.def("help", {arg("name") = "?", arg("subIdx") = 0, arg("doPrint") = true}, [](Args& a) -> py::object {
        Ref ioc = at(a[0], "_ioc");
        return call(ioc, "help", a[1], a[2], a[3]).object();
    });
    // Hands the finished class to the C++ side, so this has to run before a reader is created
    // there.
    set_sim_data_class(c.finish());
}

// Needs Kavrel on the module, and must itself run before bind_sim_core and bind_sim, which take
// SimCommon as a base.
void bind_sim_common(py::module_& m) {
    ClassBuilder c(m, "SimCommon", {m.attr(nm("Kavrel"))}, "Simulation device common");
    // The driver class is looked up when the method is called, so it may be bound after this
    // class.
    c.def_static("getBaseDriverType", {}, [](Args&) -> py::object { return sim_attr("SimBaseDriver"); });
    c.def_static("getMasterDriverType", {}, [](Args&) -> py::object { return sim_attr("SimMasterDriver"); });
    c.def_static("convertPdInRaw", {"pdIn"}, [](Args& a) { return convert_pd_in_raw(a[0]); });
    c.finish();
}

}  // namespace tv::sim
