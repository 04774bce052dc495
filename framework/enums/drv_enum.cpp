#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

namespace tv::framework {

py::object make_enum(py::module_& m, const char* name, py::object base, const char* doc, const Members& members,
                     const std::string& outer, const std::vector<Op>& ops) {
    ClassBuilder c(m, name, {std::move(base)}, doc);
    for (const auto& [member, value] : members) c.attr(member, py::int_(value));
    add_ops(c, ops, not_yet());
    return outer.empty() ? c.finish() : c.finish_nested(outer);
}

namespace {

PyObject* const de_key_upper = interned("upper");
PyObject* const de_key_members = interned("__members__");
PyObject* const de_key_name = interned("__name__");
PyObject* const de_key_from_str_impl = interned("_fromStr");

// Member by name in upper case; anything that fails is a ValueError naming the class. The look-ups
// run Python code (the enumeration's __members__ is a property): what this frame holds across them is
// a Ref.
py::object from_str(py::handle cls, py::handle name) {
    PyObject* upper = PyObject_CallMethodNoArgs(name.ptr(), de_key_upper);
    if (upper) {
        Ref u = Ref::steal(upper);
        PyObject* members = PyObject_GetAttr(cls.ptr(), de_key_members);
        if (members) {
            Ref m = Ref::steal(members);
            if (PyObject* found = PyObject_GetItem(m.get(), u.get())) return Ref::steal(found).object();
        }
    }
    PyErr_Clear();
    Ref cls_name = get_attr(cls, de_key_name);
    Ref shown = Ref::steal(PyObject_Str(name.ptr()));
    std::string msg = str_of(cls_name) + " '" + str_of(shown) + "' not defined";
    throw Error("ValueError", msg);
}

bool is_member(py::handle self, const char* name) { return str_of(self.attr("name")) == name; }

}  // namespace

void bind_enum_bases(py::module_& m) {
    py::object enum_ = m.attr("Enum");
    py::object int_enum = m.attr("IntEnum");

    make_enum(m, "SubAccMode", enum_,
              "Sub index access mode.\n\n"
              "NONE: No sub index access\n"
              "DIRECT: Direct sub index access\n"
              "INDIRECT_RECORD: Indirect (emulated) record sub index access\n"
              "INDIRECT_ARRAY: Indirect (emulated) array sub index access",
              {{"NONE", 0}, {"DIRECT", 1}, {"INDIRECT_RECORD", 2}, {"INDIRECT_ARRAY", 3}}, "");

    {
        ClassBuilder c(m, "MultiDataFunc", {}, "Multi data function");
        const long PROCESS_DATA = 16, READ = 4, WRITE = 8, DIGITAL_IO = 32;
        const std::pair<const char*, long> codes[] = {
            {"MASTER", 0}, {"DEVICE", 1}, {"RAW", 2}, {"READ", READ}, {"WRITE", WRITE},
            {"PROCESS_DATA", PROCESS_DATA}, {"READ_PROCESS_DATA", PROCESS_DATA + READ},
            {"WRITE_PROCESS_DATA", PROCESS_DATA + WRITE}, {"DIGITAL_IO", DIGITAL_IO},
            {"READ_DIGITAL_INPUT", DIGITAL_IO + READ}, {"WRITE_DIGITAL_OUTPUT", DIGITAL_IO + WRITE}, {"RW_MASK", 252}};
        for (const auto& [n, v] : codes) c.attr(n, py::int_(v));
        c.finish();
    }

    {
        ClassBuilder c(m, "DrvEnum", {int_enum}, "Base driver enum class");
        c.def("__str__", {}, [](Args& a) -> py::object { return a[0].attr("name"); });
        c.def_class("fromStr", {"name"},
                    [](Args& a) -> py::object { return call_method(a[0], de_key_from_str_impl, a[1]).object(); });
        c.def_class("_fromStr", {"name"}, [](Args& a) -> py::object { return from_str(a[0], a[1]); });
        c.finish();
    }
    {
        ClassBuilder c(m, "DrvStrEnum", {enum_}, "Base driver str enum class");
        c.def("__str__", {}, [](Args& a) -> py::object { return a[0].attr("value"); });
        c.finish();
    }
    {
        ClassBuilder c(m, "PlotBackendEnum", {m.attr("DrvStrEnum")});
        c.attr("AUTO", py::str("auto"));
        c.attr("TK", py::str("Tk"));
        c.attr("PySide6", py::str("PySide6"));
        c.attr("QT6", py::str("Qt6"));
        auto test = [](const char* member) {
            return [member](Args& a) -> py::object { return py::bool_(is_member(a[0], member)); };
        };
        c.def("isAuto", {}, test("AUTO"));
        c.def("isTk", {}, test("TK"));
        c.def("isQt6", {}, test("QT6"));
        c.def("isPySide6", {}, test("PySide6"));
        c.def("isQt", {}, [](Args& a) -> py::object {
            return py::bool_(a[0].attr("isPySide6")().cast<bool>() || a[0].attr("isQt6")().cast<bool>());
        });
        c.finish();
    }
}

}  // namespace tv::framework
