#include "common/family/call.hpp"

#include "common/family/attr_site.hpp"
#include "common/family/names.hpp"
#include "common/function.hpp"
#include "common/py_versions.hpp"

#include <vector>

namespace tv::family {

namespace calls {

// The keyword-name tuple of `keywords`, or null for none.
PyObject* call_kwnames(Keywords keywords) {
    if (!keywords.size()) return nullptr;
    const char* names[12];
    if (keywords.size() > std::size(names)) {
        std::vector<const char*> many;
        for (const auto& kw : keywords) many.push_back(kw.first);
        return kw_names(many);
    }
    std::size_t i = 0;
    for (const auto& kw : keywords) names[i++] = kw.first;
    return kw_names_of(names, i);
}

// Calls with `argv[0]` free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET) when `self` is null.
Ref call_vector(PyObject* method, py::handle self_or_fn, std::initializer_list<py::handle> positional,
                Keywords keywords) {
    PyObject* kwnames = call_kwnames(keywords);
    const std::size_t n = 1 + positional.size() + keywords.size();
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** argv = small;
    if (n > std::size(small)) {
        large.resize(n);
        argv = large.data();
    }
    std::size_t i = 0;
    argv[i++] = method ? self_or_fn.ptr() : nullptr;
    for (py::handle h : positional) argv[i++] = h.ptr();
    for (const auto& kw : keywords) argv[i++] = kw.second.ptr();
    if (method) return Ref::steal(PyObject_VectorcallMethod(method, argv, 1 + positional.size(), kwnames));
    return Ref::steal(PyObject_Vectorcall(self_or_fn.ptr(), argv + 1,
                                          positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

}  // namespace calls

Ref call_kw(py::handle self, const char* method, std::initializer_list<py::handle> positional, Keywords keywords) {
    return calls::call_vector(attr_name(method), self, positional, keywords);
}

Ref call_names(py::handle self, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames) {
    std::vector<PyObject*> argv{self.ptr()};
    for (py::handle h : args) argv.push_back(h.ptr());
    std::size_t npos = argv.size();
    if (kwnames) npos -= static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    return Ref::steal(PyObject_VectorcallMethod(name, argv.data(), npos, kwnames));
}

Ref call_fn(py::handle fn, std::initializer_list<py::handle> positional, Keywords keywords) {
    return calls::call_vector(nullptr, fn, positional, keywords);
}

PyObject* own_function(py::handle cls, PyObject* name) {
    PyObject* fn = PyDict_GetItemWithError(type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr())), name);
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "no operation %U", name);
        throw py::error_already_set();
    }
    // Replaced on the class (by a caller's patch) when first asked: no function of its own is known yet.
    if (!package_function(fn)) return nullptr;
    Py_INCREF(fn);
    return fn;
}

namespace {

PyObject* known_result_at(PyObject* fn, int depth);

PyObject* delegate_result(const DelegateBody* d, int depth) {
    // A delegate of a delegate is followed once more; anything deeper is called.
    if (depth > 1) return nullptr;
    Ref held = module_attr(d->module, d->cls);
    PyObject* cls = held.get();
    if (!PyType_Check(cls)) return nullptr;
    auto* t = reinterpret_cast<PyTypeObject*>(cls);
    // `cls.<method>` is the class's own as long as its metaclass reads attributes the plain way and has none of
    // that name.
    PyTypeObject* meta = Py_TYPE(cls);
    if (meta->tp_getattro != PyType_Type.tp_getattro) return nullptr;
    // What the classes decide is kept for each method name apart (a few: the bodies name interned names).
    struct Reads {
        PyObject* method = nullptr;
        ClassReads<4> meta;
        ClassReads<8> cls;
    };
    static Reads reads[4];
    Reads* r = nullptr;
    for (Reads& e : reads)
        if (e.method == d->method || !e.method) {
            r = &e;
            break;
        }
    if (!r) return nullptr;
    r->method = d->method;
    if (r->meta.of(meta, d->method).found) return nullptr;
    PyObject* found = r->cls.of(t, d->method).found;
    if (!found) return nullptr;
    // Held while it is looked into.
    Ref keep = Ref::borrow(found);
    return known_result_at(found, depth + 1);
}

PyObject* known_result_at(PyObject* fn, int depth) {
    if (PyObject* v = function_constant(fn)) return Py_NewRef(v);
    const DelegateBody* d = function_delegate(fn);
    return d ? delegate_result(d, depth) : nullptr;
}

}  // namespace

PyObject* known_result_of(const DelegateBody* body) { return delegate_result(body, 0); }

KnownCall::KnownCall(const char* name) : name_(attr_name(name)) {}

Ref KnownCall::call(py::handle obj) {
    PyObject* o = obj.ptr();
    PyTypeObject* t = Py_TYPE(o);
    const Decided* d = decided_.find(t);
    if (!d) {
        ClassRead r;
        r.learn(t, name_);
        // Only the package's own constant or delegating function can answer without a call.
        Decided fresh;
        fresh.found = r.direct ? r.found : nullptr;
        fresh.known = fresh.found && (function_constant(fresh.found) || function_delegate(fresh.found));
        d = decided_.keep(t, fresh);
        if (!d) {
            once_ = fresh;
            d = &once_;
        }
    }
    if (d->known) {
        // Taken before the dictionary's look-up, which may run a key's comparison.
        Ref found = Ref::borrow(d->found);
        PyObject* dict = instance_dict(o);
        PyObject* own = nullptr;
        const int has = dict ? dict_entry(dict, name_, &own) : 0;
        if (has < 0) throw py::error_already_set();
        if (has == 0) {
            if (PyObject* v = known_result_at(found.get(), 0)) return Ref::steal(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    return Ref::steal(PyObject_CallMethodNoArgs(o, name_));
}

void quiet_call(py::handle obj, const char* name) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), attr_name(name));
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_SetRaisedException(pending);
}

}  // namespace tv::family
