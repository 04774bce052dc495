#include "simulation/sim_holder.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "common/family/override.hpp"
#include "simulation/device/sim_core.hpp"

#include <structmember.h>

#include <string>

namespace tv::sim {

namespace {

PyTypeObject* g_holder_type = nullptr;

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

// The classes whose instances keep a holder in their `_simState` slot, with the slot's place in the instance.
struct HolderClass {
    PyTypeObject* type;
    Py_ssize_t offset;
};
constexpr std::size_t kHolderClasses = 8;
HolderClass g_classes[kHolderClasses];
std::size_t g_nclasses = 0;

// The slot of `obj` that holds its holder, or null when its class has none.
PyObject** holder_slot(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    for (std::size_t i = 0; i < g_nclasses; ++i)
        if (t == g_classes[i].type) return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + g_classes[i].offset);
    for (std::size_t i = 0; i < g_nclasses; ++i)
        if (PyType_IsSubtype(t, g_classes[i].type))
            return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + g_classes[i].offset);
    return nullptr;
}

}  // namespace

StateHolder* holder_of(PyObject* obj) {
    PyObject** slot = holder_slot(obj);
    PyObject* h = slot ? *slot : nullptr;
    return h && Py_IS_TYPE(h, g_holder_type) ? reinterpret_cast<StateHolder*>(h) : nullptr;
}

void register_holder_class(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* ns = PyType_GetDict(type);
    if (!ns) throw py::error_already_set();
    PyObject* d = PyDict_GetItemWithError(ns, holder_name());
    Py_DECREF(ns);
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type) || g_nclasses == kHolderClasses) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "class %s has no state slot", type->tp_name);
        throw py::error_already_set();
    }
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;
    g_classes[g_nclasses++] = {type, member->offset};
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
    std::size_t slot;
    bool device;
    PyObject* name;
};

PyTypeObject* g_descr_type = nullptr;

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    auto* d = reinterpret_cast<SlotDescr*>(self);
    PyObject* v = slot_of(obj, d->slot);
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

Ref slot_or_attr(py::handle obj, std::size_t slot, PyObject* name) {
    if (PyObject* v = slot_of(obj.ptr(), slot)) return Ref::borrow(v);
    return get_attr(obj, name);
}

void slot_properties(ClassBuilder& c, std::initializer_list<const char*> names, bool device) {
    c.attr("__slots__", py::make_tuple(py::reinterpret_borrow<py::object>(holder_name())));
    std::size_t slot = 0;
    for (const char* name : names) {
        auto* d = PyObject_New(SlotDescr, g_descr_type);
        if (!d) throw py::error_already_set();
        d->slot = slot++;
        d->device = device;
        d->name = Py_NewRef(family::attr_name(name));
        c.attr(name, py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d)));
    }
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
