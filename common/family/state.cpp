/*
 * Keeps the members of a driver object in a garbage-collected holder that sits in one slot of the
 * object, and shows them to Python through descriptors. A HeldState describes one class: its
 * constructor names the members, declare adds the slot and the member descriptors while the class
 * is built, and attach, run on the finished class, finds the slot's offset and puts a descriptor
 * of its own over it. From then on a read or write goes from the object by that offset to the
 * holder's array. Copies pass through holder_copy, reached by deepcopy of a holder or by storing
 * another object's holder.
 */
#include "common/family/state.hpp"

#include "common/family/names.hpp"
#include "common/py_versions.hpp"

#include <structmember.h>

#include <cstring>
#include <utility>

#if PY_VERSION_HEX < 0x030C0000
// 3.11 names the member kinds in structmember.h only.
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

namespace tv::family {

PyTypeObject* HeldState::holder_type_ = nullptr;

namespace {

// An instance of a heap type owns a reference to its type, so the type is visited too. The owner
// is a plain pointer without a reference and is left out: visiting it would upset the collector's
// count.
int holder_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* h = reinterpret_cast<StateHolder*>(self);
    for (PyObject* v : h->slots) Py_VISIT(v);
    if (PortRecords* kept = h->kept)
        for (PortRecord& e : kept->entries) {
            // The callback returns nothing to each_ref, so the first non-zero result is remembered
            // here and the remaining references are passed over.
            int r = 0;
            e.each_ref([&](PyObject* v) {
                if (v && !r) r = visit(v, arg);
            });
            if (r) return r;
        }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// Runs for the collector and again from holder_dealloc, so it has to accept a holder that is
// cleared already. Py_CLEAR nulls a slot before it releases the value, so a finaliser that reads
// the object finds the slot empty and not a dying value.
int holder_clear(PyObject* self) {
    auto* h = reinterpret_cast<StateHolder*>(self);
    for (PyObject*& v : h->slots) Py_CLEAR(v);
    // Taken off first: the references' finalisers may run Python code that reaches the holder.
    if (PortRecords* kept = h->kept) {
        h->kept = nullptr;
        for (PortRecord& e : kept->entries) e.each_ref([](PyObject*& v) { Py_CLEAR(v); });
        delete kept;
    }
    return 0;
}

void holder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by a finaliser below does not traverse a
    // holder that is half taken apart.
    PyObject_GC_UnTrack(self);
    holder_clear(self);
    auto* h = reinterpret_cast<StateHolder*>(self);
    if (h->payload && h->kind) h->kind->drop(h->payload);
    h->payload = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// A holder for `owner` (null: the next object it is stored into) with the members of `h`, each a deep copy made with
// `memo` where one is given, and a copy of its payload; null with the error when a member or the payload cannot be
// copied. What the original keeps of others and its notes are none of the copy's.
StateHolder* holder_copy(StateHolder* h, PyObject* owner, PyObject* memo) {
    // The payload is copied before the holder is allocated: a payload that cannot be copied then
    // leaves nothing to undo.
    void* payload = nullptr;
    if (h->payload) {
        if (!h->kind) {
            PyErr_SetString(PyExc_TypeError, "cannot copy a state holder without its members");
            return nullptr;
        }
        payload = h->kind->copy_payload(h->payload, owner ? Py_TYPE(owner) : nullptr);
        if (!payload) return nullptr;
    }
    auto* copy = PyObject_GC_New(StateHolder, HeldState::holder_type());
    if (!copy) {
        if (payload) h->kind->drop(payload);
        return nullptr;
    }
    // PyObject_GC_New leaves the fields unset. They are filled before the first step that can
    // fail, because releasing the copy runs holder_dealloc, which reads them.
    for (PyObject*& v : copy->slots) v = nullptr;
    copy->payload = payload;
    copy->kind = h->kind;
    copy->owner = owner;
    copy->kept = nullptr;
    // Looked up at the first deep copy and kept for the process; after a failed import the next
    // deep copy tries again.
    static PyObject* deepcopy = nullptr;
    if (memo && !deepcopy) {
        PyObject* mod = PyImport_ImportModule("copy");
        deepcopy = mod ? PyObject_GetAttrString(mod, "deepcopy") : nullptr;
        Py_XDECREF(mod);
        if (!deepcopy) {
            // The copy is not tracked yet, which PyObject_GC_UnTrack in holder_dealloc accepts.
            // The release also drops the copied payload.
            Py_DECREF(copy);
            return nullptr;
        }
    }
    // The original is held while the deep copies run Python code that may change it.
    Py_INCREF(reinterpret_cast<PyObject*>(h));
    for (std::size_t i = 0; i < kStateSlots; ++i) {
        PyObject* v = h->slots[i];
        if (!v) continue;
        // Without a memo the copy shares the values themselves and just takes references; a member
        // that is empty stays empty in both cases.
        if (!memo) {
            copy->slots[i] = Py_NewRef(v);
            continue;
        }
        // The slot may be given another value while deepcopy runs, so the value needs a reference
        // of its own for the call.
        Py_INCREF(v);
        PyObject* args[] = {v, memo};
        PyObject* made = PyObject_Vectorcall(deepcopy, args, 2, nullptr);
        Py_DECREF(v);
        if (!made) {
            Py_DECREF(reinterpret_cast<PyObject*>(h));
            Py_DECREF(copy);
            return nullptr;
        }
        Py_XSETREF(copy->slots[i], made);
    }
    Py_DECREF(reinterpret_cast<PyObject*>(h));
    // Tracked once it is filled, so the collector does not meet the copy while the deep copies
    // run.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(copy));
    return copy;
}

// `copy.deepcopy` of an object stores this in the copy's slot, which takes it as its own.
PyObject* holder_deepcopy(PyObject* self, PyObject* memo) {
    // The owner stays null until slot_set stores the copy into an object and enters that object as
    // owner.
    return reinterpret_cast<PyObject*>(holder_copy(reinterpret_cast<StateHolder*>(self), nullptr, memo));
}

PyMethodDef holder_methods[] = {
    {"__deepcopy__", holder_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot holder_slots[] = {
    {Py_tp_methods, holder_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("State of a driver object.")},
    {0, nullptr},
};

// With the collector's 16 bytes, 184 in a block of 192: the holder then starts on a cache line.
static_assert(sizeof(PyObject) != 16 || sizeof(StateHolder) == 168, "the holder's size changed");

// Python code cannot instantiate the type, so a holder comes from make or holder_copy, which set
// its fields.
PyType_Spec holder_spec = {
    "tarnvik.base._KavrelBase._State",
    sizeof(StateHolder),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    holder_slots,
};

// A data descriptor over one member of the holder, as a member of the class reads and writes it.
struct MemberDescr {
    PyObject_HEAD
    const HeldState* state;
    // The index into the HeldState's names and likewise into the holder's slots.
    std::size_t slot;
};

// Null until the first HeldState is constructed, which creates it together with holder_type_.
PyTypeObject* g_descr_type = nullptr;

PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Read on the class and not on an instance: the descriptor itself is the result.
    if (!obj || obj == Py_None) return Py_NewRef(self);
    auto* d = reinterpret_cast<MemberDescr*>(self);
    if (PyObject* v = d->state->stored(obj, d->slot)) return Py_NewRef(v);
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(obj)->tp_name,
                 d->state->name(d->slot));
    return nullptr;
}

// A null value means deletion. The interpreter calls this through a C slot, so a Python error
// thrown by the check or by set is put back as the current error and reported as -1.
int descr_set(PyObject* self, PyObject* obj, PyObject* value) {
    auto* d = reinterpret_cast<MemberDescr*>(self);
    try {
        if (!value && d->state->is_fixed()) {
            PyErr_Format(PyExc_AttributeError, "'%.200s' object's attribute '%U' cannot be deleted",
                         Py_TYPE(obj)->tp_name, d->state->name(d->slot));
            return -1;
        }
        // Deleting a member that holds nothing is an AttributeError, as with a slot made by
        // `__slots__`.
        if (!value && !d->state->stored(obj, d->slot)) {
            PyErr_SetObject(PyExc_AttributeError, d->state->name(d->slot));
            return -1;
        }
        // Checked before the store, so a refused value leaves the old one in place.
        if (value) d->state->check_value(d->slot, value);
        d->state->set(obj, d->slot, value);
    } catch (py::error_already_set& e) {
        e.restore();
        return -1;
    }
    return 0;
}

// PyObject_New took a reference to the heap type; it is given back after the memory is freed,
// since tp_free is read from the type.
void descr_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* descr_repr(PyObject* self) {
    auto* d = reinterpret_cast<MemberDescr*>(self);
    return PyUnicode_FromFormat("<member '%U'>", d->state->name(d->slot));
}

PyType_Slot descr_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(descr_set)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descr_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(descr_repr)},
    {Py_tp_doc, const_cast<char*>("A member of a driver object, held in C++.")},
    {0, nullptr},
};

