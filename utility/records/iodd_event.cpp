// IoddEvent: one event of a master or a device, as the host API hands it out.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

#include <stdexcept>
#include <string>

namespace tv::utility::records {

namespace {

struct Field {
    const char* name;
    int index;  // into the event tuple; -1 for a field of the record itself
    const char* attr;
};

// The properties in declaration order.
const Field kFields[] = {
    {"address", -1, "_address"}, {"port", -1, "_port"}, {"name", 0, nullptr},   {"description", -1, "_description"},
    {"code", 1, nullptr},        {"time", 6, nullptr},  {"type", 2, nullptr},   {"mode", 3, nullptr},
    {"source", 4, nullptr},      {"counter", 5, nullptr},
};

py::object element(py::handle self, int index) {
    py::object event = self.attr("_event");
    return steal_or_throw(PyObject_GetItem(event.ptr(), py::int_(index).ptr()));
}

py::object field(py::handle self, const char* name) {
    for (const Field& f : kFields)
        if (std::string(f.name) == name) return f.index < 0 ? self.attr(f.attr) : element(self, f.index);
    throw std::logic_error(name);
}

enum class Missing { Fail, NotComparable };

// Compares the named properties in order; false at the first pair that differs. An
// operand without one of them fails, or with `NotComparable` gives null.
py::object compare(py::handle self, py::handle other, std::initializer_list<const char*> names, Missing missing) {
    for (const char* name : names) {
        py::object mine = field(self, name);
        py::object theirs = missing == Missing::Fail ? py::object(other.attr(name)) : getattr_or_null(other, name);
        if (!theirs) return {};
        if (!truthy(steal_or_throw(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ)))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object equal_kind(py::handle self, py::handle other, Missing missing) {
    return compare(self, other, {"code", "source", "type", "mode"}, missing);
}

py::object equal_occurrence(py::handle self, py::handle other, Missing missing) {
    py::object r = equal_kind(self, other, missing);
    if (!r || !truthy(r)) return r;
    return compare(self, other, {"address", "port", "counter"}, missing);
}

py::object equal_exact(py::handle self, py::handle other) {
    py::object r = equal_occurrence(self, other, Missing::Fail);
    if (!truthy(r)) return r;
    return compare(self, other, {"name", "description"}, Missing::Fail);
}

py::object get_item(py::handle self, py::handle index) {
    int above = PyObject_RichCompareBool(index.ptr(), py::int_(6).ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above) throw py::index_error("Index out of range, only 0..6 allowed");
    py::object event = self.attr("_event");
    return steal_or_throw(PyObject_GetItem(event.ptr(), index.ptr()));
}

// Name, code, type, mode, source and counter, read one by one as iteration goes on.
py::object iterate(py::handle self) {
    py::object builtins = py::module_::import("builtins");
    py::object getter = self.attr("_event").attr("__getitem__");
    return builtins.attr("map")(getter, builtins.attr("range")(6));
}

py::object event_text(py::handle self) {
    py::dict event;
    for (const char* name :
         {"address", "port", "name", "description", "code", "type", "mode", "source", "counter", "time"})
        event[name] = field(self, name);
    py::dict outer;
    outer["Event"] = event;
    return json_text(outer);
}

}  // namespace

void bind_iodd_event(py::module_& m) {
    ClassBuilder c(m, "IoddEvent", {},
                   "One event received from a master or a device, as the host API delivers it; it can be read by "
                   "index and converted to a tuple.");
    c.def("__init__", {"address", "port", "event", "description"}, [](Args& a) {
        py::handle self = a[0];
        self.attr("_address") = a[1];
        self.attr("_port") = a[2];
        self.attr("_event") = a[3];
        self.attr("_description") = a[4];
        return py::none();
    });
    for (const Field& f : kFields) {
        const char* name = f.name;
        c.property(name, [name](Args& a) { return field(a[0], name); }, nullptr, std::string("Event ") + name + ".");
    }
    c.def("equalKind", {"event"}, [](Args& a) { return equal_kind(a[0], a[1], Missing::Fail); },
          "Events of equal kind (code, source, type and mode)?");
    c.def("equalExact", {"event"}, [](Args& a) { return equal_exact(a[0], a[1]); },
          "Events equal in every compared attribute, name and description included?");
    c.def_static("_getType", {}, [](Args&) { return global("IoddEvent"); }, "The class IoddEvent itself.");
    c.def("__eq__", {"event"}, [](Args& a) {
        py::object r = equal_occurrence(a[0], a[1], Missing::NotComparable);
        return r ? r : py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }, "The same occurrence of an event (kind, address, port and counter)?");
    c.def("__getitem__", {"index"}, [](Args& a) { return get_item(a[0], a[1]); },
          "Event content by index; deprecated, use the properties.");
    c.def("__iter__", {}, [](Args& a) { return iterate(a[0]); }, "Yields name, code, type, mode, source and counter.");
    c.def("__repr__", {}, [](Args& a) { return event_text(a[0]); }, "The record as JSON text.");
    c.finish();
}

}  // namespace tv::utility::records
