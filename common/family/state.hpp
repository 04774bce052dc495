// The C++ state of a driver object: the members its hot paths read (flags, the link and its socket, options),
// held by the object in a small internal holder under a slot of its class. The members keep their names as data
// descriptors of the class that read and write the holder, so a write through the name reaches the next call. A
// member holds the value as it was stored; one never stored (or deleted) reads as missing.
#pragma once

#include "common/class_builder.hpp"
#include "common/export.hpp"
#include "common/gil.hpp"
#include "common/py_versions.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tv TV_API {
namespace family {

constexpr std::size_t kStateSlots = 15;

class HeldState;

// The statistics record of one port of a master, held by the master with what decided it: the global
// statistics and its `_cache` it was found in with their change counts then (`common/stat_change.hpp`), the
// master's held base driver and address then, a module class a delegated driver name asks, and the classes
// (compared by identity and version only) whose decisions it rests on. The references are strong, visited with the
// holder's.
struct PortRecord {
    enum : std::size_t { kMaster, kBase, kStats, kGlobal, kModule, kMeta, kTypes };
    long long port = 0;
    PyObject* view = nullptr;
    PyObject* stats = nullptr;
    PyObject* cache = nullptr;
    unsigned long long stats_count = 0, cache_count = 0;
    // The statistics' dictionary was handed out: its entries `getDevStatistics` and `_cache` are read again.
    bool stats_entries = false;
    PyObject* base = nullptr;
    PyObject* address = nullptr;
    PyObject* module_class = nullptr;  // null: the master's driver name asks no module
    const void* delegate = nullptr;    // what the driver name asks, for the process's life
    PyTypeObject* types[kTypes] = {};
    unsigned int tags[kTypes] = {};
    int base_slot = -1, address_slot = -1;

    template <class F>
    void each_ref(F&& f) {
        for (PyObject** r : {&view, &stats, &cache, &base, &address, &module_class}) f(*r);
    }
};

// The records a master holds, one per port asked.
struct PortRecords {
    std::vector<PortRecord> entries;
    PortRecord* find(long long port) {
        for (PortRecord& e : entries)
            if (e.port == port) return &e;
        return nullptr;
    }
    // Drops the record of `port`, if any.
    void drop(long long port);
    // Stores `e` as the record of its port, taking new references to its objects.
    void keep(const PortRecord& e);
};

// What every look-up of the holder reads comes first: the kind, the records, the payload and the first slot
// share its first cache line, the next eight slots the second (with the collector's header the holder fills a
// block of 192 bytes of the interpreter's allocator, whose blocks of that size put the object at a line's start).
struct StateHolder {
    PyObject_HEAD
    // The members it was made for, which drop its payload; a holder of other members is none of an object's.
    const HeldState* kind;
    // The statistics records of its ports; null while none.
    PortRecords* kept;
    // Plain C++ state of the object's own, dropped with the holder; null when it has none.
    void* payload;
    PyObject* slots[kStateSlots];
    // The object it was made for (its identity only).
    PyObject* owner;
};

// A check of a member that holds a time-out in seconds: none (no time-out) or a number neither negative nor NaN.
void seconds_member(PyObject* value, PyObject* name);

// The members of the instances of one class and its subclasses. Made once, for the process's life.
class HeldState {
public:
    // `holder`: the name of the class's slot for the holder; `members`: the names, slot by slot.
    HeldState(const char* holder, std::initializer_list<const char*> members);

    // While the class is built: its `__slots__` (the holder's only) and a data descriptor for each member.
    void declare(ClassBuilder& c);
    // Once the class is made: where its instances keep the holder.
    void attach(py::handle cls);