PyType_Spec descr_spec = {
    "tarnvik.base._KavrelBase._Member",
    sizeof(MemberDescr),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    descr_slots,
};

}  // namespace

}  // namespace tv::family

namespace tv {

bool is_held_member(PyObject* descr) { return family::g_descr_type && Py_IS_TYPE(descr, family::g_descr_type); }

// The cast is unchecked: `descr` must be one that is_held_member accepts. The value comes without
// a new reference, and null means the member is empty.
PyObject* held_member_value(PyObject* descr, PyObject* obj) {
    const auto* d = reinterpret_cast<const family::MemberDescr*>(descr);
    return d->state->stored(obj, d->slot);
}

}  // namespace tv

namespace tv::family {

void PortRecords::drop(long long port) {
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->port == port) {
            // The record leaves the list before its references are released, because a finaliser
            // may run Python code that uses the list and would make the iterator invalid. One
            // match is enough: keep drops a port's old record before it adds the new one.
            PortRecord gone = *it;
            entries.erase(it);
            gone.each_ref([](PyObject* v) { Py_XDECREF(v); });
            return;
        }
}

void PortRecords::keep(const PortRecord& e) {
    // Copied first, so `e` may itself be an element of the list. The new references are taken
    // before the old record goes, so an object that both records name does not die in between.
    PortRecord mine = e;
    mine.each_ref([](PyObject* v) { Py_XINCREF(v); });
    drop(e.port);
    entries.push_back(mine);
}

