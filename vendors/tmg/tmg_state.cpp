/*
 * Decides, class by class, whether a driver member may be taken straight from its holder slot or
 * must go through Python attribute access. attach() records the descriptors of the finished class,
 * learn() compares a type's own lookups with them, and plain() in the header keeps the resulting
 * mask for get() and write(). attach() has to run first: with no descriptors recorded, learn()
 * yields 0 and that mask is kept.
 */
#include "vendors/tmg/tmg_state.hpp"

#include "vendors/tmg/tmg_usb_exchange.hpp"

namespace tv::tmg {

void TmgState::attach(py::handle cls) {
    state_.attach(cls);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    descrs_.clear();
    for (std::size_t slot = 0; slot < count_; ++slot) descrs_.push_back(type_lookup(type, state_.name(slot)));
}

std::uint32_t TmgState::learn(PyTypeObject* t) const {
    if (!reads_generically(t) || t->tp_setattro != PyObject_GenericSetAttr) return 0;
    // One bit per slot, so a subclass that redefines only slot 1 of three gets 0b101; 32 bits hold
    // the 13 and 12 members declared below.
    std::uint32_t mask = 0;
    for (std::size_t slot = 0; slot < descrs_.size(); ++slot)
        if (descrs_[slot] && type_lookup(t, state_.name(slot)) == descrs_[slot]) mask |= 1u << slot;
    return mask;
}

void TmgState::write(py::handle obj, std::size_t slot, PyObject* value) {
    if (state_.holder(obj.ptr()) && (plain(Py_TYPE(obj.ptr())) >> slot & 1u)) {
        state_.set(obj, slot, value);
        return;
    }
    if (PyObject_SetAttr(obj.ptr(), state_.name(slot), value) < 0) throw py::error_already_set();
}

void* TmgState::made_payload(py::handle obj) {
    if (family::StateHolder* h = state_.holder(obj.ptr())) return h->payload;
    // The type test comes before make(), so an unrelated object gets null and no holder.
    if (!state_.type() || !PyObject_TypeCheck(obj.ptr(), state_.type())) return nullptr;
    return state_.make(obj)->payload;
}

TmgState& ip_base_state() {
    static TmgState* s = new TmgState("_tvState", {"_udp", "_udpport", "_threadLock", "_sendRetries", "_recvRetries",
                                                   "_readBuffer", "_hasConnErr", "lastConnTime", "_sentTo",
                                                   "_unsettledMasters", "_pdUnknownStreams", "_pdStreamBuffer",
                                                   "_lastEventCheckTime"});
    return *s;
}

TmgState& master_state() {
    static TmgState* s = [] {
        // Names stand in the order of MasterSlot, whose values index them.
        auto* st = new TmgState("_tvState", {"baseDrv", "address", "_commThreadLock", "handle", "nextdata",
                                             "_threadLock", "_recvRetries", "_timeout", "_pdTimer",
                                             "_linkUnsettled", "_hasConnErr", "_lastEventCheckTime"});
        st->payload([]() -> void* { return new usb::Settles; }, [](void* p) { delete static_cast<usb::Settles*>(p); },
                    [](const void* p) -> void* { return new usb::Settles(*static_cast<const usb::Settles*>(p)); });
        return st;
    }();
    return *s;
}

}  // namespace tv::tmg
