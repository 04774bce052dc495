#include "common/class_toolkit.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv {

namespace {

// A coroutine of one C++ step: its body runs at the first send, and the body's result ends it.
py::object coroutine_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    // A private scope: the type is no name of any module's contract; it keeps the framework
    // module's name, whose operations use it most.
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelBase"));
    ClassBuilder c(scope, "coroutine", {}, "Coroutine of an asynchronous operation.");
    auto send = [](py::handle self) -> py::object {
        if (is_true(self.attr("_done"))) throw Error("RuntimeError", "cannot reuse already awaited coroutine");
        self.attr("_done") = true;
        py::object result = self.attr("_body")();
        PyErr_SetObject(PyExc_StopIteration, py::make_tuple(result).ptr());
        throw py::error_already_set();
    };
    c.def("send", {"value"}, [send](Args& a) { return send(a[0]); });
    c.def("__next__", {}, [send](Args& a) { return send(a[0]); });
    c.def("__await__", {}, [](Args& a) { return py::reinterpret_borrow<py::object>(a[0]); });
    c.def("__iter__", {}, [](Args& a) { return py::reinterpret_borrow<py::object>(a[0]); });
    c.def("throw", {"typ", arg("val") = py::none(), arg("tb") = py::none()}, [](Args& a) -> py::object {
        a[0].attr("_done") = true;
        raise(a[2].is_none() ? a[1] : a[2]);
    });
    c.def("close", {}, [](Args& a) {
        a[0].attr("_done") = true;
        return py::none();
    });
    py::object cls = c.finish();
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
    type = leak(cls);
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
    if (py::object value = getattr_or_null(mod, name)) return value;
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

Impl abstract() {
    return [](Args&) -> py::object { raise_named("NotImplementedAbstract"); };
}

Impl async_op(Impl body) {
    FunctionSpec spec;
    spec.name = "body";
    py::object run = make_function(spec, std::move(body));
    return [run](Args&) -> py::object {
        py::object cls = coroutine_type();
        py::object coro = cls.attr("__new__")(cls);
        coro.attr("_body") = run;
        coro.attr("_done") = false;
        return coro;
    };
}

}  // namespace tv
