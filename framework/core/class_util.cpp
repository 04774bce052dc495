#include "framework/core/class_util.hpp"

#include <memory>

namespace tv::framework {

namespace {

// A coroutine of one C++ step: the body runs at the first send and its result ends the coroutine.
struct PendingOp {
    std::function<py::object()> body;
    bool done = false;
};

py::object pending_op_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    // A private scope: the type is no name of the module's contract.
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelBase"));
    py::class_<PendingOp> cls(scope, "coroutine", py::module_local());
    auto send = [](PendingOp& op, py::object) -> py::object {
        if (op.done) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            throw py::error_already_set();
        }
        op.done = true;
        py::object result = op.body();
        PyErr_SetObject(PyExc_StopIteration, py::make_tuple(result).ptr());
        throw py::error_already_set();
    };
    cls.def("send", send);
    cls.def("__next__", [send](PendingOp& op) { return send(op, py::none()); });
    cls.def("__await__", [](py::object self) { return self; });
    cls.def("__iter__", [](py::object self) { return self; });
    cls.def("throw", [](PendingOp& op, py::object typ, py::object val, py::object tb) -> py::object {
        op.done = true;
        py::object exc = val.is_none() ? typ : val;
        raise(exc);
    }, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    cls.def("close", [](PendingOp& op) { op.done = true; });
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
    type = cls.release().ptr();
    return py::reinterpret_borrow<py::object>(type);
}

}  // namespace

void add_ops(ClassBuilder& c, const std::vector<Op>& ops, const Impl& fallback) {
    for (const Op& op : ops) {
        Impl body = op.impl ? op.impl : fallback;
        switch (op.kind) {
            case OpKind::Method: c.def(op.name, op.params, body, op.doc); break;
            case OpKind::Static: c.def_static(op.name, op.params, body, op.doc); break;
            case OpKind::Class: c.def_class(op.name, op.params, body, op.doc); break;
            case OpKind::Async: c.def(op.name, op.params, async_op(body), op.doc); break;
            case OpKind::StaticAsync: c.def_static(op.name, op.params, async_op(body), op.doc); break;
        }
    }
}

py::object from_import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

Impl abstract() {
    return [](Args&) -> py::object { raise(halvix_attr("NotImplementedAbstract")()); };
}

Impl async_op(Impl body) {
    auto shared = std::make_shared<Impl>(std::move(body));
    return [shared](Args& a) -> py::object {
        pending_op_type();
        PendingOp op;
        op.body = [shared]() -> py::object {
            Args none;
            return (*shared)(none);
        };
        return py::cast(std::move(op));
    };
}


py::object finish_nested(ClassBuilder& c, py::module_& m, const std::string& outer) {
    c.attr("__qualname__", py::str(outer + "." + c.name()));
    const char* n = c.name().c_str();
    py::object previous = py::getattr(m, n, py::none());
    bool had = py::hasattr(m, n);
    py::object cls = c.finish();
    if (had) m.attr(n) = previous;
    else py::delattr(m, n);
    return cls;
}

namespace {
PyObject* framework_module = nullptr;
}

void set_framework_module(py::module_ m) { framework_module = m.inc_ref().ptr(); }

py::module_ fw() { return py::reinterpret_borrow<py::module_>(framework_module); }

void log_debug(const char* text) {
    py::object iodd = halvix_attr("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return;
    iodd.attr("_logger").attr("debug")(text);
}

}  // namespace tv::framework
