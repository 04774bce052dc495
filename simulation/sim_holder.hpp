// The C++ state of a simulated object: the members its hot paths read (validity, plug and connection flags, the
// options a read takes), held by the object under `_simState` in an instance of a small internal class. The
// members keep their names as properties of the object's class that read and write the fields, so a write through
// the name reaches the next call. A member holds the value as it was stored.
#pragma once

#include <pybind11/pybind11.h>

#include "common/class_builder.hpp"
#include "common/family/state.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace tv::sim {

namespace py = pybind11;

struct DeviceState;

// The members each kind of object keeps in its holder, by slot.
enum CoreSlot : std::size_t {
    kCoreValidSlot, kCoreConnectedSlot, kCorePluggedinSlot, kReadDefaultSlot, kReadZeroSlot,
    kCoreBaseSlot, kCoreIoddSlot, kCoreStatSlot
};
enum FacadeSlot : std::size_t { kFacadeCoreSlot, kFacadeMasterSlot, kFacadePortSlot };
// A master core's read path reads the first two.
enum MasterCoreSlot : std::size_t { kMcPluggedinSlot, kMcIolModeSlot, kMcValidSlot, kMcConnectedSlot };
enum BaseSlot : std::size_t { kBaseActiveSlot, kBaseLockSlot };
enum DriverSlot : std::size_t { kDrvConnectedSlot, kDrvCoreSlot };
constexpr std::size_t kHolderSlots = family::kStateSlots;

// A device core's holder carries its parameter store and state machines as its payload.
using family::StateHolder;
inline DeviceState* device_of(StateHolder* h) { return static_cast<DeviceState*>(h->payload); }

// The kinds of objects that keep a holder, each of one class and its subclasses.
enum HolderKind : std::size_t { kCoreKind, kFacadeKind, kMasterCoreKind, kBaseKind, kDriverKind, kHolderKinds };
template <typename Slot> struct KindOf;
template <> struct KindOf<CoreSlot> { static constexpr HolderKind value = kCoreKind; };
template <> struct KindOf<FacadeSlot> { static constexpr HolderKind value = kFacadeKind; };
template <> struct KindOf<MasterCoreSlot> { static constexpr HolderKind value = kMasterCoreKind; };
template <> struct KindOf<BaseSlot> { static constexpr HolderKind value = kBaseKind; };
template <> struct KindOf<DriverSlot> { static constexpr HolderKind value = kDriverKind; };

namespace holder_detail {
// The members of each kind's class, with the place of its `_simState` slot in an instance.
struct HolderClass {
    family::HeldState* state;
};
extern HolderClass g_classes[kHolderKinds];
}  // namespace holder_detail

// The holder of `obj` (borrowed from its slot), or null when it has none. No Python code runs.
StateHolder* holder_of(PyObject* obj);
// The same for an object of kind `k`: null for any other object.
inline StateHolder* holder_of(PyObject* obj, HolderKind k) {
    const family::HeldState* s = holder_detail::g_classes[k].state;
    return s ? s->holder(obj) : nullptr;
}
// Asks for the cache line at `p` ahead of its read; nothing is read, so any address, null included, is fine.
inline void fetch_ahead(const void* p) { __builtin_prefetch(p, 0, 3); }
// The same for the first `lines` lines of a holder.
inline void fetch_ahead(const StateHolder* h, int lines) {
    for (int i = 0; i < lines; ++i) fetch_ahead(reinterpret_cast<const char*>(h) + 64 * i);
}

// The same, made and stored under `_simState` when missing or `fresh` (a device core's with its DeviceState).
StateHolder* attach_holder(py::handle obj, bool fresh = false);

// A slot's value (borrowed), or null when the object is not of the slot's kind, has no holder or the slot was never
// set. No Python code runs.
template <typename Slot>
inline PyObject* slot_of(PyObject* obj, Slot slot) {
    StateHolder* h = holder_of(obj, KindOf<Slot>::value);
    return h ? h->slots[slot] : nullptr;
}
// 1 when the slot holds True, 0 when it holds False, -1 for anything else or nothing (the caller reads it then
// by its name).
template <typename Slot>
inline int slot_bool(PyObject* obj, Slot slot) {
    PyObject* v = slot_of(obj, slot);
    return v == Py_True ? 1 : v == Py_False ? 0 : -1;
}

// Data descriptors over the slots of kind `k`: `names[i]` reads and writes slot i. The class gets the `_simState`
// slot too.
void slot_properties(ClassBuilder& c, HolderKind k, std::initializer_list<const char*> names, bool device = false);

// Makes the instances of `cls` (made with `slot_properties`) and its subclasses found by `holder_of`.
void register_holder_class(py::handle cls, HolderKind k);

}  // namespace tv::sim
