#include "framework/core/base_driver.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

// A copy of a list, or a list of the one value: the loops below run callers' code that may change the original.
py::list list_or_one(py::handle value) {
    if (PyList_Check(value.ptr())) return snapshot(value);
    py::list one;
    one.append(value);
    return one;
}

// A store and a section are mappings; as `dict.update` does, one without `keys` is none. A list or a text
// would otherwise answer `in` and pass for an empty store.
void require_mapping(py::handle obj) {
    if (PyDict_Check(obj.ptr())) return;
    int has = PyObject_HasAttrString(obj.ptr(), "keys");
    if (!has)
        throw Error("TypeError", std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object is not a mapping");
}

// A stored section by its exact key, without the store's own name resolution.
void merge_section(py::dict& result, py::handle store, py::handle key) {
    if (!contains(store, key)) return;
    py::object section = store[key];
    require_mapping(section);
    result.attr("update")(section);
}

}  // namespace

py::object name_of_driver(py::handle drv) {
    if (PyUnicode_Check(drv.ptr())) return py::reinterpret_borrow<py::object>(drv);
    return drv.attr("driverName")();
}

py::object driver_options(py::handle optionslist, py::handle drvs) {
    py::dict result;
    py::list drivers = list_or_one(drvs);
    py::str general("general");
    for (py::handle store : list_or_one(optionslist)) {
        if (store.is_none() || !is_true(store)) continue;
        require_mapping(store);
        for (py::handle drv : drivers) {
            py::object name = name_of_driver(drv);
            merge_section(result, store, general);
            merge_section(result, store, name);
            merge_section(result, store, name.attr("lower")());
        }
    }
    return result;
}

Impl get_options() {
    return [](Args& a) -> py::object {
        py::list names;
        names.append(a[0].attr("driverName")());
        return driver_options(a[1], names);
    };
}

Impl get_driver_options() {
    return [](Args& a) -> py::object { return driver_options(a[0], a[1]); };
}

Impl update_driver_options() {
    return [](Args& a) -> py::object {
        py::handle store = a[0];
        py::object name = name_of_driver(a[1]);
        py::object lower = name.attr("lower")();
        py::object section;
        if (contains(store, name)) {
            section = store[name];
        } else if (contains(store, lower)) {
            section = store[lower];
        } else {
            store[name] = py::dict();
            section = store[name];
        }
        section.attr("update")(a[2]);
        return py::none();
    };
}

Impl options_copy() {
    return [](Args& a) -> py::object {
        if (a[0].is_none()) return py::dict(a.kwargs());
        py::object copy = a[0].attr("copy")();
        copy.attr("update")(a.kwargs());
        return copy;
    };
}

Impl get_set_value() {
    return [](Args& a) -> py::object {
        py::handle values = a[0], value = a[1];
        py::object items = values.attr("items")();
        if (value.equal(py::str("?")) && PyUnicode_Check(value.ptr())) {
            std::string listing;
            bool first = true;
            for (py::handle item : items) {
                if (!first) listing += "\n";
                first = false;
                listing += str_of(py::str(item[py::int_(0)])) + ": " +
                           str_of(py::str(item[py::int_(1)]));
            }
            if (is_true(a[2])) return py::str(listing);
            py::print(listing);
            return py::none();
        }
        if (PyUnicode_Check(value.ptr())) {
            py::object wanted = value.attr("lower")();
            py::object remembered;
            for (py::handle item : items) {
                py::object text = item[py::int_(1)].attr("lower")();
                if (wanted.equal(text)) return item[py::int_(0)];
                if (contains(text, wanted)) {
                    if (remembered)
                        throw Error("DriverException", "Value not unique: '" + str_of(value) + "'");
                    remembered = item[py::int_(0)];
                }
            }
            if (remembered) return remembered;
        } else {
            for (py::handle key : values)
                if (value.equal(key)) return py::reinterpret_borrow<py::object>(value);
        }
        throw Error("ValueError", "Value not found: '" + str_of(py::str(value)) + "'");
    };
}

}  // namespace tv::framework
