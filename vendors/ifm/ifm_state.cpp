#include "vendors/ifm/ifm_state.hpp"

namespace tv::ifm {

using family::HeldState;

namespace {

// Made when the classes are built, for the process's life.
HeldState* g_ifm_master_held = nullptr;
HeldState* g_ifm_usb_held = nullptr;
HeldState* g_ifm_ip_base_held = nullptr;
HeldState* g_ifm_usb_base_held = nullptr;

bool ifm_holds_class(const HeldState& s, PyTypeObject* t) {
    return s.type() && (t == s.type() || PyType_IsSubtype(t, s.type()));
}

}  // namespace

const HeldState& master_state() { return *g_ifm_master_held; }
const HeldState& usb_state() { return *g_ifm_usb_held; }
const HeldState& ip_base_state() { return *g_ifm_ip_base_held; }
const HeldState& usb_base_state() { return *g_ifm_usb_base_held; }

void declare_master_state(ClassBuilder& c) {
    g_ifm_master_held = new HeldState("_tvState", {"address", "baseDrv", "_commAddr", "_connected", "_portModes", "_dioModes",
                                          "_inspLevels"});
    g_ifm_master_held->declare(c);
}

void declare_usb_state(ClassBuilder& c) {
    g_ifm_usb_held = new HeldState("_tvUsbState", {"handle", "_timeout", "_recvRetries", "_threadLock", "_linkUnsettled",
                                          "_linkOwed", "_hasConnErr", "_lastEventCheckTime"});
    g_ifm_usb_held->declare(c);
}

void declare_ip_base_state(ClassBuilder& c) {
    g_ifm_ip_base_held = new HeldState("_tvState", {"_cid", "_lastEventCheckTime", "_masterThreadLocks", "_hasConnErr"});
    g_ifm_ip_base_held->declare(c);
}

void declare_usb_base_state(ClassBuilder& c) {
    g_ifm_usb_base_held = new HeldState("_tvState", {"_cid"});
    g_ifm_usb_base_held->declare(c);
}

void attach_master_state(py::handle cls) { g_ifm_master_held->attach(cls); }
void attach_usb_state(py::handle cls) { g_ifm_usb_held->attach(cls); }
void attach_ip_base_state(py::handle cls) { g_ifm_ip_base_held->attach(cls); }
void attach_usb_base_state(py::handle cls) { g_ifm_usb_base_held->attach(cls); }

Ref held_or_absent(const HeldState& s, py::handle obj, std::size_t slot) {
    if (PyObject* v = s.get(obj.ptr(), slot)) return Ref::borrow(v);
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t->tp_getattro == PyObject_GenericGetAttr && ifm_holds_class(s, t) && s.reads_held(t, slot)) return Ref();
    PyObject* v = PyObject_GetAttr(obj.ptr(), s.name(slot));
    if (v) return Ref::steal(v);
    PyErr_Clear();
    return Ref();
}

void hold(const HeldState& s, py::handle obj, std::size_t slot, PyObject* value, bool changed_only) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (ifm_holds_class(s, t) && s.writes_held(t, slot)) {
        if (changed_only && s.get(obj.ptr(), slot) == value) return;
        s.set(obj, slot, value);
        return;
    }
    if (PyObject_SetAttr(obj.ptr(), s.name(slot), value) < 0) throw py::error_already_set();
}

Ref base_client_id(py::handle base) {
    if (PyObject* v = g_ifm_ip_base_held->get(base.ptr(), kIpCid)) return Ref::borrow(v);
    if (PyObject* v = g_ifm_usb_base_held->get(base.ptr(), kUsbBaseCid)) return Ref::borrow(v);
    return Ref::steal(PyObject_GetAttr(base.ptr(), g_ifm_ip_base_held->name(kIpCid)));
}

}  // namespace tv::ifm
