/*
 * Binds DevStatistics, a record that gathers one device's statistics out of the maps of a registry
 * object. The constructor turns driver, port and address into a selector and picks the statistics
 * stored under it; reports and clearing then work on those members by name. The members live in a
 * C++ holder beside the instance's dictionary, so copying and pickling have to join the two and
 * split them again.
 */
#include "common/class_builder.hpp"
#include "common/family/state.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <array>

namespace tv::utility {

namespace {

// The statistics found by master first and then by port. devConnectDuration is missing here
// because its map has another key.
constexpr std::array<const char*, 5> kPortStats = {"receiveRepeats", "sendRepeats", "receiveDuration",
                                                   "sendReceiveDuration", "drvConnectDuration"};
// The order of the names is the order of the keys in the report.
constexpr std::array<const char*, 6> kReport = {"drvConnectDuration", "devConnectDuration", "sendRepeats",
                                                "receiveRepeats",     "receiveDuration",    "sendReceiveDuration"};

// What an exchange adds to, held in C++ beside the instance's dictionary, and read without a look-up in it.
constexpr std::array<const char*, 10> kHeld = {"_drvName",       "_addr",           "_port",
                                               "_statNames",     "receiveRepeats",  "sendRepeats",
                                               "receiveDuration", "sendReceiveDuration", "drvConnectDuration",
                                               "devConnectDuration"};

// A member's place in kHeld is also its index in the holder, and dev_get_state relies on that. A
// new member has to be added to both lists, at the same place.
family::HeldState& dev_state() {
    static auto* s = new family::HeldState("_tvState", {kHeld[0], kHeld[1], kHeld[2], kHeld[3], kHeld[4], kHeld[5],
                                                        kHeld[6], kHeld[7], kHeld[8], kHeld[9]});
    return *s;
}

void init_dev(py::handle self, py::handle stat, py::handle drv, py::handle port, py::handle address) {
    py::tuple sel = device_selector(drv, port, address);
    // Comes before the look-ups below, which index the registry's maps with this selector.
    stat.attr("checkDev")(sel[0], sel[1], sel[2]);
    // The two keys overlap in the address: a selector ("drv", "addr", 3) gives ("drv", "addr") for
    // the master and ("addr", 3) for the device.
    py::tuple master_sel = py::make_tuple(sel[0], sel[1]);
    py::tuple dev_key = py::make_tuple(sel[1], sel[2]);
    self.attr("_drvName") = sel[0];
    self.attr("_addr") = sel[1];
    self.attr("_port") = sel[2];
    for (const char* name : kPortStats) self.attr(name) = stat.attr(name)[master_sel][sel[2]];
    self.attr("devConnectDuration") = stat.attr("devConnectDuration")[dev_key];
    // Last, as it lists the statistics members it finds on the object. The names that begin with
    // an underscore are left out.
    init_base_statistics(self);
}

// The record as a copy or a pickle takes it: its dictionary's entries and its held members, by name.
py::object dev_get_state(py::handle self) {
    py::dict state;
    py::dict own = py::reinterpret_borrow<py::dict>(steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr)));
    for (py::handle item : dict_items(own)) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        state[kv[0]] = kv[1];
    }
    // Held members are added after the dictionary's entries, so a held value wins if a name is in
    // both. One that was never set is null and is left out.
    const family::HeldState& held = dev_state();
    for (std::size_t i = 0; i < kHeld.size(); ++i)
        if (PyObject* v = held.get(self.ptr(), i)) state[py::handle(held.name(i))] = py::handle(v);
    return state;
}

// Each entry of `state` set by its name: a held member into the holder, any other into the dictionary.
void dev_set_state(py::handle self, py::handle state) {
    py::list items = dict_items(as_dict(state, "state"));
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        // A failure stops the loop, and the entries set before it stay set.
        if (PyObject_SetAttr(self.ptr(), kv[0].ptr(), kv[1].ptr()) < 0) throw py::error_already_set();
    }
}

py::object dev_report(py::handle self) {
    py::dict r;
    r["driver"] = self.attr("_drvName");
    r["address"] = self.attr("_addr");
    r["port"] = self.attr("_port");
    for (const char* name : kReport) r[name] = stat_report(self.attr(name));
    return r;
}

}  // namespace

void bind_dev_statistics(py::module_& m, py::object base) {
    ClassBuilder c(m, "DevStatistics", {base}, "The statistics of one device.");
    c.def("__init__", {"stat", "drv", arg("port") = py::none(), arg("address") = py::none()}, [](Args& a) {
        init_dev(a[0], a[1], a[2], a[3], a[4]);
        return py::none();
    });
    c.def("clear", {arg("values") = py::none()}, [](Args& a) {
        py::object get = a[0].attr("getStatistic");
        // None stands for the names in `_statNames`, and a single text for that one member. The
        // names are copied first, because the calls in the loop may run Python code that changes
        // the list.
        for (py::handle name : snapshot(value_names(a[0], a[1]))) get(name).attr("clear")();
        return py::none();
    });
    c.def("getStat", {}, [](Args& a) { return dev_report(a[0]); });
    c.def("__repr__", {}, [](Args& a) {
        py::dict outer;
        outer["DeviceStatistics"] = a[0].attr("getStat")();
        return json_text(outer);
    });
    c.def("__getstate__", {}, [](Args& a) { return dev_get_state(a[0]); },
          "The record's state for a copy or a pickle: a dict of its entries and members by name.");
    c.def(
        "__setstate__", {"state"},
        [](Args& a) {
            dev_set_state(a[0], a[1]);
            return py::none();
        },
        "Set each entry of a state that __getstate__ gave, by its name.");
    // The holder is declared on the builder before the class is finished, and attached to the
    // class that finish() returns.
    dev_state().declare(c);
    py::object cls = c.finish();
    dev_state().attach(cls);
}

}  // namespace tv::utility
