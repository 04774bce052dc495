#include "common/family/plain_lock.hpp"

#include "common/family/names.hpp"
#include "common/py_versions.hpp"

namespace tv::family {

namespace {

// `acquire` and `release` of the interpreter's own lock class, kept for the process: an instance of exactly that
// class has no attributes of its own and the class takes none, so a call of the class's method is the call of
// the instance's. Found once under the GIL; null when the class cannot be read.
struct PlainLockMethods {
    PyTypeObject* type = nullptr;
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
};

const PlainLockMethods& plain_lock_methods() {
    static PlainLockMethods m;
    static bool known = false;  // no static guard: the import may run Python code
    if (known) return m;
    PyObject* thread = PyImport_ImportModule("_thread");
    PyObject* type = thread ? PyObject_GetAttrString(thread, "LockType") : nullptr;
    if (type && PyType_Check(type)) {
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        PyObject* acquire = type_lookup(t, attr_name("acquire"));
        PyObject* release = type_lookup(t, attr_name("release"));
        if (acquire && release && !known) {
            Py_INCREF(type);
            Py_INCREF(acquire);
            Py_INCREF(release);
            m = {t, acquire, release};
        }
    }
    Py_XDECREF(type);
    Py_XDECREF(thread);
    PyErr_Clear();
    known = true;
    return m;
}

}  // namespace

void lock_acquire(py::handle lock) {
    const PlainLockMethods& m = plain_lock_methods();
    if (m.type && Py_TYPE(lock.ptr()) == m.type) {
        PyObject* self = lock.ptr();
        Ref::steal(PyObject_Vectorcall(m.acquire, &self, 1, nullptr));
        return;
    }
    static PyObject* const name = attr_name("acquire");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

void lock_release(py::handle lock) {
    const PlainLockMethods& m = plain_lock_methods();
    if (m.type && Py_TYPE(lock.ptr()) == m.type) {
        PyObject* self = lock.ptr();
        Ref::steal(PyObject_Vectorcall(m.release, &self, 1, nullptr));
        return;
    }
    static PyObject* const name = attr_name("release");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

}  // namespace tv::family