    // The holder of `obj` (borrowed), or null when `obj` is of another class or has none yet. No Python code runs.
    StateHolder* holder(PyObject* obj) const {
        PyTypeObject* t = Py_TYPE(obj);
        if (t != type_ && (!type_ || !PyType_IsSubtype(t, type_))) return nullptr;
        return own_holder(obj);
    }
    // A member's value as the holder keeps it (borrowed), or null when it was never stored. No Python code runs.
    PyObject* stored(PyObject* obj, std::size_t slot) const {
        StateHolder* h = holder(obj);
        return h ? h->slots[slot] : nullptr;
    }
    // A member's value (borrowed), or null when it was never stored or the object's class gives the name another
    // way (then a read by its name gives it). Needs the GIL.
    PyObject* get(PyObject* obj, std::size_t slot) const {
        if (plain(Py_TYPE(obj))) {
            StateHolder* h = own_holder(obj);
            return h ? h->slots[slot] : nullptr;
        }
        return get_given(obj, slot);
    }
    // Whether instances of `t` read the member of `slot` from the holder (`get`), and write it there (`put`): `t`
    // gives the name through this state's descriptor and reads (writes) attributes the plain way. Needs the GIL.
    bool reads_held(PyTypeObject* t, std::size_t slot) const {
        if (plain(t)) return true;
        return given(t).reads >> slot & 1u;
    }
    bool writes_held(PyTypeObject* t, std::size_t slot) const {
        if (plain(t)) return true;
        return given(t).writes >> slot & 1u;
    }
    // `obj.<member> = value` (null: deletes): in the holder where the class writes it there, else by its name.
    void put(py::handle obj, std::size_t slot, PyObject* value) const;
    // 1 for True, 0 for False, -1 for anything else or nothing.
    int flag(PyObject* obj, std::size_t slot) const {
        PyObject* v = get(obj, slot);
        return v == Py_True ? 1 : v == Py_False ? 0 : -1;
    }
    // The member as `getattr` gives it: the held value, else a read by its name (which raises AttributeError
    // where nothing gives it).
    Ref read(py::handle obj, std::size_t slot) const;
    // Stores `value` (null: deletes) as the member. Raises TypeError for an object of another class.
    void set(py::handle obj, std::size_t slot, PyObject* value) const;
    // The holder of `obj`, made when missing or `fresh`.
    StateHolder* make(py::handle obj, bool fresh = false) const;
    // Drops a payload its holders were given.
    void drop(void* payload) const {
        if (drop_payload_) drop_payload_(payload);
    }
    // Every holder made from now on gets a payload of `make` (dropped by `drop`); a copy of the object gets one of
    // `copy` (none: the object cannot be copied).
    void payload(void* (*make)(), void (*drop)(void*), void* (*copy)(const void*) = nullptr) {
        make_payload_ = make;
        drop_payload_ = drop;
        copy_payload_ = copy;
    }
    // A copy of a payload its holders were given, or null (with TypeError) where it cannot be copied.
    void* copy_payload(const void* payload, PyTypeObject* owner) const;

    // A write of the member of `slot` is first given to `check`, which raises (a Python error naming the member) for
    // a value the member cannot take.
    using Check = void (*)(PyObject* value, PyObject* name);
    void check(std::size_t slot, Check check);
    // Raises where the member of `slot` refuses `value`.
    void check_value(std::size_t slot, PyObject* value) const {
        if (slot < checks_.size() && checks_[slot]) checks_[slot](value, names_[slot]);
    }

    // The members refuse to be deleted.
    void fixed() { fixed_ = true; }
    // A class made on `object` itself: its instances keep a dictionary and weak references beside the holder.
    void keep_dict() { keep_dict_ = true; }
    bool is_fixed() const { return fixed_; }

    PyTypeObject* type() const { return type_; }
    Py_ssize_t offset() const { return offset_; }
    PyObject* name(std::size_t slot) const { return names_[slot]; }
    // The slot of the member `name` (an interned name), or -1.
    int slot_named(PyObject* name) const;
    // Whether `t` gives the member of `slot` through this state's descriptor (no class of its order has another
    // attribute of the name), so that a read of the name is the holder's value. Needs the GIL.
    bool gives_member(PyTypeObject* t, std::size_t slot) const;
    PyObject* holder_name() const { return holder_; }

    // The holder's class, made with the first HeldState.
    static PyTypeObject* holder_type() { return holder_type_; }

private:
    // The slots whose members a class gives through this state's descriptors, as bits.
    struct Given {
        std::uint32_t reads = 0, writes = 0;
    };
    bool plain(PyTypeObject* t) const {
        return (t == plain_type_[0] && t->tp_version_tag == plain_tag_[0]) ||
               (t == plain_type_[1] && t->tp_version_tag == plain_tag_[1]);
    }
    StateHolder* own_holder(PyObject* obj) const {
        PyObject* h = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset_);
        if (!h || !Py_IS_TYPE(h, holder_type())) return nullptr;
        auto* held = reinterpret_cast<StateHolder*>(h);
        return held->kind == this ? held : nullptr;
    }
    PyObject* get_given(PyObject* obj, std::size_t slot) const;
    Given given(PyTypeObject* t) const;
    Given learn(PyTypeObject* t) const;

    static PyTypeObject* holder_type_;
    PyTypeObject* type_ = nullptr;
    // The two classes last asked of those that, at the version beside, give every member through this state's
    // descriptors and read and write attributes the plain way (the class itself, a subclass of the package's), the
    // latest first; null before. Any other class asks `classes_`.
    mutable PyTypeObject* plain_type_[2] = {};
    mutable unsigned int plain_tag_[2] = {};
    mutable ClassTable<Given, 4> classes_;
    Py_ssize_t offset_ = 0;
    PyObject* holder_;
    std::vector<PyObject*> names_;
    void* (*make_payload_)() = nullptr;
    void (*drop_payload_)(void*) = nullptr;
    void* (*copy_payload_)(const void*) = nullptr;
    std::vector<Check> checks_;
    bool fixed_ = false;
    bool keep_dict_ = false;
};

}  // namespace family
}  // namespace tv
