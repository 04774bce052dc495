// The port modes of Iq2MasterDriver: the framework's Mode members and the port-state codes of the status byte.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/module/util.hpp"

namespace tv::iq2::master_ops {

Ref mode_enum() {
    Ref cls = framework_class("IoddMasterDriver");
    return get_attr(cls, IQ2_NAME("Mode"));
}

// The Mode member of a port-state code; the code itself for 6 and 7.
Ref mode_of_state(unsigned state) {
    static const char* names[] = {"INACTIVE", "SIO_OUTPUT", "SIO_INPUT", "OPERATE", "PREOPERATE", "OPERATE"};
    if (state > 5) return int_ref(state);
    Ref modes = mode_enum();
    return get_attr(modes, N(names[state]));
}

// The code written for a Mode member; -1 when it has none.
int state_of_mode(py::handle mode) {
    static const std::pair<const char*, int> codes[] = {
        {"INACTIVE", 0}, {"SIO_OUTPUT", 1}, {"SIO_INPUT", 2}, {"PREOPERATE", 4}, {"OPERATE", 5}};
    Ref modes = mode_enum();
    for (const auto& [name, code] : codes) {
        Ref m = get_attr(modes, N(name));
        if (m.is(mode)) return code;
    }
    return -1;
}

std::string name_of(py::handle v) {
    PyObject* n = PyObject_GetAttr(v.ptr(), IQ2_NAME("name"));
    if (!n) {
        PyErr_Clear();
        return loose_text(v);
    }
    Ref held = Ref::steal(n);
    return loose_text(held);
}

// getPortMode(self, port, noLock=False)
Ref port_mode(py::handle self, py::handle port, bool no_lock) {
    Ref stat = stat_of(self, port);
    return mode_of_state(status_byte(self, stat, no_lock) & 0x07);
}

bool activated(py::handle mode) {
    PyObject* f = PyObject_GetAttr(mode.ptr(), IQ2_NAME("activated"));
    if (!f) {
        PyErr_Clear();
        return false;
    }
    Ref fn = Ref::steal(f);
    Ref r = call(fn.handle());
    return is_true(r);
}

}  // namespace tv::iq2::master_ops
