// IoddEvent: one event of a master or a device, as the host API hands it out.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

#include <string>

namespace tv::utility::records {

namespace {

struct Field {
    const char* name;
    int index;         // into the event tuple; -1 for a field of the record itself
    const char* attr;  // the record's own attribute, for index -1
    PyObject* key = nullptr;     // the property name, interned
    PyObject* source = nullptr;  // `_event` or `attr`, interned
};

enum FieldId { Address, Port, Name, Description, Code, Time, Type, Mode, Source, Counter, FieldCount };

// The properties in declaration order; each read is one interned look-up (and one index).
const Field* event_fields() {
    static const Field* fields = [] {
        static Field table[FieldCount] = {
            {"address", -1, "_address"}, {"port", -1, "_port"}, {"name", 0, "_event"},
            {"description", -1, "_description"}, {"code", 1, "_event"}, {"time", 6, "_event"},
            {"type", 2, "_event"}, {"mode", 3, "_event"}, {"source", 4, "_event"}, {"counter", 5, "_event"},
        };
        for (Field& f : table) {
            f.key = interned(f.name);
            f.source = interned(f.attr);
            if (!f.key || !f.source) throw py::error_already_set();
        }
        return table;
    }();
    return fields;
}

PyObject* event_key() { return event_fields()[Code].source; }

py::object field(py::handle self, FieldId id) {
    const Field& f = event_fields()[id];
    py::object value = getattr(self, f.source);
    return f.index < 0 ? value : item(value, f.index);
}

enum class Missing { Fail, NotComparable };

// Compares the given properties in order; false at the first pair that differs. An
// operand without one of them fails, or with `NotComparable` gives null.
py::object compare(py::handle self, py::handle other, std::initializer_list<FieldId> ids, Missing missing) {
    for (FieldId id : ids) {
        py::object mine = field(self, id);
        PyObject* key = event_fields()[id].key;
        py::object theirs = missing == Missing::Fail ? getattr(other, key) : getattr_or_null(other, key);
        if (!theirs) return {};
        if (!is_true(steal_or_throw(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ)))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object equal_kind(py::handle self, py::handle other, Missing missing) {
    return compare(self, other, {Code, Source, Type, Mode}, missing);
}

py::object equal_occurrence(py::handle self, py::handle other, Missing missing) {
    py::object r = equal_kind(self, other, missing);
    if (!r || !is_true(r)) return r;
    return compare(self, other, {Address, Port, Counter}, missing);
}

py::object equal_exact(py::handle self, py::handle other) {
    py::object r = equal_occurrence(self, other, Missing::Fail);
    if (!is_true(r)) return r;
    return compare(self, other, {Name, Description}, Missing::Fail);
}

py::object get_item(py::handle self, py::handle index) {
    static PyObject* const last = PyLong_FromLong(6);
    int above = PyObject_RichCompareBool(index.ptr(), last, Py_GT);
    if (above < 0) throw py::error_already_set();
    if (above) throw py::index_error("Index out of range, only 0..6 allowed");
    py::object event = getattr(self, event_key());
    return steal_or_throw(PyObject_GetItem(event.ptr(), index.ptr()));
}

// Name, code, type, mode, source and counter, read one by one as iteration goes on, from a generator: the C API
// makes none, so it is the one of `KeysView.__iter__`, whose body is `yield from` its mapping.
py::object iterate(py::handle self) {
    py::object builtins = py::module_::import("builtins");
    py::object getter = getattr(self, event_key()).attr("__getitem__");
    py::object items = builtins.attr("map")(getter, builtins.attr("range")(6));
    py::object view = py::module_::import("collections.abc").attr("KeysView")(items);
    return steal_or_throw(PyObject_GetIter(view.ptr()));
}

py::object event_text(py::handle self) {
    py::dict event;
    for (FieldId id : {Address, Port, Name, Description, Code, Type, Mode, Source, Counter, Time})
        event[event_fields()[id].key] = field(self, id);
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
        const Field* f = event_fields();
        setattr(a[0], f[Address].source, a[1]);
        setattr(a[0], f[Port].source, a[2]);
        setattr(a[0], event_key(), a[3]);
        setattr(a[0], f[Description].source, a[4]);
        return py::none();
    });
    for (int i = 0; i < FieldCount; ++i) {
        const Field& f = event_fields()[i];
        Impl read = f.index < 0 ? attribute_getter(f.attr) : item_getter(f.attr, f.index);
        c.property(f.name, std::move(read), nullptr, std::string("Event ") + f.name + ".");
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
