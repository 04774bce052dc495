// The members the ifm hot paths read, held in C++ by the masters and base drivers (`_tvState`, and the USB
// master's link under `_tvUsbState`). Each keeps its name as a data descriptor of the class.
#pragma once

#include "common/family/state.hpp"

#include <cstddef>

namespace tv::ifm {

namespace py = pybind11;

// IfmMasterDriver and its subclasses.
enum MasterSlot : std::size_t {
    kMasterAddress, kMasterBase, kMasterCommAddr, kMasterConnected, kMasterPortModes, kMasterDioModes,
    kMasterInspLevels
};
// IfmUsbSerialMasterDriver: the serial link.
enum UsbSlot : std::size_t {
    kUsbHandle, kUsbTimeout, kUsbRetries, kUsbLock, kUsbUnsettled, kUsbOwed, kUsbConnErr, kUsbLastCheck
};
// IfmIpBaseDriver: the client id and the per-master tables of the HTTP exchange.
enum IpBaseSlot : std::size_t { kIpCid, kIpLastCheck, kIpLocks, kIpConnErr };
// IfmUsbSerialBaseDriver.
enum UsbBaseSlot : std::size_t { kUsbBaseCid };

const family::HeldState& master_state();
const family::HeldState& usb_state();
const family::HeldState& ip_base_state();
const family::HeldState& usb_base_state();

// The class statements: the members before `finish`, the holder's place once the class is made.
void declare_master_state(ClassBuilder& c);
void declare_usb_state(ClassBuilder& c);
void declare_ip_base_state(ClassBuilder& c);
void declare_usb_base_state(ClassBuilder& c);
void attach_master_state(py::handle cls);
void attach_usb_state(py::handle cls);
void attach_ip_base_state(py::handle cls);
void attach_usb_base_state(py::handle cls);

// The member as `getattr` gives it: the held value, else the read by its name.
inline Ref held(const family::HeldState& s, py::handle obj, std::size_t slot) { return s.read(obj, slot); }

// The member, or empty where the object plainly lacks it (nothing held, and a class that reads its attributes as
// `object` does); any other object is asked by the name, a failed read taken for absence.
Ref held_or_absent(const family::HeldState& s, py::handle obj, std::size_t slot);

// Writes the member: into the holder where the object's class writes attributes as `object` does, else through
// the name. With `changed_only`, a plain write that would store the value already held is left out.
void hold(const family::HeldState& s, py::handle obj, std::size_t slot, PyObject* value, bool changed_only = false);

// `base._cid` of a master's base driver.
Ref base_client_id(py::handle base);

}  // namespace tv::ifm
