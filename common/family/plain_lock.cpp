#include "common/family/plain_lock.hpp"

#include "common/family/names.hpp"

#include <pythread.h>

namespace tv::family {

namespace {

#if PY_VERSION_HEX < 0x030D0000
// The plain lock's object as the interpreters before 3.13 lay it out. Used only after `layout_known` has seen
// a lock of the running interpreter behave as this layout says.
struct PlainLock {
    PyObject_HEAD
    PyThread_type_lock lock;
    PyObject* weakrefs;
    char locked;
};

PyTypeObject* plain_type = nullptr;  // null: the layout was not confirmed, every call goes through the method

// Whether the layout holds here: a fresh lock taken and given back through its methods must show in the
// fields. Checked once, under the GIL; a failure leaves the methods in use.
bool layout_known() {
    static int known = -1;  // no static guard: the check runs Python calls
    if (known >= 0) return known == 1;
    bool ok = false;
    PyObject* thread = PyImport_ImportModule("_thread");
    PyObject* made = thread ? PyObject_CallMethod(thread, "allocate_lock", nullptr) : nullptr;
    if (made && Py_TYPE(made)->tp_basicsize == static_cast<Py_ssize_t>(sizeof(PlainLock))) {
        auto* l = reinterpret_cast<PlainLock*>(made);
        bool steps = l->lock && l->locked == 0;
        PyObject* r = steps ? PyObject_CallMethod(made, "acquire", nullptr) : nullptr;
        steps = r && l->locked == 1 && PyThread_acquire_lock(l->lock, NOWAIT_LOCK) == 0;
        Py_XDECREF(r);
        r = steps ? PyObject_CallMethod(made, "release", nullptr) : nullptr;
        steps = r && l->locked == 0 && PyThread_acquire_lock(l->lock, NOWAIT_LOCK) == 1;
        if (steps) PyThread_release_lock(l->lock);
        Py_XDECREF(r);
        ok = steps;
        if (ok) plain_type = Py_TYPE(made);
    }
    Py_XDECREF(made);
    Py_XDECREF(thread);
    PyErr_Clear();
    known = ok ? 1 : 0;
    return ok;
}

PlainLock* plain(PyObject* lock) {
    if (!plain_type && !layout_known()) return nullptr;
    return Py_TYPE(lock) == plain_type ? reinterpret_cast<PlainLock*>(lock) : nullptr;
}
#endif

}  // namespace

void lock_acquire(py::handle lock) {
#if PY_VERSION_HEX < 0x030D0000
    if (PlainLock* l = plain(lock.ptr())) {
        if (PyThread_acquire_lock(l->lock, NOWAIT_LOCK)) {
            l->locked = 1;
            return;
        }
    }
#endif
    static PyObject* const name = attr_name("acquire");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

void lock_release(py::handle lock) {
#if PY_VERSION_HEX < 0x030D0000
    if (PlainLock* l = plain(lock.ptr())) {
        if (l->locked) {
            PyThread_release_lock(l->lock);
            l->locked = 0;
            return;
        }
    }
#endif
    static PyObject* const name = attr_name("release");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

}  // namespace tv::family
