#include "common/class_builder.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <array>

namespace tv::utility {

namespace {

// The report lists both entries of the discovery over all addresses first.
constexpr std::array<const char*, 5> kAddrReport = {"discoveryAllDuration", "discoveryAllRepeats",
                                                    "discoveryAddrDuration", "discoveryAddrRepeats",
                                                    "masterConnectDuration"};

void init_master(py::handle self, py::handle stat, py::handle drv, py::handle addr) {
    py::tuple sel = master_selector(drv, addr);
    stat.attr("checkMaster")(sel);
    self.attr("_drvName") = sel[0];
    self.attr("_addr") = sel[1];
    py::list addr_stats;
    for (const char* name : stat_names::master) {
        py::object s = stat.attr(name)[sel];
        self.attr(name) = s;
        addr_stats.append(s);
    }
    for (const char* name : stat_names::port) self.attr(name) = stat.attr(name)[sel];
    self.attr("_addrStats") = addr_stats;
    init_base_statistics(self);
}

py::object port_report(py::handle self, py::handle port) {
    py::dict r;
    for (const char* name : stat_names::port) {
        py::object ports = self.attr(name);
        py::object s = ports.attr("get")(port);
        r[name] = stat_report(s);
    }
    return r;
}

py::object master_report(py::handle self, py::handle port) {
    if (!port.is_none()) return self.attr("getPortStat")(port);
    py::dict r;
    r["driver"] = self.attr("_drvName");
    r["address"] = self.attr("_addr");
    for (const char* name : kAddrReport) r[name] = stat_report(self.attr(name));
    for (const char* name : stat_names::port) r[name] = merge_report(self.attr(name));
    py::dict ports;
    py::object get_port = self.attr("getPortStat");
    for (py::handle p : snapshot(self.attr("receiveRepeats"))) ports[p] = get_port(p);
    r["ports"] = ports;
    return r;
}

void clear_master(py::handle self, py::handle ports_arg, py::handle values_arg) {
    py::object ports = py::reinterpret_borrow<py::object>(ports_arg);
    if (PyLong_Check(ports.ptr())) {
        py::list one;
        one.append(ports);
        ports = one;
    }
    py::list addr_stats = snapshot(self.attr("_addrStats"));
    py::object get = self.attr("getStatistic");
    for (py::handle name : snapshot(value_names(self, values_arg))) {
        py::object member = get(name);
        bool whole = false;
        for (py::handle s : addr_stats) whole = whole || s.is(member);
        if (whole) {
            clear_stat(member);
            continue;
        }
        py::list targets = snapshot(is_true(ports) ? ports : member);
        for (py::handle p : targets)
            if (contains(member, p)) member[p].attr("clear")();
    }
}

}  // namespace

void bind_master_statistics(py::module_& m, py::object base) {
    ClassBuilder c(m, "MasterStatistics", {base}, "The statistics of one master driver.");
    c.def("__init__", {"stat", "drv", arg("addr") = py::none()}, [](Args& a) {
        init_master(a[0], a[1], a[2], a[3]);
        return py::none();
    });
    c.def("clear", {arg("ports") = py::none(), arg("values") = py::none()}, [](Args& a) {
        clear_master(a[0], a[1], a[2]);
        return py::none();
    });
    c.def("getPortStat", {"port"}, [](Args& a) { return port_report(a[0], a[1]); });
    c.def("getStat", {arg("port") = py::none()}, [](Args& a) { return master_report(a[0], a[1]); });
    c.def("__repr__", {}, [](Args& a) {
        py::dict outer;
        outer["MasterStatistics"] = a[0].attr("getStat")();
        return json_text(outer);
    });
    c.finish();
}

}  // namespace tv::utility