// The order of the names gives the slot numbers: the third name is slot 2.
HeldState::HeldState(const char* holder, std::initializer_list<const char*> members) : holder_(attr_name(holder)) {
    if (members.size() > kStateSlots) throw py::value_error("too many members for a state holder");
    for (const char* m : members) names_.push_back(attr_name(m));
    if (g_descr_type) return;
    // Both types are created before either is published. If the second fails, both pointers stay
    // null and the next constructor starts over.
    PyObject* t = PyType_FromSpec(&holder_spec);
    if (!t) throw py::error_already_set();
    PyObject* d = PyType_FromSpec(&descr_spec);
    if (!d) {
        Py_DECREF(t);
        throw py::error_already_set();
    }
    holder_type_ = reinterpret_cast<PyTypeObject*>(t);
    g_descr_type = reinterpret_cast<PyTypeObject*>(d);
}

// Has to run while the class is being built, because `__slots__` has effect only at class
// creation; attach later looks for the slot made here.
void HeldState::declare(ClassBuilder& c) {
    if (keep_dict_)
        c.attr("__slots__", py::make_tuple(py::reinterpret_borrow<py::object>(holder_), "__dict__", "__weakref__"));
    else
        c.attr("__slots__", py::make_tuple(py::reinterpret_borrow<py::object>(holder_)));
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
        auto* d = PyObject_New(MemberDescr, g_descr_type);
        if (!d) throw py::error_already_set();
        // A plain pointer: the HeldState must live as long as the class and its descriptors.
        d->state = this;
        d->slot = slot;
        c.attr(PyUnicode_AsUTF8(names_[slot]), py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d)));
    }
}

namespace {

// The holder's own slot, as the class's slot member gives it, but a holder of another object stored there (a copy's
// `__setstate__` stores the original's) is copied, so that the copy holds members of its own. One with a payload,
// which cannot be copied, is shared as it is.
struct HolderSlotDescr {
    PyObject_HEAD
    PyObject* name;
    // Bytes from the start of the object to the pointer that holds the holder.
    Py_ssize_t offset;
    PyTypeObject* type;  // the class holds the descriptor
};

// Whether `obj` has the slot: of the class or a subclass.
bool slot_fits(PyObject* obj, const HolderSlotDescr* d) {
    // holder_at adds the offset to the object's address without a check, so an object of an
    // unrelated class must be turned away here, or foreign memory would be read as a pointer.
    if (PyObject_TypeCheck(obj, d->type)) return true;
    PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object", d->name,
                 d->type->tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// Null until the first attach creates it; later ones share it.
PyTypeObject* g_slot_type = nullptr;

// Gives the slot itself and not its value, so that slot_set can replace it. The object must have
// passed slot_fits.
PyObject*& holder_at(PyObject* obj, const HolderSlotDescr* d) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + d->offset);
}

