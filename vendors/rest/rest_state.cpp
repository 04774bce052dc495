#include "vendors/rest/rest_state.hpp"

namespace tv::rest {

namespace {

// Made once, for the process's life, while the module's classes are made.
family::HeldState& master_held() {
    static family::HeldState* const s = new family::HeldState(
        "_tvState", {"_commAddr", "_sendRcv", "_auth", "_connected", "_commThreadLock", "_pdOutValid",
                     "_cqIqInStates", "_cqIqOutStates", "_portModes", "_portsActivated", "_masterInfo"});
    return *s;
}

family::HeldState& base_held() {
    static family::HeldState* const s = new family::HeldState(
        "_tvState", {"_active", "_http", "_httpTimeout", "_maxConnections", "_discoverRetries", "_eventReadLastest",
                     "_lastOptions", "_lastEvent", "_statusEvents", "_connected", "_hasConnErr",
                     "_lastEventCheckTime", "_masterThreadLocks"});
    return *s;
}

}  // namespace

const family::HeldState& master_state() { return master_held(); }
const family::HeldState& base_state() { return base_held(); }

void put_member(const family::HeldState& state, py::handle obj, std::size_t slot, py::handle value) {
    state.put(obj, slot, value.ptr());
}

void declare_master_state(ClassBuilder& c) { master_held().declare(c); }
void attach_master_state(py::handle cls) { master_held().attach(cls); }
void declare_base_state(ClassBuilder& c) { base_held().declare(c); }
void attach_base_state(py::handle cls) { base_held().attach(cls); }

}  // namespace tv::rest
