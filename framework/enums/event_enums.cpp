#include "framework/enums/enums.hpp"

#include "common/family/convert.hpp"
#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

// Filled on first use without a C++ guard: looking the members up runs Python code, which may give
// the GIL to another thread that wants them too. A second filling is harmless.
py::object event_member(PyObject* (&slots)[4], const char* enum_name, int value, bool zero_is_int) {
    if (value < 0 || value > 3) throw Error("ValueError", "event enumeration value out of range");
    if (zero_is_int && value == 0) return py::int_(0);
    if (!slots[value]) {
        // The enumeration's call is Python code: held as Refs across it.
        Ref kavrel = Ref::from(fw_class("Kavrel"));
        Ref cls = Ref::steal(PyObject_GetAttrString(kavrel.get(), enum_name));
        Ref v = Ref::steal(PyLong_FromLong(value));
        slots[value] = leak(call(cls, v).object());
    }
    return py::reinterpret_borrow<py::object>(slots[value]);
}

PyObject* const ee_key_from_str_impl = interned("_fromStr");

// `value == text`; the comparison may be Python code, so the text is held as a Ref.
bool ee_is_text(py::handle value, const char* text) {
    Ref t = Ref::steal(PyUnicode_FromString(text));
    return compare(value, t, Py_EQ);
}

PyObject* modes[4] = {};
PyObject* types[4] = {};
PyObject* sources[4] = {};

}  // namespace

py::object event_mode_of(int value) { return event_member(modes, "EventMode", value, true); }
py::object event_type_of(int value) { return event_member(types, "EventType", value, true); }
py::object event_source_of(int value) { return event_member(sources, "EventSource", value, false); }

void add_event_enums(ClassBuilder& outer, py::module_& m) {
    const std::string o = outer.name();
    py::object drv_enum = m.attr("DrvEnum");

    outer.attr("EventInstance", make_enum(m, "EventInstance", drv_enum, "Event instance",
                                          {{"UNKNOWN", 0}, {"PL", 1}, {"DL", 2}, {"AL", 3}, {"APPLICATION", 4}}, o));
    outer.attr("EventType",
               make_enum(m, "EventType", drv_enum, "Event type (severity)",
                         {{"DEBUG", -1}, {"INFO", 0}, {"NOTIFICATION", 1}, {"WARNING", 2}, {"ERROR", 3},
                          {"CRITICAL", 4}, {"ALERT", 5}, {"EMERGENCY", 6}},
                         o,
                         {{"fromStr", {"name"}, OpKind::Class, [](Args& a) -> py::object {
                               if (ee_is_text(a[1], "NOTICE")) return a[0].attr("NOTIFICATION");
                               return call_method(a[0], ee_key_from_str_impl, a[1]).object();
                           }}}));
    outer.attr("EventMode",
               make_enum(m, "EventMode", drv_enum, "Event mode.",
                         {{"SINGLE_SHOT", 1}, {"DISAPPEARED", 2}, {"APPEARED", 3}}, o,
                         {{"fromStr", {"name"}, OpKind::Class, [](Args& a) -> py::object {
                               static const std::pair<const char*, const char*> aliases[] = {
                                   {"SINGLESHOT", "SINGLE_SHOT"}, {"APPEARS", "APPEARED"},
                                   {"DISAPPEARS", "DISAPPEARED"}};
                               for (const auto& [alias, member] : aliases)
                                   if (ee_is_text(a[1], alias)) return a[0].attr(member);
                               return call_method(a[0], ee_key_from_str_impl, a[1]).object();
                           }}}));
    // fromSimple is static: it reaches its class through this holder once the class exists.
    auto source_cls = std::make_shared<PyObject*>(nullptr);
    py::object source = make_enum(
        m, "EventSource", drv_enum, "Event source.", {{"DEVICE", 0}, {"PORT", 1}, {"MASTER", 2}, {"GATEWAY", 3}}, o,
        {{"fromSimple", {"value"}, OpKind::Static,
          [source_cls](Args& a) -> py::object {
              Ref value = family::int_ref(is_true(a[0]) ? 2 : 0);
              return std::move(call(py::handle(*source_cls), value)).object();
          },
          "Get simple source (device or master)"},
         {"isMaster", {}, OpKind::Method,
          [](Args& a) -> py::object { return py::bool_(family::int_of(a[0], "self") > 0); }},
         {"hasPort", {}, OpKind::Method,
          [](Args& a) -> py::object { return py::bool_(family::int_of(a[0], "self") <= 1); }}});
    *source_cls = source.inc_ref().ptr();
    outer.attr("EventSource", source);
}

}  // namespace tv::framework