PyObject* slot_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    auto* d = reinterpret_cast<HolderSlotDescr*>(self);
    if (!slot_fits(obj, d)) return nullptr;
    if (PyObject* v = holder_at(obj, d)) return Py_NewRef(v);
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, d->name);
    return nullptr;
}

int slot_set(PyObject* self, PyObject* obj, PyObject* value) {
    auto* d = reinterpret_cast<HolderSlotDescr*>(self);
    if (!slot_fits(obj, d)) return -1;
    PyObject*& at = holder_at(obj, d);
    if (!value && !at) {
        PyErr_SetObject(PyExc_AttributeError, d->name);
        return -1;
    }
    PyObject* held = Py_XNewRef(value);
    // A holder without an owner is adopted, and one that already belongs to this object is stored
    // as it is. One owned by another object is copied without a memo: the member values are
    // shared, but later writes to one object do not show in the other.
    if (value && Py_IS_TYPE(value, HeldState::holder_type())) {
        auto* h = reinterpret_cast<StateHolder*>(value);
        if (!h->owner) {
            h->owner = obj;  // a deep copy's, made for the object it is stored into
        } else if (h->owner != obj) {
            StateHolder* copy = holder_copy(h, obj, nullptr);
            Py_DECREF(held);
            // The slot has not been touched yet, so after a failed copy the object keeps what it
            // had.
            if (!copy) return -1;
            held = reinterpret_cast<PyObject*>(copy);
        }
    }
    // The old holder is released last: that may run Python code, which then finds the new one in
    // place.
    PyObject* old = at;
    at = held;
    Py_XDECREF(old);
    return 0;
}

void slot_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Only the name is owned. The type is not released, since the class holds the descriptor and a
    // reference back would form a cycle.
    Py_XDECREF(reinterpret_cast<HolderSlotDescr*>(self)->name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot slot_descr_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(slot_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(slot_set)},
    {Py_tp_dealloc, reinterpret_cast<void*>(slot_dealloc)},
    {Py_tp_doc, const_cast<char*>("The holder of a driver object's state.")},
    {0, nullptr},
};

PyType_Spec slot_descr_spec = {
    "tarnvik.base._KavrelBase._StateSlot",
    sizeof(HolderSlotDescr),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slot_descr_slots,
};

}  // namespace

void HeldState::attach(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* ns = PyType_GetDict(type);
    if (!ns) throw py::error_already_set();
    PyObject* d = PyDict_GetItemWithError(ns, holder_);
    // The type still holds its dictionary, so `d`, borrowed from it, stays valid after this
    // release.
    Py_DECREF(ns);
    // The slot must still have the interpreter's own descriptor, and a HeldState serves one class:
    // a second call fails because type_ is set.
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type) || type_) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_TypeError, "class %s has no state slot", type->tp_name);
        throw py::error_already_set();
    }
    // Where the slot lives: the class's member table (`tp_members`, which the interpreter fills from `__slots__`)
    // gives it under the slot's name, as an object member.
    offset_ = 0;
    for (const PyMemberDef* m = type->tp_members; m && m->name; ++m) {
        if (std::strcmp(m->name, PyUnicode_AsUTF8(holder_)) != 0) continue;
        const auto at = static_cast<Py_ssize_t>(m->offset);
        // The pointer must lie behind the object header and wholly inside the instance. With a
        // 16-byte header, 8-byte pointers and a basic size of 24, offset 16 passes (16 + 8 = 24)
        // and 20 does not (28). So 0 is free to mean that no slot was found.
        if (m->type == Py_T_OBJECT_EX && !(m->flags & Py_READONLY) && at >= static_cast<Py_ssize_t>(sizeof(PyObject)) &&
            at + static_cast<Py_ssize_t>(sizeof(PyObject*)) <= type->tp_basicsize)
            offset_ = at;
        break;
    }
    if (!offset_) {
        PyErr_Format(PyExc_TypeError, "class %s has no state slot", type->tp_name);
        throw py::error_already_set();
    }
    if (!g_slot_type) {
        PyObject* t = PyType_FromSpec(&slot_descr_spec);
        if (!t) throw py::error_already_set();
        g_slot_type = reinterpret_cast<PyTypeObject*>(t);
    }
    auto* slot = PyObject_New(HolderSlotDescr, g_slot_type);
    if (!slot) throw py::error_already_set();
    slot->name = Py_NewRef(holder_);
    slot->offset = offset_;
    slot->type = type;
    Ref held = Ref::steal(reinterpret_cast<PyObject*>(slot));
    // From here Python reads and writes of the slot go through slot_get and slot_set.
    if (PyObject_SetAttr(cls.ptr(), holder_, held.get()) < 0) throw py::error_already_set();
    // Set last: until then make and learn treat the class as one without state, so no offset is
    // used from an attach that failed.
    type_ = type;
}

