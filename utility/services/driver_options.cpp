#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

namespace {

struct OptionKeys {
    PyObject* names = interned("_driverNames");
    PyObject* lower = interned("_lowerNames");
    PyObject* def = interned("_default");
};

const OptionKeys& option_keys() {
    static const OptionKeys* k = new OptionKeys();
    return *k;
}

void check_options(py::handle options) {
    if (!PyDict_Check(options.ptr())) throw Error("TypeError", "Invalid type. Driver options have to be dictionaries");
}

py::object get_name(py::handle self, py::handle name) {
    py::object names = getattr(self, option_keys().names);
    py::object lowers = getattr(self, option_keys().lower);
    py::object form = name.attr("lower")();
    if (!contains(lowers, form)) {
        form = form.attr("replace")("_", "-");
        if (!contains(lowers, form)) {
            py::object msg = py::str("Invalid driver options name: '") + py::reinterpret_borrow<py::object>(name) +
                             py::str("'. Valid names are: ") + py::str(names);
            // Raised as Python text: a name that is no valid UTF-8 must still give the ValueError.
            tv::raise(py::reinterpret_borrow<py::object>(PyExc_ValueError)(msg));
        }
    }
    return names[lowers.attr("index")(form)];
}

py::object resolve(py::handle self, py::handle key) {
    if (contains(getattr(self, option_keys().names), key)) return py::reinterpret_borrow<py::object>(key);
    return get_name(self, key);
}

void set_item(py::handle self, py::handle key, py::handle value) {
    py::object name = resolve(self, key);
    check_options(value);
    if (PyDict_SetItem(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void set_options(py::handle self, py::handle value) {
    check_options(value);
    // One copy of the pairs: a name's own methods may run Python code that changes the dict.
    py::list items = dict_items(as_dict(value, "driver options"));
    auto part = [&](size_t i, Py_ssize_t k) { return py::handle(PyTuple_GET_ITEM(items[i].ptr(), k)); };
    py::list names;
    for (size_t i = 0; i < items.size(); ++i) names.append(get_name(self, part(i, 0)));
    for (size_t i = 0; i < items.size(); ++i) check_options(part(i, 1));
    PyDict_Clear(self.ptr());
    // Through the indexed write, so a subclass's __setitem__ sees every section.
    for (size_t i = 0; i < names.size(); ++i)
        if (PyObject_SetItem(self.ptr(), names[i].ptr(), part(i, 1).ptr()) < 0) throw py::error_already_set();
}

py::object deep_copy(py::handle self) {
    static PyObject* deepcopy = leak(py::module_::import("copy").attr("deepcopy"));
    return py::handle{deepcopy}(self);
}

}  // namespace

void bind_driver_options(py::module_& m) {
    ClassBuilder c(m, "DriverOptions", {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))},
                   "Driver options: a dictionary of driver names holding dictionaries of options, with the name "
                   "\"general\" for options of every driver. Driver names are case-insensitive and accept '_' "
                   "for '-'. Use copy() for a backup copy.");
    c.def("__init__", {"driverList", varargs()}, [](Args& a) {
        py::list names;
        names.append(py::str("general"));
        for (auto cls : a[1]) names.append(cls.attr("driverName")());
        py::tuple names_t = py::tuple(names);
        py::list lower;
        for (auto n : names_t) lower.append(n.attr("lower")());
        setattr(a[0], option_keys().names, names_t);
        setattr(a[0], option_keys().lower, py::tuple(lower));
        // More than one further argument is refused by _setOptions' own signature.
        if (a.nvarargs() > 0) a[0].attr("_setOptions")(*a.varargs());
        setattr(a[0], option_keys().def, a[0].attr("copy")());
        return py::none();
    }, "Make the options of the drivers of driverList: a section per driver name, made on first use.\n\n"
       "Arguments:\n    driverList: device driver classes (_Kavrel.TmgIp, ...); their driverName() names the sections.\n"
       "    *args: at most one dictionary of sections to start with.\n\n"
       "Returns:\n    None. options[\"tmg_ip\"][\"activatePorts\"] = \"off\" fills the section \"TMG-IP\".\n\n"
       "Raises:\n    ValueError for a name that is neither a driver's nor \"general\"; TypeError for more arguments.");
    c.def(
        "copy", {}, [](Args& a) { return deep_copy(a[0]); },
        "Copy driver options\n\nReturns a copy of the driver options as a dictionary of dictionaries.");
    c.def(
        "reset", {},
        [](Args& a) {
            a[0].attr("_setOptions")(deep_copy(getattr(a[0], option_keys().def)));
            return py::none();
        },
        "Reset driver options\n\nThe host API's update of driver options must be run to bring the options into "
        "the active drivers.");
    c.def(
        "getValidNames", {}, [](Args& a) { return getattr(a[0], option_keys().names); }, "Get valid names for driver options");
    c.def_static("_checkOptions", {"options"}, [](Args& a) {
        check_options(a[0]);
        return py::none();
    });
    c.def("_setOptions", {"value"}, [](Args& a) {
        set_options(a[0], a[1]);
        return py::none();
    });
    c.def("_getName", {"name"}, [](Args& a) { return get_name(a[0], a[1]); });
    c.def("__getitem__", {"key"}, [](Args& a) {
        py::object name = resolve(a[0], a[1]);
        PyObject* section = PyDict_GetItemWithError(a[0].ptr(), name.ptr());
        if (!section) {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyObject_SetItem(a[0].ptr(), name.ptr(), py::dict().ptr()) < 0) throw py::error_already_set();
            section = PyDict_GetItemWithError(a[0].ptr(), name.ptr());
            if (!section) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name.ptr());
                throw py::error_already_set();
            }
        }
        return py::reinterpret_borrow<py::object>(section);
    });
    c.def("__setitem__", {"key", "value"}, [](Args& a) {
        set_item(a[0], a[1], a[2]);
        return py::none();
    });
    c.finish();
}

}  // namespace tv::utility
