#include "common/errors.hpp"

#include "common/family/call.hpp"

namespace tv {

py::module_ halvix() {
    static PyObject* mod = nullptr;
    if (!mod) mod = py::module_::import("tarnvik.base.Halvix").release().ptr();
    return py::reinterpret_borrow<py::module_>(mod);
}

py::object halvix_attr(const char* name) { return halvix().attr(name); }

void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    throw py::error_already_set();
}

void raise_named(const char* cls, std::initializer_list<py::handle> args,
                 std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    Ref type = Ref::from(halvix_attr(cls));
    Ref exc = family::call_fn(type, args, keywords);
    raise(exc);
}

namespace {

void set_translated(const Error& e) {
    py::module_ mod = halvix();
    py::module_ builtins = py::module_::import("builtins");
    py::object cls = py::hasattr(mod, e.cls.c_str()) ? mod.attr(e.cls.c_str()) : builtins.attr(e.cls.c_str());
    py::object inst = cls.attr("__new__")(cls);
    py::object base = mod.attr("VarneloException");
    if (PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1) {
        py::object code = e.code ? py::object(py::int_(*e.code)) : py::object(py::int_(-1));
        base.attr("__init__")(inst, py::str(e.what()), code);
    } else {
        builtins.attr("BaseException").attr("__init__")(inst, py::str(e.what()));
    }
    PyErr_SetObject(cls.ptr(), inst.ptr());
}

}  // namespace

void raise_as_python(const Error& e) {
    set_translated(e);
    throw py::error_already_set();
}

void register_translator() {
    static bool done = false;
    if (done) return;
    done = true;
    py::register_exception_translator([](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const Error& e) {
            try {
                set_translated(e);
            } catch (py::error_already_set& inner) {
                inner.restore();
            }
        }
    });
}

}  // namespace tv
