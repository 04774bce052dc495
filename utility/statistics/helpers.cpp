/*
 * Works out the keys under which statistics are stored, and reads, merges and clears the
 * statistics themselves. The two selectors turn a driver with an optional port and address into a
 * tuple key, with a fixed key for the simulator. init_base_statistics records a group's member
 * names in `_statNames`, which value_names later hands out when the caller names none.
 */
#include "utility/statistics/helpers.hpp"

#include "common/errors.hpp"
#include "common/family/call.hpp"

namespace tv::utility {

py::object stat_report(py::handle stat) {
    if (stat.is_none()) return py::none();
    return stat.attr("getStat")();
}

py::object merge_report(py::handle stats) {
    if (stats.is_none() || !is_true(stats)) return py::none();
    py::list values(stats.attr("values")());
    return halvix_attr("StatMerge")(values).attr("getStat")();
}

// Goes down through nested maps until it meets something that is not a dict, and clears that.
void clear_stat(py::handle astat) {
    if (PyDict_Check(astat.ptr())) {
        // A map that holds itself ends in RecursionError.
        RecursionGuard guard(" in _clearStat");
        // A snapshot, so a statistic registered meanwhile cannot upset the walk.
        py::list values = snapshot(astat.attr("values")());
        for (py::handle v : values) clear_stat(v);
        return;
    }
    astat.attr("clear")();
}

// Finds the member as a plain attribute, so the name is not checked against `_statNames`.
py::object get_statistic(py::handle self, py::handle name) {
    if (py::object member = getattr_or_null(self, name.ptr())) return member;
    throw Error("KeyError", "Statistic not found: " + str_of(py::str(name)));
}

namespace {

bool is_sim(const py::object& drvname) {
    static PyObject* const sim = interned("Sim");
    return drvname.equal(py::handle(sim));
}

py::object driver_name(py::handle drv) {
    static family::KnownCall site("driverName");
    return site.call(drv).object();
}

py::object base_driver_name(py::handle drv) {
    static PyObject* const base = interned("baseDrv");
    Ref b = get_attr(drv, base);
    return driver_name(b);
}

}  // namespace

// Which driver gives the name depends on addr: with an address it is the driver itself, without
// one it is its `baseDrv`. None and an empty text both count as no address.
py::tuple master_selector(py::handle drv, py::handle addr) {
    py::object drvname = driver_name(drv);
    if (is_sim(drvname)) return py::make_tuple(drvname, "sim");
    if (is_true(addr)) return py::make_tuple(drvname, addr);
    py::object name = base_driver_name(drv);
    return py::make_tuple(name, drv.attr("address"));
}

// The cases are tried in order: simulator, no port but a master, no address, and everything given.
// Only the last uses the driver's own name with the caller's values; the two before it take the
// name of `baseDrv`.
py::tuple device_selector(py::handle drv, py::handle port, py::handle address) {
    static PyObject* const k_sim = interned("sim");
    static PyObject* const k_master = interned("master");
    static PyObject* const k_address = interned("address");
    static PyObject* const k_port = interned("port");
    // Tuples packed directly: the read paths ask for a device's record on every call.
    auto pack = [](PyObject* a, PyObject* b, PyObject* c) {
        PyObject* t = PyTuple_Pack(3, a, b, c);
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::tuple>(t);
    };
    py::object drvname = driver_name(drv);
    // Port and address are ignored here, so every simulator shares the key ("Sim", "sim", 0).
    if (is_sim(drvname)) {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        return pack(drvname.ptr(), k_sim, zero.get());
    }
    if (port.is_none()) {
        // As hasattr: any failure of the look-up counts as no master.
        PyObject* m = PyObject_GetAttr(drv.ptr(), k_master);
        // The exception has to be cleared, or it would still be pending during the Python calls
        // that follow.
        if (!m) PyErr_Clear();
        if (m) {
            Ref master = Ref::steal(m);
            py::object name = base_driver_name(drv);
            // The address is the master's and the port the driver's own; an address passed by the
            // caller is not used in this case.
            Ref addr = get_attr(master, k_address);
            Ref own_port = get_attr(drv, k_port);
            return pack(name.ptr(), addr.get(), own_port.get());
        }
    }
    // The port may still be None here, when the driver has no master, and it then goes into the
    // key as None.
    if (address.is_none()) {
        py::object name = base_driver_name(drv);
        Ref addr = get_attr(drv, k_address);
        return pack(name.ptr(), addr.get(), port.ptr());
    }
    return pack(drvname.ptr(), address.ptr(), port.ptr());
}

py::object value_names(py::handle self, py::handle values) {
    if (!is_true(values)) return self.attr("_statNames");
    // A lone text is wrapped in a list, since a loop over it would yield its characters.
    if (PyUnicode_Check(values.ptr())) {
        py::list one;
        one.append(values);
        return one;
    }
    return py::reinterpret_borrow<py::object>(values);
}

void init_base_statistics(py::handle self) {
    py::object stat_cls = halvix_attr("Stat");
    py::list names;
    // dir() also lists what the class defines, methods included, so the type test below is what
    // picks out the statistics.
    py::list all = py::reinterpret_steal<py::list>(PyObject_Dir(self.ptr()));
    if (!all) throw py::error_already_set();
    for (py::handle name : all) {
        if (str_of(name).starts_with("_")) continue;
        py::object value = self.attr(name);
        // Any dict counts as a map of statistics, whatever it holds.
        if (PyDict_Check(value.ptr()) || py::isinstance(value, stat_cls)) names.append(name);
    }
    // The list is a picture of this moment: a statistic added afterwards is missing until this
    // runs again.
    self.attr("_statNames") = names;
}

}  // namespace tv::utility