void HeldState::check(std::size_t slot, Check check) {
    if (slot >= names_.size()) throw py::value_error("no member of that slot");
    // The table gets its full size at the first check set; a HeldState without checks has an empty
    // one.
    if (checks_.size() < names_.size()) checks_.resize(names_.size());
    checks_[slot] = check;
}

// Accepts None and numbers from 0 up, infinity included. For example 2.5 and True pass, -1 and NaN
// raise ValueError, the string "5" raises TypeError, and an integer too large for a float raises
// ValueError.
void seconds_member(PyObject* value, PyObject* name) {
    if (value == Py_None) return;
    if (!PyFloat_Check(value) && !PyLong_Check(value) && !PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%U must be a number of seconds or None, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        throw py::error_already_set();
    }
    const double v = PyFloat_AsDouble(value);
    // -1.0 is the error mark of PyFloat_AsDouble but also a possible value, so the error state
    // decides; a real -1 goes on to the range test below.
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError, "%U must be a number of seconds a float can hold", name);
            throw py::error_already_set();
        }
        // A TypeError is reworded to name the member, as for a complex number, which
        // PyNumber_Check lets through. Other errors, such as one raised by the value's own
        // `__float__`, pass unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%U must be a number of seconds or None, not %.200s", name,
                     Py_TYPE(value)->tp_name);
        throw py::error_already_set();
    }
    // The second test is true for NaN alone, which the first would let through.
    if (v < 0 || v != v) {
        PyErr_Format(PyExc_ValueError, "%U must be 0 or more seconds, not %R", name, value);
        throw py::error_already_set();
    }
}

void* HeldState::copy_payload(const void* payload, PyTypeObject* owner) const {
    // Without a copy function a payload cannot be copied, and the error names the owner's class,
    // or the attached class when the copy has no owner yet.
    if (!copy_payload_) {
        PyErr_Format(PyExc_TypeError, "cannot copy '%.200s' object", owner ? owner->tp_name : type_->tp_name);
        return nullptr;
    }
    try {
        return copy_payload_(payload);
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    }
}

// Compares by identity, not by text: an equal string that is another object gives -1.
int HeldState::slot_named(PyObject* name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return static_cast<int>(i);
    return -1;
}

