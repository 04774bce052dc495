#include "common/function.hpp"

#include "common/family/call.hpp"

#include <pybind11/detail/exception_translation.h>

#include "common/gil.hpp"
#include "common/pyutil.hpp"

#include <memory>

namespace tv {

namespace {

struct FuncData {
    FunctionSpec spec;
    Impl impl;  // empty once the collector has cleared the function
    std::vector<py::object> names;     // interned names of the plain parameters
    std::vector<py::object> defaults;  // per plain parameter; null when required
    size_t nplain = 0;
    size_t npositional = 0;  // plain parameters that may be given by position; the rest by name only
    size_t npositional_defaults = 0;
    bool has_varargs = false;
    bool has_varkw = false;
    std::string varargs_name, varkw_name;
    std::string text_signature;
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncData* data;
    PyObject* weakrefs;
};

PyTypeObject FunctionType{};
PyTypeObject MethodType{};

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

// Python's listing of missing names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (names.size() == 2) ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

PyObject* type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return nullptr;
}

// The forced-unwind object that TV_PASS_THREAD_EXIT catches has no storage, which the null check would report.
#define TV_FORCED_UNWIND_SAFE __attribute__((no_sanitize("null")))

// Runs `body` under Python's error conventions (see call_guarded).
template <typename F>
TV_FORCED_UNWIND_SAFE PyObject* guarded(F&& body) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } TV_PASS_THREAD_EXIT catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// On the main thread, before a call returns: the handlers of signals that came while it ran. Left pending, the
// interpreter may run them after the caller's own `try` has ended (CPython 3.13 at a loop's back-edge), where
// their exception escapes the caller's handler. A handler's exception replaces the call's outcome; a failure it
// replaces stays its context.
PyObject* signals_before_return(PyObject* result) {
    if (result) {
        if (PyErr_CheckSignals() < 0) {
            Py_DECREF(result);
            return nullptr;
        }
        return result;
    }
    PyObject* failure = PyErr_GetRaisedException();
    if (PyErr_CheckSignals() < 0) {
        if (failure) {
            PyObject* raised = PyErr_GetRaisedException();
            PyException_SetContext(raised, failure);
            PyErr_SetRaisedException(raised);
        }
        return nullptr;
    }
    PyErr_SetRaisedException(failure);
    return nullptr;
}

}  // namespace

py::tuple Args::varargs() const {
    py::tuple t(nextra_);
    for (Py_ssize_t i = 0; i < nextra_; ++i) {
        Py_INCREF(extra_[i]);
        PyTuple_SET_ITEM(t.ptr(), i, extra_[i]);
    }
    return t;
}

py::dict Args::kwargs() const {
    if (kw_) return py::reinterpret_borrow<py::dict>(kw_);
    return py::dict();
}

py::handle Args::closure(size_t i) const {
    if (!closure_ || i >= closure_->size() || !(*closure_)[i]) throw py::index_error("closure object missing");
    return (*closure_)[i];
}

PyObject* call_guarded(const std::function<py::object()>& body) {
    return guarded([&] { return body().release().ptr(); });
}

