// _IoddVarAccess and _IoddSysAccess: a device's variables and system commands as attributes.
#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

PyObject* host_name() {
    static PyObject* name = tv::interned("_ioc");
    return name;
}

// Kept past the class's own assignment, which writes a device variable or refuses.
py::object init_accessor(Args& a) {
    if (PyObject_GenericSetAttr(a[0].ptr(), host_name(), a[1].ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// `__getattr__` is asked for the host object only when the instance has none (made without `__init__`):
// an AttributeError, not a look-up of the host through `__getattr__` again.
void check_not_host(py::handle self, py::handle name) {
    if (!PyUnicode_Check(name.ptr()) || PyUnicode_Compare(name.ptr(), host_name()) != 0) return;
    throw tv::Error("AttributeError", std::string("'") + Py_TYPE(self.ptr())->tp_name +
                                          "' object has no attribute '_ioc': it has no host object");
}

// Python's "%" formatting, with its errors for values the format does not take.
py::object percent_format(const char* format, const py::tuple& values) {
    return steal_or_throw(PyUnicode_Format(py::str(format).ptr(), values.ptr()));
}

py::object ioc_of(py::handle self) { return self.attr("_ioc"); }

py::object write_variable(Args& a) {
    py::object ioc = ioc_of(a[0]);
    py::object status = ioc.attr("write")(a[1], a[2]);
    if (status.equal(py::int_(0))) return py::none();
    py::object text = ioc.attr("getError")(status);
    py::object message = percent_format("Error 0x%04X: %s", py::make_tuple(status, text));
    throw tv::Error("VarneloException", str_of(message));
}

py::object system_command_names(Args& a) {
    py::object names = ioc_of(a[0]).attr("getValueNames")(2, py::arg("sort") = true);
    py::list out;
    for (py::handle n : names) out.append(convert_matlab_field_name(n, false, false));
    return out;
}

// A callable that runs the command on every call; looking it up runs nothing.
py::object system_command(Args& a) {
    check_not_host(a[0], a[1]);
    py::object ioc = ioc_of(a[0]);
    py::object name = py::reinterpret_borrow<py::object>(a[1]);
    py::object value = ioc.attr("getValue")(2, name);
    py::object full = ioc.attr("getValue")(2, value);
    py::object doc = percent_format("System command %d (0x%X) : %s", py::make_tuple(value, value, full));
    FunctionSpec spec;
    spec.name = "sysCmd";
    spec.qualname = "_IoddSysAccess.sysCmd";
    spec.module = "tarnvik.base.Halvix";
    spec.doc = str_of(doc);
    spec.kind = FuncKind::Function;
    spec.closure = {ioc, name};
    return make_function(std::move(spec), [](Args& c) { return c.closure(0).attr("sysCmd")(c.closure(1)); });
}

}  // namespace

void bind_iodd_accessors(py::module_& m) {
    {
        ClassBuilder c(m, "_IoddVarAccess", {},
                       "Variable accessor: the device variables of the host API object as attributes.");
        c.def("__init__", {"varnelo"}, init_accessor, "Keeps the host API object.");
        c.def("__dir__", {}, [](Args& a) {
            return ioc_of(a[0]).attr("getVariableNames")(py::arg("sort") = true, py::arg("matlabNaming") = true);
        }, "The variable names offered as attributes.");
        c.def("__getattr__", {"name"}, [](Args& a) {
            check_not_host(a[0], a[1]);
            return ioc_of(a[0]).attr("read")(a[1]);
        }, "Reads the variable name.");
        c.def("__setattr__", {"name", "value"}, write_variable, "Writes the variable name.");
        c.finish();
    }
    {
        py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        ClassBuilder c(m, "_IoddSysAccess", {object_type},
                       "System-command accessor: the system commands of the host API object as attributes.");
        c.def("__init__", {"varnelo"}, init_accessor, "Keeps the host API object.");
        c.def("__dir__", {}, system_command_names, "The system command names offered as attributes.");
        c.def("__getattr__", {"name"}, system_command,
              "A function, made anew on each lookup, that runs the system command name.");
        c.def("__setattr__", {"name", "value"}, [](Args&) -> py::object {
            throw tv::Error("VarneloException", "Set attribute for system command accessor not allowed");
        }, "Refuses every attribute assignment.");
        c.finish();
    }
}

}  // namespace tv::utility::records
