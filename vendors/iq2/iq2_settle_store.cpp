// The settle log of a stream link, kept on the master between exchanges.
#include "vendors/iq2/iq2_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/iq2/iq2_link.hpp"

namespace tv::iq2 {

namespace settle_store {

bool whole(PyObject* o, unsigned long long& out) {
    if (!PyLong_Check(o)) return false;
    out = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The tuple `t` holds this log of `stream` already.
bool holds(PyObject* t, py::handle stream, unsigned long long writes, unsigned long long last, const SettleLog& log) {
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) != static_cast<Py_ssize_t>(3 + log.owed.size()) ||
        PyTuple_GET_ITEM(t, 0) != stream.ptr())
        return false;
    unsigned long long v = 0;
    if (!whole(PyTuple_GET_ITEM(t, 1), v) || v != writes || !whole(PyTuple_GET_ITEM(t, 2), v) || v != last) return false;
    Py_ssize_t i = 3;
    for (unsigned long long order : log.owed)
        if (!whole(PyTuple_GET_ITEM(t, i++), v) || v != order) return false;
    return true;
}

}  // namespace settle_store

// Kept as the tuple (stream, writes, last request, the owed settles...).
SettleLog settle_log_of(py::handle self, py::handle stream) {
    Ref kept = held_or_none(master_state(), self, kLinkSettlesSlot);
    if (!kept) return {};
    PyObject* t = kept.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 3 || PyTuple_GET_ITEM(t, 0) != stream.ptr()) return {};
    SettleLog log;
    if (!settle_store::whole(PyTuple_GET_ITEM(t, 1), log.writes) ||
        !settle_store::whole(PyTuple_GET_ITEM(t, 2), log.last_request))
        return {};
    for (Py_ssize_t i = 3; i < PyTuple_GET_SIZE(t); ++i) {
        unsigned long long order = 0;
        if (!settle_store::whole(PyTuple_GET_ITEM(t, i), order) || order > log.writes ||
            (!log.owed.empty() && order <= log.owed.back()))
            return {};
        log.owed.push_back(order);
    }
    return log;
}


void keep_settle_log(py::handle self, py::handle stream, const SettleLog& log) {
    // With no settle owed, the orders count only against later writes: they start again from 0, and the kept
    // log of a settled link stays as it is.
    const unsigned long long writes = log.owed.empty() ? 0 : log.writes;
    const unsigned long long last = log.owed.empty() ? 0 : log.last_request;
    if (Ref kept = held_or_none(master_state(), self, kLinkSettlesSlot))
        if (settle_store::holds(kept.get(), stream, writes, last, log)) return;
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(3 + log.owed.size())));
    if (!t) throw py::error_already_set();
    auto put = [&](Py_ssize_t i, PyObject* item) {
        if (!item) throw py::error_already_set();
        PyTuple_SET_ITEM(t.get(), i, item);
    };
    Py_INCREF(stream.ptr());
    put(0, stream.ptr());
    put(1, PyLong_FromUnsignedLongLong(writes));
    put(2, PyLong_FromUnsignedLongLong(last));
    Py_ssize_t i = 3;
    for (unsigned long long order : log.owed) put(i++, PyLong_FromUnsignedLongLong(order));
    held_put(master_state(), self, kLinkSettlesSlot, t.handle());
}

}  // namespace tv::iq2
