#include "common/function.hpp"

#include <pybind11/detail/exception_translation.h>

#include "common/gil.hpp"

namespace tv {

namespace {

struct FuncData {
    FunctionSpec spec;
    Impl impl;
    std::vector<py::object> names;     // interned names of the plain parameters
    std::vector<py::object> defaults;  // per plain parameter; null when required
    size_t nplain = 0;
    size_t npositional = 0;  // plain parameters that may be given by position; the rest by name only
    bool has_varargs = false;
    bool has_varkw = false;
    size_t nrequired = 0;  // plain parameters before the first default
    std::string text_signature;
};

struct FuncObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FuncData* data;
};

PyTypeObject FunctionType{};
PyTypeObject MethodType{};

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

bool same_name(PyObject* a, PyObject* b) {
    return a == b || PyUnicode_Compare(a, b) == 0;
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

// The forced-unwind object has no storage, which the null check would report.
__attribute__((no_sanitize("null"))) PyObject* call_guarded(const std::function<py::object()>& body) {
    try {
        return body().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } TV_PASS_THREAD_EXIT catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

struct CallBinder {
    static PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        FuncData& d = *reinterpret_cast<FuncObject*>(callable)->data;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const std::string& qn = d.spec.qualname;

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
        const size_t npos = static_cast<size_t>(nargs);
        const size_t npositional = d.npositional;
        if (npos > npositional) {
            if (!d.has_varargs) {
                std::string takes = d.nrequired == npositional
                                        ? std::to_string(npositional)
                                        : "from " + std::to_string(d.nrequired) + " to " + std::to_string(npositional);
                return type_error(qn + "() takes " + takes + " positional argument" + (npositional == 1 ? "" : "s") +
                                  " but " + std::to_string(npos) + (npos == 1 ? " was" : " were") + " given");
            }
            a.extra_ = args + npositional;
            a.nextra_ = nargs - static_cast<Py_ssize_t>(npositional);
        }
        const size_t ncopy = npos < npositional ? npos : npositional;
        for (size_t i = 0; i < ncopy; ++i) slots[i] = args[i];

        Ref kwdict;  // alive across the body, which a thread may be ended in
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* value = args[nargs + k];
                size_t idx = d.nplain;
                for (size_t i = 0; i < d.nplain; ++i) {
                    if (same_name(d.names[i].ptr(), key)) {
                        idx = i;
                        break;
                    }
                }
                if (idx < d.nplain) {
                    if (slots[idx])
                        return type_error(qn + "() got multiple values for argument '" +
                                          py::str(key).cast<std::string>() + "'");
                    slots[idx] = value;
                } else if (d.has_varkw) {
                    if (!kwdict) {
                        PyObject* fresh = PyDict_New();
                        if (!fresh) return nullptr;
                        kwdict = Ref::steal(fresh);
                    }
                    if (PyDict_SetItem(kwdict.get(), key, value) < 0) return nullptr;
                } else {
                    return type_error(qn + "() got an unexpected keyword argument '" +
                                      py::str(key).cast<std::string>() + "'");
                }
            }
        }
        std::vector<std::string> missing, missing_kw;
        for (size_t i = 0; i < d.nplain; ++i) {
            if (slots[i]) continue;
            if (d.defaults[i]) {
                slots[i] = d.defaults[i].ptr();
            } else {
                (i < npositional ? missing : missing_kw).push_back(py::str(d.names[i]).cast<std::string>());
            }
        }
        if (!missing.empty())
            return type_error(qn + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                              (missing.size() == 1 ? "" : "s") + ": " + join_names(missing));
        if (!missing_kw.empty())
            return type_error(qn + "() missing " + std::to_string(missing_kw.size()) +
                              " required keyword-only argument" + (missing_kw.size() == 1 ? "" : "s") + ": " +
                              join_names(missing_kw));
        a.kw_ = kwdict.get();
        return call_guarded([&] { return d.impl(a); });
    }
};

namespace {

void func_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FuncObject*>(self);
    delete f->data;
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

FuncData& data_of(PyObject* self) { return *reinterpret_cast<FuncObject*>(self)->data; }

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.name.c_str()); }
PyObject* get_qualname(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.qualname.c_str()); }
PyObject* get_module(PyObject* self, void*) { return PyUnicode_FromString(data_of(self).spec.module.c_str()); }
PyObject* get_doc(PyObject* self, void*) {
    const auto& doc = data_of(self).spec.doc;
    if (doc.empty()) Py_RETURN_NONE;
    return PyUnicode_FromString(doc.c_str());
}
PyObject* get_text_signature(PyObject* self, void*) {
    return PyUnicode_FromString(data_of(self).text_signature.c_str());
}

PyGetSetDef func_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | (method ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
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
            if (p.def) s += "=" + py::repr(p.def).cast<std::string>();
        }
    }
    return s + ")";
}

}  // namespace

py::object make_function(FunctionSpec spec, Impl impl) {
    ensure_types();
    auto* d = new FuncData();
    d->text_signature = build_text_signature(spec);
    bool seen_default = false;
    bool by_name_only = false;
    for (const Param& p : spec.params) {
        if (p.kind == Param::VarArgs || p.kind == Param::KwOnly) {
            d->has_varargs = d->has_varargs || p.kind == Param::VarArgs;
            by_name_only = true;
            continue;
        }
        if (p.kind == Param::VarKw) {
            d->has_varkw = true;
            continue;
        }
        PyObject* n = PyUnicode_InternFromString(p.name.c_str());
        d->names.push_back(py::reinterpret_steal<py::object>(n));
        d->defaults.push_back(p.def);
        if (!by_name_only) {
            if (p.def) seen_default = true;
            else if (!seen_default) d->nrequired++;
            d->npositional++;
        }
        d->nplain++;
    }
    if (spec.qualname.empty()) spec.qualname = spec.name;
    d->spec = std::move(spec);
    d->impl = std::move(impl);
    PyTypeObject* type = d->spec.kind == FuncKind::Method ? &MethodType : &FunctionType;
    auto* obj = PyObject_New(FuncObject, type);
    if (!obj) {
        delete d;
        throw py::error_already_set();
    }
    obj->vectorcall = &CallBinder::call;
    obj->data = d;
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
}

}  // namespace tv
