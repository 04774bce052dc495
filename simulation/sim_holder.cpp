#include "simulation/sim_holder.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "common/family/override.hpp"
#include "simulation/device/sim_core.hpp"
#include "simulation/sim_ref.hpp"

#include <string>

namespace tv::sim {

namespace holder_detail {
HolderClass g_classes[kHolderKinds];
}  // namespace holder_detail

namespace {

PyObject* holder_name() {
    static PyObject* const name = family::attr_name("_simState");
    return name;
}

}  // namespace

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

namespace {

// Whatever the object's dictionary holds is read again at the next decision.
void forget_noted(PyObject* obj) {
    if (const HolderClass* c = holder_class(Py_TYPE(obj)))
        if (StateHolder* h = holder_in(obj, c)) h->noted_type = nullptr;
}

// The names whose assignment gives the object another dictionary, class or holder.
bool changes_what_is_noted(PyObject* name) {
    static PyObject* const names[] = {family::attr_name("__dict__"), family::attr_name("__class__"), holder_name()};
    static const Py_hash_t hashes[] = {PyObject_Hash(names[0]), PyObject_Hash(names[1]), PyObject_Hash(names[2])};
    const Py_hash_t h = PyObject_Hash(name);
    if (h == -1) {
        PyErr_Clear();
        return true;
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (name == names[i] || (h == hashes[i] && PyUnicode_Compare(name, names[i]) == 0)) return true;
    PyErr_Clear();
    return false;
}

int noting_setattro(PyObject* obj, PyObject* name, PyObject* value) {
    // A str subclass may compare as another name: what the dictionary holds is read again then.
    const bool unsure = !PyUnicode_CheckExact(name) || changes_what_is_noted(name);
    if (unsure) forget_noted(obj);
    const int r = PyObject_GenericSetAttr(obj, name, value);
    if (unsure) {
        forget_noted(obj);
        return r;
    }
    if (r < 0) return r;
    if (const HolderClass* c = holder_class(Py_TYPE(obj))) {
        StateHolder* h = holder_in(obj, c);
        const std::uint32_t bit = c->ops ? c->ops->bit_of(name) : 0;
        if (h && bit) h->shadowed = value ? (h->shadowed | bit) : (h->shadowed & ~bit);
    }
    return 0;
}

// The dictionary handed out: whoever holds it may change it unseen.
Ref dict_get(py::handle obj) {
    forget_noted(obj.ptr());
    return Ref::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
}

void dict_set(py::handle obj, py::handle value) {
    forget_noted(obj.ptr());
    const int r = PyObject_GenericSetDict(obj.ptr(), value.ptr(), nullptr);
    forget_noted(obj.ptr());
    if (r < 0) throw py::error_already_set();
}

void put(py::handle obj, py::handle name, PyObject* value) {
    if (noting_setattro(obj.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
}

// Whether the instances of `t` note their replacements: every attribute write reaches `noting_setattro` and the
// dictionary is handed out only through `dict_get`.
bool instances_note(PyTypeObject* t) {
    const HolderClass* c = holder_class(t);
    if (!c || !c->ops) return false;
    static PyObject* const dict_name = family::attr_name("__dict__");
    static PyObject* const set_name = family::attr_name("__setattr__");
    static PyObject* const del_name = family::attr_name("__delattr__");
    if (family::class_lookup(t, dict_name) != c->dict_descr) return false;
    if (t->tp_setattro == noting_setattro) return true;
    // A subclass reaches the class's own through the interpreter's dispatch by name.
    return family::class_lookup(t, set_name) == c->setattr_fn && family::class_lookup(t, del_name) == c->delattr_fn;
}

}  // namespace

void slot_properties(ClassBuilder& c, HolderKind kind, std::initializer_list<const char*> names, bool device) {
    if (g_classes[kind].state) throw py::type_error("class members made twice");
    auto* state = new family::HeldState("_simState", names);
    state->fixed();
    state->notes();
    if (device)
        state->payload([]() -> void* { return new DeviceState(); },
                       [](void* p) { delete static_cast<DeviceState*>(p); },
                       [](const void* p) -> void* { return copy_device_state(*static_cast<const DeviceState*>(p)); });
    g_classes[kind].state = state;

    // What lets the instances note their replacements (`note_replacements`).
    c.def("__setattr__", {"name", "value"}, [](Args& a) -> py::object {
        put(a[0], a[1], a[2].ptr());
        return py::none();
    });
    c.def("__delattr__", {"name"}, [](Args& a) -> py::object {
        put(a[0], a[1], nullptr);
        return py::none();
    });
    c.property(
        "__dict__", [](Args& a) -> py::object { return dict_get(a[0]).object(); },
        [](Args& a) -> py::object {
            dict_set(a[0], a[1]);
            return py::none();
        });
    state->declare(c);
}

HolderKind note_replacements(py::handle cls, family::Overrides& ops) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    HolderClass* c = nullptr;
    for (HolderClass& e : g_classes)
        if (e.state && e.state->type() == type) c = &e;
    if (!c || c->ops) throw py::type_error("class not registered for noting its replacements");
    PyObject* ns = PyType_GetDict(type);
    if (!ns) throw py::error_already_set();
    Ref held = Ref::steal(ns);
    auto member = [&](const char* name) {
        PyObject* v = PyDict_GetItemWithError(ns, family::attr_name(name));
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "class %s has no own %s", type->tp_name, name);
            throw py::error_already_set();
        }
        // The class holds it.
        return v;
    };
    c->setattr_fn = member("__setattr__");
    c->delattr_fn = member("__delattr__");
    c->dict_descr = member("__dict__");
    // The class's own attribute writes go straight to the noting one; a subclass's through `__setattr__`.
    type->tp_setattro = noting_setattro;
    PyType_Modified(type);
    c->ops = &ops;
    return static_cast<HolderKind>(c - g_classes);
}

std::uint32_t OwnOps::mask(py::handle obj, std::uint32_t need) {
    PyObject* o = obj.ptr();
    PyTypeObject* t = Py_TYPE(o);
    const family::Overrides::Decided d = ops_.decide(t);
    const std::uint32_t bits = d.bits & need;
    if (!bits) return 0;
    if (d.watched) {
        if (StateHolder* h = holder_of(o, static_cast<HolderKind>(kind_))) {
            if (h->noted_type == t && h->noted_tag == d.tag) return bits & ~h->shadowed;
            // Noted again when no one but the object holds its dictionary: every later change of it is seen.
            PyObject* dict = family::own_dict(o);
            if (!dict || Py_REFCNT(dict) == 1) {
                h->shadowed = dict ? ops_.held_in(dict) : 0;
                h->noted_type = t;
                h->noted_tag = d.tag;
                return bits & ~h->shadowed;
            }
        }
    }
    return ops_.instance_own(o, bits);
}

void OwnOps::init(py::handle cls, std::initializer_list<const char*> names) {
    ops_.init(cls.ptr(), names, instances_note);
    kind_ = note_replacements(cls, ops_);
}

}  // namespace tv::sim
