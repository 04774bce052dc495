#include "common/at_fork.hpp"

#include "common/family/names.hpp"
#include "common/family/serial_line.hpp"
#include "common/gil.hpp"
#include "common/net_socket.hpp"

#include <pthread.h>

#include <vector>

namespace tv {

namespace {

// Inside fork() itself, after the interpreter's own handlers: no Python code runs between these and the fork, so
// no thread that has taken the GIL from the forking one waits for a mutex held here.
void prepare() {
    exit_stops_before_fork();
    family::link_turns_before_fork();
    net::sockets_before_fork();
    family::serial_lines_before_fork();
}

void parent() {
    family::serial_lines_after_fork(false);
    net::sockets_after_fork(false);
    family::link_turns_after_fork(false);
    exit_stops_after_fork(false);
}

void child() {
    main_thread_after_fork_child();
    family::serial_lines_after_fork(true);
    net::sockets_after_fork(true);
    family::link_turns_after_fork(true);
    exit_stops_after_fork(true);
}

std::vector<void (*)()>& child_steps() {
    static auto* steps = new std::vector<void (*)()>();
    return *steps;
}

// In the child of os.fork(), with the GIL: what needs Python.
PyObject* after_fork_child(PyObject*, PyObject*) {
    family::held_locks_after_fork_child();
    for (auto step : child_steps()) {
        try {
            step();
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_WriteUnraisable(nullptr);
        }
    }
    Py_RETURN_NONE;
}

PyMethodDef child_def = {"_after_fork_child", after_fork_child, METH_NOARGS,
                         "Releases the link locks that threads of the parent held."};

}  // namespace

void add_fork_child_step(void (*step)()) { child_steps().push_back(step); }

void watch_fork() {
    static bool watched = false;  // under the GIL
    if (watched) return;
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref reg = Ref::steal(PyObject_GetAttrString(os.get(), "register_at_fork"));
    Ref fn = Ref::steal(PyCFunction_New(&child_def, nullptr));
    PyObject* args[] = {fn.get()};
    Ref::steal(PyObject_Vectorcall(reg.get(), args, 0, family::kw_names({"after_in_child"})));
    pthread_atfork(prepare, parent, child);
    watched = true;
}

}  // namespace tv