// Binds a call as CPython binds one to a Python function, with its checks in the same order: positional
// arguments, then keywords (unknown or repeated names), then surplus positional arguments, then missing ones.
struct CallBinder {
    // The dictionary of surplus keywords is released by hand: a thread that the interpreter ends at exit
    // is unwound through here without the GIL and must leave without touching Python again.
    static TV_FORCED_UNWIND_SAFE PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                PyObject* kwnames) {
        const bool main = on_main_thread();
        PyObject* result = guarded([&]() TV_FORCED_UNWIND_SAFE {
            // A signal the interpreter's loop has lost sight of (another thread took it, and a wait of that
            // thread put the loop's flag back) is seen here: the main thread runs its handler before the call.
            if (main && PyErr_CheckSignals() < 0) return static_cast<PyObject*>(nullptr);
            PyObject* kwdict = nullptr;
            try {
                PyObject* result = bind_and_run(callable, args, nargsf, kwnames, kwdict);
                Py_XDECREF(kwdict);
                return result;
            } TV_PASS_THREAD_EXIT catch (...) {
                Py_XDECREF(kwdict);
                throw;
            }
        });
        // Before the call returns, on success and on failure alike.
        return main ? signals_before_return(result) : result;
    }

    static TV_FORCED_UNWIND_SAFE PyObject* bind_and_run(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                        PyObject* kwnames, PyObject*& kwdict) {
        FuncData& d = *reinterpret_cast<FuncObject*>(callable)->data;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const char* qn = d.spec.qualname.c_str();
        if (!d.impl) {
            PyErr_Format(PyExc_ReferenceError, "%s() was cleared by the garbage collector", qn);
            return nullptr;
        }

        PyObject* stack_slots[12];
        std::vector<PyObject*> heap_slots;
        PyObject** slots = stack_slots;
        if (d.nplain > 12) {
            heap_slots.resize(d.nplain);
            slots = heap_slots.data();
        }
        for (size_t i = 0; i < d.nplain; ++i) slots[i] = nullptr;

        Args a;
        a.slots_ = slots;
        a.n_ = d.nplain;
        a.closure_ = &d.spec.closure;
        const size_t npos = static_cast<size_t>(nargs);
        const size_t npositional = d.npositional;
        const bool too_many = npos > npositional && !d.has_varargs;
        if (npos > npositional && d.has_varargs) {
            a.extra_ = args + npositional;
            a.nextra_ = nargs - static_cast<Py_ssize_t>(npositional);
        }
        const size_t ncopy = npos < npositional ? npos : npositional;
        for (size_t i = 0; i < ncopy; ++i) slots[i] = args[i];

        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* value = args[nargs + k];
                size_t idx = d.nplain;
                // Callers' names are nearly always the interned ones: match by identity before comparing text.
                for (size_t i = 0; i < d.nplain; ++i) {
                    if (d.names[i].ptr() == key) {
                        idx = i;
                        break;
                    }
                }
                if (idx == d.nplain) {
                    for (size_t i = 0; idx == d.nplain && i < d.nplain; ++i) {
                        if (PyUnicode_Compare(d.names[i].ptr(), key) == 0) idx = i;
                    }
                    if (PyErr_Occurred()) return nullptr;
                }
                if (idx < d.nplain) {
                    if (slots[idx]) {
                        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'", qn, key);
                        return nullptr;
                    }
                    slots[idx] = value;
                } else if (d.has_varkw) {
                    if (!kwdict && !(kwdict = PyDict_New())) return nullptr;
                    if (PyDict_SetItem(kwdict, key, value) < 0) return nullptr;
                } else {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", qn, key);
                    return nullptr;
                }
            }
        }
        if (too_many) {
            size_t kwonly_given = 0;
            for (size_t i = npositional; i < d.nplain; ++i) kwonly_given += slots[i] != nullptr;
            const bool ranged = d.npositional_defaults != 0;
            std::string takes = ranged ? "from " + std::to_string(npositional - d.npositional_defaults) + " to " +
                                             std::to_string(npositional)
                                       : std::to_string(npositional);
            std::string given = std::to_string(npos);
            if (kwonly_given)
                given += std::string(" positional argument") + plural(npos) + " (and " + std::to_string(kwonly_given) +
                         " keyword-only argument" + plural(kwonly_given) + ")";
            return type_error(std::string(qn) + "() takes " + takes + " positional argument" +
                              (ranged ? "s" : plural(npositional)) + " but " + given +
                              (npos == 1 && !kwonly_given ? " was" : " were") + " given");
        }
        std::vector<std::string> missing, missing_kw;
        for (size_t i = 0; i < d.nplain; ++i) {
            if (slots[i]) continue;
            if (d.defaults[i]) {
                slots[i] = d.defaults[i].ptr();
            } else {
                (i < npositional ? missing : missing_kw).push_back(PyUnicode_AsUTF8(d.names[i].ptr()));
            }
        }
        if (!missing.empty())
            return type_error(std::string(qn) + "() missing " + std::to_string(missing.size()) +
                              " required positional argument" + plural(missing.size()) + ": " + join_names(missing));
        if (!missing_kw.empty())
            return type_error(std::string(qn) + "() missing " + std::to_string(missing_kw.size()) +
                              " required keyword-only argument" + plural(missing_kw.size()) + ": " +
                              join_names(missing_kw));
        a.kw_ = kwdict;
        // As CPython's own functions do: a body that ends up calling itself is a RecursionError, not a crash.
        if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
        PyObject* result;
        try {
            result = d.impl(a).release().ptr();
        } TV_PASS_THREAD_EXIT catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        return result;
    }
};

