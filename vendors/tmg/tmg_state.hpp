// The state of the TMG drivers that their exchanges read: the members of a base driver's datagram link and of a
// master (its base driver and address, and the serial link of a USB master), held by the object in a
// `family::HeldState` holder. A member is taken from the holder while the object's class gives the holder's own
// descriptor for the name and reads and writes attributes the plain way; otherwise by its name.
#pragma once

#include "common/family/state.hpp"
#include "common/py_versions.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tv::tmg {

namespace py = pybind11;

// The members of a TMG IP base driver, by slot.
enum IpBaseSlot : std::size_t {
    kUdpSlot, kUdpPortSlot, kBaseLockSlot, kSendRetriesSlot, kRecvRetriesSlot, kReadBufferSlot, kConnErrSlot,
    kConnTimeSlot, kSentToSlot, kUnsettledSlot, kUnknownStreamsSlot, kStreamBufferSlot, kBaseCheckTimeSlot
};

// The members of a TMG master (both transports), by slot.
enum MasterSlot : std::size_t {
    kBaseDrvSlot, kAddressSlot, kCommLockSlot, kHandleSlot, kNextDataSlot, kLinkLockSlot, kLinkRetriesSlot,
    kTimeoutSlot, kPdTimerSlot, kLinkUnsettledSlot, kMasterConnErrSlot, kCheckTimeSlot
};

class TmgState {
public:
    TmgState(const char* holder, std::initializer_list<const char*> members)
        : state_(holder, members), count_(members.size()) {}

    // While the class is built, and once it is made (see family::HeldState).
    void declare(ClassBuilder& c) { state_.declare(c); }
    void attach(py::handle cls);

    // The held value of the member (borrowed), or null when the object has none or its class gives the name
    // another way. No Python code runs.
    PyObject* get(PyObject* obj, std::size_t slot) {
        family::StateHolder* h = state_.holder(obj);
        PyObject* v = h ? h->slots[slot] : nullptr;
        return v && (plain(Py_TYPE(obj)) >> slot & 1u) ? v : nullptr;
    }
    // The member as `getattr` gives it.
    Ref read(py::handle obj, std::size_t slot) {
        if (PyObject* v = get(obj.ptr(), slot)) return Ref::borrow(v);
        return Ref::steal(PyObject_GetAttr(obj.ptr(), state_.name(slot)));
    }
    // `obj.<member> = value`, in the holder where the class reads it from there.
    void write(py::handle obj, std::size_t slot, PyObject* value);

    PyObject* name(std::size_t slot) const { return state_.name(slot); }
    const family::HeldState& held() const { return state_; }

    // Every holder made from now on gets a payload of `make`; `payload` gives it (null for an object that holds
    // none).
    void payload(void* (*make)(), void (*drop)(void*), void* (*copy)(const void*)) {
        state_.payload(make, drop, copy);
    }
    void* payload(py::handle obj) const {
        family::StateHolder* h = state_.holder(obj.ptr());
        return h ? h->payload : nullptr;
    }

    // The payload of `obj`, its holder made when it has none; null for an object of another class.
    void* made_payload(py::handle obj);

private:
    // The slots whose names instances of `t` read from the holder, as bits.
    std::uint32_t plain(PyTypeObject* t) {
        if (const std::uint32_t* kept = classes_.find(t)) return *kept;
        const std::uint32_t mask = learn(t);
        classes_.keep(t, mask);
        return mask;
    }
    std::uint32_t learn(PyTypeObject* t) const;

    family::HeldState state_;
    std::size_t count_;
    std::vector<PyObject*> descrs_;
    ClassTable<std::uint32_t, 4> classes_;
};

// The holders of the base driver and of the masters (made with the classes; null before). A master's holder has
// the settling requests of its serial link as payload (`usb::Settles`).
TmgState& ip_base_state();
TmgState& master_state();

}  // namespace tv::tmg
