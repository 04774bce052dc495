// The state of the REST master and base drivers that their requests read, held in C++ under `_tvState`: the
// members keep their names as data descriptors of the class (common/family/state.hpp).
#pragma once

#include "common/family/state.hpp"

#include <cstddef>

namespace tv::rest {

namespace py = pybind11;

// RestMasterDriver and its subclasses.
enum MasterSlot : std::size_t {
    kCommAddrSlot, kSendRcvSlot, kAuthSlot, kConnectedSlot, kCommLockSlot, kPdOutValidSlot, kCqIqInSlot,
    kCqIqOutSlot, kPortModesSlot, kPortsActivatedSlot, kMasterInfoSlot
};
// RestIpBaseDriver and its subclasses.
enum BaseSlot : std::size_t {
    kActiveSlot, kHttpSlot, kHttpTimeoutSlot, kMaxConnectionsSlot, kDiscoverRetriesSlot, kEventLatestSlot,
    kLastOptionsSlot, kLastEventSlot, kStatusEventsSlot, kBaseConnectedSlot, kConnErrSlot, kLastCheckSlot,
    kLocksSlot
};

const family::HeldState& master_state();
const family::HeldState& base_state();

// The member as a read by its name gives it: the held value, else the attribute.
inline Ref master_member(py::handle self, MasterSlot slot) { return master_state().read(self, slot); }
inline Ref base_member(py::handle self, BaseSlot slot) { return base_state().read(self, slot); }

// Stores a member: into the holder of an object of the class, else through its name.
void put_member(const family::HeldState& state, py::handle obj, std::size_t slot, py::handle value);

void declare_master_state(ClassBuilder& c);
void attach_master_state(py::handle cls);
void declare_base_state(ClassBuilder& c);
void attach_base_state(py::handle cls);

}  // namespace tv::rest