namespace {

FuncData& data_of(PyObject* self) { return *reinterpret_cast<FuncObject*>(self)->data; }

int func_traverse(PyObject* self, visitproc visit, void* arg) {
    FuncData* d = reinterpret_cast<FuncObject*>(self)->data;
    if (!d) return 0;
    for (const py::object& o : d->spec.closure) Py_VISIT(o.ptr());
    for (const py::object& o : d->defaults) Py_VISIT(o.ptr());
    return 0;
}

// Drops what may close a cycle. The objects go only after the function no longer refers to them, since
// dropping one may run code that reaches the function again.
int func_clear(PyObject* self) {
    FuncData& d = data_of(self);
    std::vector<py::object> closure, defaults;
    Impl impl;
    closure.swap(d.spec.closure);
    impl.swap(d.impl);
    defaults.resize(d.defaults.size());
    defaults.swap(d.defaults);
    return 0;
}

void func_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    FuncData* d = f->data;
    f->data = nullptr;
    delete d;
    Py_TYPE(self)->tp_free(self);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.name.c_str()); }
PyObject* get_qualname(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.qualname.c_str()); }
PyObject* get_module(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.module.c_str()); }
PyObject* get_doc(PyObject* self, void*) {
    const auto& doc = data_of(self).spec.doc;
    if (doc.empty()) Py_RETURN_NONE;
    return PyUnicode_FromString(doc.c_str());
}
// The closure object whose signature a function shows, else null (borrowed).
PyObject* shown_function(PyObject* self) {
    const FuncData& d = data_of(self);
    const int i = d.spec.signature_of;
    return i >= 0 && static_cast<size_t>(i) < d.spec.closure.size() ? d.spec.closure[i].ptr() : nullptr;
}

PyObject* get_text_signature(PyObject* self, void*) {
    if (PyObject* shown = shown_function(self)) return PyObject_GetAttrString(shown, "__text_signature__");
    return PyUnicode_FromString(data_of(self).text_signature.c_str());
}

// The signature with the default objects themselves, for defaults that the text cannot spell.
PyObject* get_signature(PyObject* self, void*) {
    return guarded([&] {
        const FuncData& d = data_of(self);
        py::module_ inspect = py::module_::import("inspect");
        if (PyObject* shown = shown_function(self))
            return inspect.attr("signature")(py::handle(shown)).release().ptr();
        py::object parameter = inspect.attr("Parameter");
        py::list params;
        auto add = [&](const std::string& name, const char* kind, py::handle def) {
            py::object p = def ? parameter(name, parameter.attr(kind), py::arg("default") = def)
                               : parameter(name, parameter.attr(kind));
            params.append(p);
        };
        for (size_t i = 0; i < d.nplain; ++i) {
            if (i == d.npositional && d.has_varargs) add(d.varargs_name, "VAR_POSITIONAL", {});
            add(PyUnicode_AsUTF8(d.names[i].ptr()), i < d.npositional ? "POSITIONAL_OR_KEYWORD" : "KEYWORD_ONLY",
                d.defaults[i]);
        }
        if (d.has_varargs && d.npositional == d.nplain) add(d.varargs_name, "VAR_POSITIONAL", {});
        if (d.has_varkw) add(d.varkw_name, "VAR_KEYWORD", {});
        return inspect.attr("Signature")(params).release().ptr();
    });
}

PyGetSetDef func_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference: the qualified name is looked up in the module, as for a module's functions.
PyObject* func_reduce(PyObject* self, PyObject*) { return get_qualname(self, nullptr); }

