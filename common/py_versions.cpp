#include "common/py_versions.hpp"

namespace tv {

unsigned int assign_class_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    // 3.11 gives a class its tag when its attribute cache looks a name up in it.
    static PyObject* const probe = PyUnicode_InternFromString("__tv_no_such_attribute__");
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), probe);
    if (found) Py_DECREF(found);
    else PyErr_Clear();
#endif
    return type->tp_version_tag;
}

PyObject* type_dict(PyTypeObject* type) {
    // A new reference that the class also holds: the namespace lives as long as the class.
    PyObject* d = PyType_GetDict(type);
    Py_XDECREF(d);
    return d;
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        PyObject* d = type_dict(type);
        PyObject* v = d ? PyDict_GetItemWithError(d, name) : nullptr;
        if (!v) PyErr_Clear();
        return v;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* d = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (!d) continue;
        PyObject* v = PyDict_GetItemWithError(d, name);
        if (v) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

int change_attr(PyObject* obj, PyObject* name, PyObject* value, ClassReads<2>& reads) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro == PyObject_GenericSetAttr && !reads.of(type, name).found) {
        PyObject* dict = instance_dict(obj);
        PyObject* now = nullptr;
        const int found = dict ? dict_entry(dict, name, &now) : 0;
        if (found < 0) return -1;
        if (found && now == value) return 0;
    }
    return PyObject_SetAttr(obj, name, value);
}

PyObject* instance_dict_slow(PyObject* obj) {
    // A class's namespace is its own: the generic read would give a built-in class a new one.
    if (PyType_Check(obj)) return type_dict(reinterpret_cast<PyTypeObject*>(obj));
    PyTypeObject* t = Py_TYPE(obj);
    if (!(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset == 0) return nullptr;
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    // The object holds its dictionary: the reference given here is not needed.
    Py_DECREF(d);
    return d;
}

namespace {

// The attribute read the interpreter gives a class with a `__getattr__`: the plain read first, the hook on a
// miss. Taken from a class made for the purpose; null when that fails. Made under the GIL without a static
// guard: making a class may run Python code and give the GIL up, and a thread that then waited on a guard
// with the GIL held would never let the first one finish.
getattrofunc getattr_hook() {
    static getattrofunc hook = nullptr;
    static bool known = false;
    if (known) return hook;
    getattrofunc found = nullptr;
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* fn = builtins ? PyObject_GetAttrString(builtins, "getattr") : nullptr;
    Py_XDECREF(builtins);
    if (fn) {
        PyObject* cls =
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){sO}", "_hook", "__getattr__", fn);
        if (cls) {
            found = reinterpret_cast<PyTypeObject*>(cls)->tp_getattro;
            Py_DECREF(cls);
            if (found == PyObject_GenericGetAttr) found = nullptr;
        } else {
            PyErr_Clear();
        }
        Py_DECREF(fn);
    } else {
        PyErr_Clear();
    }
    hook = found;
    known = true;
    return hook;
}

}  // namespace

bool reads_generically(PyTypeObject* t) {
    if (t->tp_getattro == PyObject_GenericGetAttr) return true;
    if (!t->tp_getattro || t->tp_getattro != getattr_hook()) return false;
    static PyObject* name = nullptr;
    if (!name) name = PyUnicode_InternFromString("__getattribute__");
    PyObject* own = type_lookup(&PyBaseObject_Type, name);
    return own && type_lookup(t, name) == own;
}

void ClassRead::learn(PyTypeObject* t, PyObject* name) {
    const bool generic = reads_generically(t);
    PyObject* descr = type_lookup(t, name);
    // The look-ups give the class a tag where it can have one.
    tag = class_version(t);
    type = t;
    found = descr;
    const bool data_descr = descr && Py_TYPE(descr)->tp_descr_set;
    class_value = descr && !Py_TYPE(descr)->tp_descr_get ? descr : nullptr;
    direct = tag && generic && !data_descr;
    member = tag && generic && descr && is_held_member(descr) ? descr : nullptr;
}

}  // namespace tv