// Decided anew at each call, without the cache that given uses. A subclass that defines the
// member's name itself, or a class with its own attribute look-up, gives false.
bool HeldState::gives_member(PyTypeObject* t, std::size_t slot) const {
    if (slot >= names_.size() || t->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* v = type_lookup(t, names_[slot]);
    if (!v || !Py_IS_TYPE(v, g_descr_type)) return false;
    const auto* d = reinterpret_cast<const MemberDescr*>(v);
    return d->state == this && d->slot == slot;
}

// One bit per slot. With three members of which a subclass overrides the second, reads is binary
// 101, that is 5. A class outside the attached one, or one that does not read generically, gets no
// bits.
HeldState::Given HeldState::learn(PyTypeObject* t) const {
    Given g;
    if (!type_ || (t != type_ && !PyType_IsSubtype(t, type_)) || !reads_generically(t)) return g;
    for (std::size_t slot = 0; slot < names_.size(); ++slot) {
        PyObject* v = type_lookup(t, names_[slot]);
        if (!v || !Py_IS_TYPE(v, g_descr_type)) continue;
        const auto* d = reinterpret_cast<const MemberDescr*>(v);
        if (d->state == this && d->slot == slot) g.reads |= 1u << slot;
    }
    // The member descriptors also handle writing, so the same bits hold for writes unless the
    // class has its own `__setattr__`.
    if (t->tp_setattro == PyObject_GenericSetAttr) g.writes = g.reads;
    return g;
}

HeldState::Given HeldState::given(PyTypeObject* t) const {
    const Given* kept = classes_.find(t);
    // A class without a version decides anew at each call.
    const Given g = kept ? *kept : learn(t);
    if (!kept) kept = classes_.keep(t, g);
    // A bit for each member: 31 for five of them.
    const std::uint32_t all = (1u << names_.size()) - 1;
    if (kept && g.reads == all && g.writes == all) {
        // The two plain classes used last are remembered, the latest first. After A and then B the
        // entries are B, A; another A swaps them, and a third class pushes out the older. When the
        // class is in front already, just its tag is refreshed.
        if (t != plain_type_[0]) {
            plain_type_[1] = plain_type_[0];
            plain_tag_[1] = plain_tag_[0];
            plain_type_[0] = t;
        }
        plain_tag_[0] = t->tp_version_tag;
    }
    return g;
}

// Null when the object has no holder, the member is empty, or the class gives the member by other
// means. The value is borrowed from the holder, so a caller that runs Python code must take a
// reference first.
PyObject* HeldState::get_given(PyObject* obj, std::size_t slot) const {
    StateHolder* h = holder(obj);
    PyObject* v = h ? h->slots[slot] : nullptr;
    return v && (given(Py_TYPE(obj)).reads >> slot & 1u) ? v : nullptr;
}

// A class that writes the member itself, by an override or its own `__setattr__`, gets the
// ordinary attribute store. The direct way does not run the member's check, so the value must be
// one that the check would accept.
void HeldState::put(py::handle obj, std::size_t slot, PyObject* value) const {
    if (writes_held(Py_TYPE(obj.ptr()), slot)) return set(obj, slot, value);
    if (PyObject_SetAttr(obj.ptr(), names_[slot], value) < 0) throw py::error_already_set();
}

Ref HeldState::read(py::handle obj, std::size_t slot) const {
    if (PyObject* v = get(obj.ptr(), slot)) return Ref::borrow(v);
    // An overridden or empty member takes the ordinary look-up, which runs the override or sets
    // the AttributeError.
    return Ref::steal(PyObject_GetAttr(obj.ptr(), names_[slot]));
}

StateHolder* HeldState::make(py::handle obj, bool fresh) const {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    // The offset is applied below without a further test, so an object of another class must stop
    // here.
    if (!type_ || (t != type_ && !PyType_IsSubtype(t, type_))) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object holds no state of %s", t->tp_name,
                     type_ ? type_->tp_name : "its class");
        throw py::error_already_set();
    }
    // With `fresh` an existing holder is replaced, and its members go with it; otherwise it is
    // returned as it is.
    if (StateHolder* h = fresh ? nullptr : holder(obj.ptr())) return h;
    auto* h = PyObject_GC_New(StateHolder, holder_type_);
    if (!h) throw py::error_already_set();
    for (PyObject*& v : h->slots) v = nullptr;
    h->payload = nullptr;
    h->kind = this;
    h->owner = obj.ptr();
    h->kept = nullptr;
    // The fields are all set by now, so the collector may traverse the holder while the payload is
    // made.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(h));
    if (make_payload_) {
        try {
            h->payload = make_payload_();
        } catch (...) {
            // The payload is still null, so the release drops none, and the object keeps the
            // holder it had.
            Py_DECREF(reinterpret_cast<PyObject*>(h));
            throw;
        }
    }
    PyObject** at = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset_);
    PyObject* old = *at;
    *at = reinterpret_cast<PyObject*>(h);
    Py_XDECREF(old);
    return h;
}

// The first write creates the holder. A null value empties the member. The old value is released
// after the new one is stored, since its finaliser may read the object, and the holder is not
// touched after that.
void HeldState::set(py::handle obj, std::size_t slot, PyObject* value) const {
    StateHolder* h = make(obj);
    PyObject* old = h->slots[slot];
    h->slots[slot] = Py_XNewRef(value);
    Py_XDECREF(old);
}

}  // namespace tv::family