PyMethodDef func_methods[] = {
    {"__reduce__", func_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* func_repr(PyObject* self) {
    auto& d = data_of(self);
    return PyUnicode_FromFormat("<built-in %s %s>", d.spec.kind == FuncKind::Method ? "method" : "function",
                                d.spec.qualname.c_str());
}

void init_type(PyTypeObject& t, const char* name, bool method) {
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);
    t.tp_name = name;
    t.tp_basicsize = sizeof(FuncObject);
    t.tp_dealloc = func_dealloc;
    t.tp_vectorcall_offset = offsetof(FuncObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_repr = func_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_HAVE_GC |
                 (method ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
    t.tp_traverse = func_traverse;
    t.tp_clear = func_clear;
    t.tp_free = PyObject_GC_Del;
    t.tp_weaklistoffset = offsetof(FuncObject, weakrefs);
    t.tp_methods = func_methods;
    t.tp_getset = func_getset;
    t.tp_descr_get = method ? method_descr_get : function_descr_get;
    if (PyType_Ready(&t) < 0) throw py::error_already_set();
}

void ensure_types() {
    static bool ready = false;
    if (ready) return;
    init_type(FunctionType, "tarnvik.base.function", false);
    init_type(MethodType, "tarnvik.base.method", true);
    ready = true;
}

std::string build_text_signature(const FunctionSpec& spec) {
    std::string s = "(";
    bool first = true;
    for (size_t i = 0; i < spec.params.size(); ++i) {
        const Param& p = spec.params[i];
        if (!first) s += ", ";
        first = false;
        if (p.kind == Param::KwOnly) {
            s += "*";
        } else if (p.kind == Param::VarArgs) {
            s += "*" + p.name;
        } else if (p.kind == Param::VarKw) {
            s += "**" + p.name;
        } else {
            s += p.name;
            if (p.def) s += "=" + str_of(py::repr(p.def));
        }
    }
    return s + ")";
}

}  // namespace

PyObject* package_function(PyObject* fn) {
    if (!fn) return nullptr;
    if (Py_IS_TYPE(fn, &FunctionType) || Py_IS_TYPE(fn, &MethodType)) return fn;
    PyObject* inner = nullptr;
    if (Py_IS_TYPE(fn, &PyStaticMethod_Type)) {
        // A static method gives its function as it is.
        inner = PyStaticMethod_Type.tp_descr_get(fn, Py_None, nullptr);
    } else if (Py_IS_TYPE(fn, &PyClassMethod_Type)) {
        static PyObject* const func_name = PyUnicode_InternFromString("__func__");
        inner = PyObject_GetAttr(fn, func_name);
    } else {
        return nullptr;
    }
    if (!inner) {
        PyErr_Clear();
        return nullptr;
    }
    // The wrapper holds it.
    Py_DECREF(inner);
    return Py_IS_TYPE(inner, &FunctionType) || Py_IS_TYPE(inner, &MethodType) ? inner : nullptr;
}

PyObject* function_constant(PyObject* fn) {
    PyObject* f = package_function(fn);
    if (!f) return nullptr;
    const ConstantBody* body = data_of(f).impl.target<ConstantBody>();
    return body ? body->value : nullptr;
}

const DelegateBody* function_delegate(PyObject* fn) {
    PyObject* f = package_function(fn);
    return f ? data_of(f).impl.target<DelegateBody>() : nullptr;
}

py::object DelegateBody::operator()(Args&) const {
    if (PyObject* v = family::known_result_of(this)) return py::reinterpret_steal<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    PyObject* c = PyObject_GetAttr(module, cls);
    if (!c) throw py::error_already_set();
    py::object held = py::reinterpret_steal<py::object>(c);
    PyObject* r = PyObject_CallMethodNoArgs(c, method);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object make_function(FunctionSpec spec, Impl impl) {
    ensure_types();
    auto d = std::make_unique<FuncData>();
    d->text_signature = build_text_signature(spec);
    bool by_name_only = false;
    for (Param& p : spec.params) {
        if (p.kind == Param::VarArgs || p.kind == Param::KwOnly) {
            if (p.kind == Param::VarArgs) {
                d->has_varargs = true;
                d->varargs_name = p.name;
            }
            by_name_only = true;
            continue;
        }
        if (p.kind == Param::VarKw) {
            d->has_varkw = true;
            d->varkw_name = p.name;
            continue;
        }
        d->names.push_back(steal_or_throw(PyUnicode_InternFromString(p.name.c_str())));
        if (!by_name_only) {
            d->npositional++;
            if (p.def) d->npositional_defaults++;
        }
        // The function keeps its defaults where the collector sees them.
        d->defaults.push_back(std::move(p.def));
        d->nplain++;
    }
    spec.params.clear();
    if (spec.qualname.empty()) spec.qualname = spec.name;
    d->spec = std::move(spec);
    d->impl = std::move(impl);
    PyTypeObject* type = d->spec.kind == FuncKind::Method ? &MethodType : &FunctionType;
    auto* obj = PyObject_GC_New(FuncObject, type);
    if (!obj) throw py::error_already_set();
    obj->vectorcall = &CallBinder::call;
    obj->data = d.release();
    obj->weakrefs = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

}  // namespace tv
