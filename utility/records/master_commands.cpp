// MasterCommands: base of every master's command set.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

// The public members of the object, its class and its bases, fixed once.
py::object command_names(py::handle self) {
    py::object names = steal_or_throw(PyObject_Dir(self.ptr()));
    py::list commands;
    for (py::handle n : names) {
        if (!PyUnicode_Check(n.ptr())) continue;
        PyObject* name = n.ptr();
        if (PyUnicode_GetLength(name) > 0 && PyUnicode_ReadChar(name, 0) == '_') continue;
        if (PyUnicode_CompareWithASCIIString(name, "has") == 0 ||
            PyUnicode_CompareWithASCIIString(name, "getNames") == 0)
            continue;
        commands.append(n);
    }
    commands.attr("sort")();
    return steal_or_throw(PySequence_Tuple(commands.ptr()));
}

}  // namespace

void bind_master_commands(py::module_& m) {
    ClassBuilder c(m, "MasterCommands", {},
                   "Base of the command set of every master; getNames lists the available command names and has "
                   "tells whether a command is available.");
    c.def("__init__", {arg("master") = py::none()}, [](Args& a) {
        a[0].attr("_master") = a[1];
        a[0].attr("_commands") = command_names(a[0]);
        return py::none();
    });
    c.def("has", {"cmd"}, [](Args& a) {
        return py::bool_(contains(a[0].attr("_commands"), a[1]));
    }, "Command cmd available?");
    c.def("getNames", {}, [](Args& a) { return a[0].attr("_commands"); }, "The tuple of the command names.");
    c.def("__repr__", {}, [](Args& a) {
        py::object master = a[0].attr("_master");
        if (master.is_none()) return py::str("<master commands>");
        return py::str("<{} master commands>").format(master.attr("driverName")());
    }, "The text form of the command set.");
    c.finish();
}

}  // namespace tv::utility::records
