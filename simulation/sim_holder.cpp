#include "simulation/sim_holder.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "simulation/device/sim_core.hpp"
#include "simulation/sim_ref.hpp"

#include <string>

namespace tv::sim {

namespace holder_detail {
HolderClass g_classes[kHolderKinds];
}  // namespace holder_detail

namespace {

using holder_detail::HolderClass;
using holder_detail::g_classes;
// The registered class of `t` (itself or a base), or null.
HolderClass* holder_class(PyTypeObject* t) {
    for (HolderClass& c : g_classes)
        if (c.state && t == c.state->type()) return &c;
    for (HolderClass& c : g_classes)
        if (c.state && c.state->type() && PyType_IsSubtype(t, c.state->type())) return &c;
    return nullptr;
}

StateHolder* holder_in(PyObject* obj, const HolderClass* c) { return c->state->holder(obj); }

}  // namespace

StateHolder* holder_of(PyObject* obj) {
    const HolderClass* c = holder_class(Py_TYPE(obj));
    return c ? holder_in(obj, c) : nullptr;
}

void register_holder_class(py::handle cls, HolderKind k) {
    if (!g_classes[k].state) throw py::type_error("class made without its members");
    g_classes[k].state->attach(cls);
}

StateHolder* attach_holder(py::handle obj, bool fresh) {
    const HolderClass* c = holder_class(Py_TYPE(obj.ptr()));
    if (!c) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object holds no simulation state", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return c->state->make(obj, fresh);
}

void slot_properties(ClassBuilder& c, HolderKind kind, std::initializer_list<const char*> names, bool device) {
    if (g_classes[kind].state) throw py::type_error("class members made twice");
    auto* state = new family::HeldState("_simState", names);
    state->fixed();
    if (device)
        state->payload([]() -> void* { return new DeviceState(); },
                       [](void* p) { delete static_cast<DeviceState*>(p); },
                       [](const void* p) -> void* { return copy_device_state(*static_cast<const DeviceState*>(p)); });
    g_classes[kind].state = state;
    state->declare(c);
}

}  // namespace tv::sim
