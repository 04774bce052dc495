#include "common/family/plain_lock.hpp"

#include "common/family/names.hpp"

namespace tv::family {

void lock_acquire(py::handle lock) {
    static PyObject* const name = attr_name("acquire");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

void lock_release(py::handle lock) {
    static PyObject* const name = attr_name("release");
    Ref::steal(PyObject_CallMethodNoArgs(lock.ptr(), name));
}

}  // namespace tv::family
