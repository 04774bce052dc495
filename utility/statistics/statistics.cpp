#include "common/class_builder.hpp"
#include "common/stub.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

void bind_repeat_timer(py::module_& m) {
    ClassBuilder c(m, "RepeatTimer", {m.attr("threading").attr("Timer")}, "A timer thread that calls a function again and again.");
    c.def("__init__", {"name", "interval", "function", arg("logger") = py::none(), varargs(), varkw()}, not_yet());
    c.def("run", {}, not_yet());
    c.def("cancel", {}, not_yet());
    c.finish();
}

void bind_stream_table(py::module_& m) {
    ClassBuilder c(m, "ProcessDataStreamTable", {m.attr("prettytable").attr("PrettyTable")},
                   "The table of one recorded process-data stream.");
    c.def("__init__", {"fieldNames"}, not_yet());
    for (const char* p : {"types", "names", "isRaw", "isDict", "headerNames", "datetimes", "times", "timesStr", "count",
                          "values"})
        c.property(p, not_yet());
    c.def("__len__", {}, not_yet());
    c.finish();
}

void bind_stat(py::module_& m) {
    {
        ClassBuilder c(m, "Stat", {}, "Moving statistics of one measured quantity.");
        c.def("__init__", {arg("scale") = 1, arg("strformat") = "%s", arg("histSize") = 10}, not_yet());
        c.def("add", {"value"}, not_yet());
        c.def("getStat", {}, not_yet());
        c.def("clear", {}, not_yet());
        c.property("mean", not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    for (const char* name : {"StatMs", "StatSec"}) {
        ClassBuilder c(m, name, {m.attr("Stat")},
                       std::string(name) == "StatMs" ? "Moving statistics shown in milliseconds."
                                                     : "Moving statistics shown in seconds.");
        c.def("__init__", {arg("histSize") = 10}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "StatMerge", {m.attr("Stat")}, "Statistics merged from several moving statistics.");
        c.def("__init__", {"stats"}, not_yet());
        c.def("_addStat", {"stat"}, not_yet());
        c.finish();
    }
}

void bind_statistics(py::module_& m) {
    {
        ClassBuilder c(m, "BaseStatistics", {}, "Base of the statistics groups.");
        c.def("__init__", {}, not_yet());
        c.def("getStatistic", {"name"}, not_yet());
        c.finish();
    }
    py::object base = m.attr("BaseStatistics");
    {
        ClassBuilder c(m, "Statistics", {base}, "The global statistics of a driver list.");
        c.def("__init__", {"drivers"}, not_yet());
        c.def("getMasterStatistics", {"drv", arg("addr") = py::none()}, not_yet());
        c.def("getDevStatistics", {"drv", arg("port") = py::none(), arg("address") = py::none()}, not_yet());
        c.def("checkMaster", {"drv"}, not_yet());
        c.def("checkDev", {"drvName", "addr", "port"}, not_yet());
        c.def("clear", {arg("addr") = py::none(), arg("values") = py::none(), arg("driver") = py::none()}, not_yet());
        c.def_static("_clearStat", {"astat"}, not_yet());
        c.def("getStat", {arg("getPorts") = false}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.def_static("getMasterSel", {"drv", arg("addr") = py::none()}, not_yet());
        c.def_static("getDeviceSel", {"drv", arg("port") = py::none(), arg("address") = py::none()}, not_yet());
        c.def_static("stat", {"stat"}, not_yet());
        c.def_static("mergestat", {"stats"}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "MasterStatistics", {base}, "The statistics of one master driver.");
        c.def("__init__", {"stat", "drv", arg("addr") = py::none()}, not_yet());
        c.def("clear", {arg("ports") = py::none(), arg("values") = py::none()}, not_yet());
        c.def("getPortStat", {"port"}, not_yet());
        c.def("getStat", {arg("port") = py::none()}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "DevStatistics", {base}, "The statistics of one device.");
        c.def("__init__", {"stat", "drv", arg("port") = py::none(), arg("address") = py::none()}, not_yet());
        c.def("clear", {arg("values") = py::none()}, not_yet());
        c.def("getStat", {}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
    {
        ClassBuilder c(m, "ConnStatistics", {base}, "The statistics of one connection.");
        c.def("__init__", {}, not_yet());
        c.def("clear", {}, not_yet());
        c.def("getStat", {}, not_yet());
        c.def("__repr__", {}, not_yet());
        c.finish();
    }
}

}  // namespace tv::utility
