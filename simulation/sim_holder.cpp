#include "simulation/sim_holder.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "common/family/override.hpp"
#include "simulation/device/sim_core.hpp"
#include "simulation/sim_ref.hpp"

#include <structmember.h>

#include <string>

namespace tv::sim {

namespace holder_detail {
HolderClass g_classes[kHolderKinds];
PyTypeObject* g_holder_type = nullptr;
}  // namespace holder_detail

using holder_detail::g_holder_type;

namespace {


PyObject* holder_name() {
    static PyObject* const name = family::attr_name("_simState");
    return name;
}

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* h = reinterpret_cast<StateHolder*>(self);
    for (PyObject* v : h->slots) Py_VISIT(v);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int holder_clear(PyObject* self) {
    auto* h = reinterpret_cast<StateHolder*>(self);
    for (PyObject*& v : h->slots) Py_CLEAR(v);
    return 0;
}

void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    auto* h = reinterpret_cast<StateHolder*>(self);
    delete h->device;
    h->device = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot holder_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("State of a simulated object.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    "tarnvik.base._KavrelSim._SimState",
    sizeof(StateHolder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    holder_slots,
};

}  // namespace

namespace {

using holder_detail::HolderClass;
using holder_detail::g_classes;
// The registered class of `t` (itself or a base), or null.
HolderClass* holder_class(PyTypeObject* t) {
    for (HolderClass& c : g_classes)
        if (t == c.type) return &c;
    for (HolderClass& c : g_classes)
        if (c.type && PyType_IsSubtype(t, c.type)) return &c;
    return nullptr;
}

PyObject** slot_in(PyObject* obj, const HolderClass* c) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + c->offset);
}

// The slot of `obj` that holds its holder, or null when its class has none.
PyObject** holder_slot(PyObject* obj) {
    const HolderClass* c = holder_class(Py_TYPE(obj));
    return c ? slot_in(obj, c) : nullptr;
}

StateHolder* holder_in(PyObject* obj, const HolderClass* c) {
    PyObject* h = *slot_in(obj, c);
    return h && Py_IS_TYPE(h, g_holder_type) ? reinterpret_cast<StateHolder*>(h) : nullptr;
}

}  // namespace

StateHolder* holder_of(PyObject* obj) {
    PyObject** slot = holder_slot(obj);
    PyObject* h = slot ? *slot : nullptr;
    return h && Py_IS_TYPE(h, g_holder_type) ? reinterpret_cast<StateHolder*>(h) : nullptr;
}

void register_holder_class(py::handle cls, HolderKind k) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* ns = PyType_GetDict(type);
    if (!ns) throw py::error_already_set();
    PyObject* d = PyDict_GetItemWithError(ns, holder_name());
    Py_DECREF(ns);
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type) || g_classes[k].type) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "class %s has no state slot", type->tp_name);
        throw py::error_already_set();
    }
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    g_classes[k] = {type, member->offset, nullptr, nullptr, nullptr, nullptr};
}

StateHolder* attach_holder(py::handle obj, bool device, bool fresh) {
    if (StateHolder* h = fresh ? nullptr : holder_of(obj.ptr())) {
        if (device && !h->device) h->device = new DeviceState();
        return h;
    }
    auto* h = PyObject_GC_New(StateHolder, g_holder_type);
    if (!h) throw py::error_already_set();
    for (PyObject*& v : h->slots) v = nullptr;
    h->device = nullptr;
    h->shadowed = 0;
    h->noted_type = nullptr;
    h->noted_tag = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(h));
    Ref held = Ref::steal(reinterpret_cast<PyObject*>(h));
    if (device) h->device = new DeviceState();
    PyObject** slot = holder_slot(obj.ptr());
    if (!slot) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object holds no simulation state", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject* old = *slot;
    *slot = Py_NewRef(held.get());
    Py_XDECREF(old);
    return h;
}

namespace {

// A data descriptor over one slot of the holder, as a member of the class reads and writes it.
struct SlotDescr {
    PyObject_HEAD
    HolderKind kind;
    std::size_t slot;
    bool device;
    PyObject* name;
};

PyTypeObject* g_descr_type = nullptr;

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    auto* d = reinterpret_cast<SlotDescr*>(self);
    StateHolder* h = holder_of(obj, d->kind);
    PyObject* v = h ? h->slots[d->slot] : nullptr;
    if (!v) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, d->name);
        return nullptr;
    }
    return Py_NewRef(v);
}

int descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    auto* d = reinterpret_cast<SlotDescr*>(self);
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object's attribute '%U' cannot be deleted", Py_TYPE(obj)->tp_name,
                     d->name);
        return -1;
    }
    try {
        StateHolder* h = attach_holder(obj, d->device);
        PyObject* old = h->slots[d->slot];
        h->slots[d->slot] = Py_NewRef(value);
        Py_XDECREF(old);
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    return 0;
}

void descr_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<SlotDescr*>(self)->name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* descr_repr(PyObject* self) {
    return PyUnicode_FromFormat("<member '%U'>", reinterpret_cast<SlotDescr*>(self)->name);
}

PyType_Slot descr_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(descr_set)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descr_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(descr_repr)},
    {Py_tp_doc, const_cast<char*>("A member of a simulated object, held in C++.")},
    {0, nullptr},
};

PyType_Spec descr_spec = {
    "tarnvik.base._KavrelSim._SimMember",
    sizeof(SlotDescr),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    descr_slots,
};

}  // namespace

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
    c.attr("__slots__", py::make_tuple(py::reinterpret_borrow<py::object>(holder_name())));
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
    std::size_t slot = 0;
    for (const char* name : names) {
        auto* d = PyObject_New(SlotDescr, g_descr_type);
        if (!d) throw py::error_already_set();
        d->kind = kind;
        d->slot = slot++;
        d->device = device;
        d->name = Py_NewRef(family::attr_name(name));
        c.attr(name, py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d)));
    }
}

HolderKind note_replacements(py::handle cls, family::Overrides& ops) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    HolderClass* c = nullptr;
    for (HolderClass& e : g_classes)
        if (e.type == type) c = &e;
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

void bind_holder(py::module_&) {
    if (g_holder_type) return;
    PyObject* t = PyType_FromSpec(&holder_spec);
    if (!t) throw py::error_already_set();
    g_holder_type = reinterpret_cast<PyTypeObject*>(t);
    t = PyType_FromSpec(&descr_spec);
    if (!t) throw py::error_already_set();
    g_descr_type = reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace tv::sim
