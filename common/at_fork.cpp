#include "common/at_fork.hpp"

#include "common/gil.hpp"

namespace tv {

namespace {

PyObject* before_fork(PyObject*, PyObject*) {
    exit_stops_before_fork();
    family::link_turns_before_fork();
    Py_RETURN_NONE;
}

PyObject* after_fork_parent(PyObject*, PyObject*) {
    family::link_turns_after_fork(false);
    exit_stops_after_fork(false);
    Py_RETURN_NONE;
}

PyObject* after_fork_child(PyObject*, PyObject*) {
    family::link_turns_after_fork(true);
    exit_stops_after_fork(true);
    family::held_locks_after_fork_child();
    Py_RETURN_NONE;
}

PyMethodDef fork_defs[] = {
    {"_before_fork", before_fork, METH_NOARGS, "Holds the package's queues still for a fork."},
    {"_after_fork_parent", after_fork_parent, METH_NOARGS, "Lets the package's queues go on after a fork."},
    {"_after_fork_child", after_fork_child, METH_NOARGS, "Makes the package's queues and locks anew in a child."},
};

}  // namespace

void watch_fork() {
    static bool watched = false;  // under the GIL
    if (watched) return;
    watched = true;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref reg = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref before = Ref::steal(PyCFunction_New(&fork_defs[0], nullptr));
    Ref parent = Ref::steal(PyCFunction_New(&fork_defs[1], nullptr));
    Ref child = Ref::steal(PyCFunction_New(&fork_defs[2], nullptr));
    Ref kw = Ref::steal(Py_BuildValue("(sss)", "before", "after_in_parent", "after_in_child"));
    PyObject* args[] = {before.get(), parent.get(), child.get()};
    Ref::steal(PyObject_Vectorcall(reg.get(), args, 0, kw.get()));
}

}  // namespace tv
