#include "common/class_builder.hpp"

#include "common/pyutil.hpp"

namespace tv {

namespace {

// The most derived metaclass of the bases, as a class statement picks it.
py::object pick_metaclass(const py::tuple& bases) {
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    for (auto b : bases) {
        py::object bm = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(b.ptr())));
        if (PyObject_IsSubclass(bm.ptr(), meta.ptr()) == 1) meta = bm;
    }
    return meta;
}

}  // namespace

ClassBuilder::ClassBuilder(py::module_ module, std::string name, std::vector<py::object> bases, std::string doc)
    : module_(std::move(module)), name_(std::move(name)) {
    module_name_ = str_of(module_.attr("__name__"));
    bases_ = py::tuple(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) bases_[i] = bases[i];
    meta_ = pick_metaclass(bases_);
    role_ = doc_role(name_, bases_);
    if (py::hasattr(meta_, "__prepare__")) {
        ns_ = meta_.attr("__prepare__")(name_, bases_);
    } else {
        ns_ = py::dict();
    }
    ns_[py::str("__module__")] = py::str(module_name_);
    ns_[py::str("__qualname__")] = py::str(name_);
    if (!doc.empty()) ns_[py::str("__doc__")] = py::str(doc);
}

FunctionSpec ClassBuilder::spec(const std::string& name, std::vector<Param> params, FuncKind kind,
                                std::string doc) const {
    // The layer's table text, unless the class gives a full one of its own.
    if (doc.find("\nArguments:") == std::string::npos) {
        std::string table = op_doc(role_, name_, name, params, doc);
        if (!table.empty()) doc = std::move(table);
    }
    return {name, name_ + "." + name, module_name_, std::move(doc), kind, std::move(params)};
}

ClassBuilder& ClassBuilder::def(const std::string& name, std::vector<Param> params, Impl impl, std::string doc) {
    params.insert(params.begin(), Param("self"));
    ns_[py::str(name)] = make_function(spec(name, std::move(params), FuncKind::Method, std::move(doc)), std::move(impl));
    return *this;
}

ClassBuilder& ClassBuilder::def_static(const std::string& name, std::vector<Param> params, Impl impl,
                                       std::string doc) {
    py::object f = make_function(spec(name, std::move(params), FuncKind::Function, std::move(doc)), std::move(impl));
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(f);
    return *this;
}

ClassBuilder& ClassBuilder::def_class(const std::string& name, std::vector<Param> params, Impl impl,
                                      std::string doc) {
    params.insert(params.begin(), Param("cls"));
    // A binding function: classmethod of Python 3.9 to 3.12 binds through the function's own __get__.
    py::object f = make_function(spec(name, std::move(params), FuncKind::Method, std::move(doc)), std::move(impl));
    ns_[py::str(name)] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(f);
    return *this;
}

ClassBuilder& ClassBuilder::property(const std::string& name, Impl getter, Impl setter, std::string doc,
                                     const char* setter_arg) {
    py::object fget = make_function(spec(name, {Param("self")}, FuncKind::Method, doc), std::move(getter));
    py::object fset = py::none();
    if (setter)
        fset = make_function(spec(name, {Param("self"), Param(setter_arg)}, FuncKind::Method, ""), std::move(setter));
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
    ns_[py::str(name)] = prop(fget, fset, py::none(), doc.empty() ? py::object(py::none()) : py::object(py::str(doc)));
    return *this;
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

py::object ClassBuilder::finish() {
    py::object cls = meta_(name_, bases_, ns_);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

py::object ClassBuilder::finish_nested(const std::string& outer) {
    ns_[py::str("__qualname__")] = py::str(outer + "." + name_);
    return meta_(name_, bases_, ns_);
}

py::object def_function(py::module_ module, const std::string& name, std::vector<Param> params, Impl impl,
                        std::string doc) {
    FunctionSpec s{name, name, str_of(module.attr("__name__")), std::move(doc), FuncKind::Function,
                   std::move(params)};
    py::object f = make_function(std::move(s), std::move(impl));
    module.attr(name.c_str()) = f;
    return f;
}

namespace {
// Kept for the process, as the getters that use it.
PyObject* interned_key(const char* attr) {
    PyObject* key = interned(attr);
    if (!key) throw py::error_already_set();
    return key;
}
}  // namespace

Impl attribute_getter(const char* attr) {
    PyObject* key = interned_key(attr);
    return [key](Args& a) { return getattr(a[0], key); };
}

Impl item_getter(const char* attr, Py_ssize_t index) {
    PyObject* key = interned_key(attr);
    return [key, index](Args& a) { return item(getattr(a[0], key), index); };
}

}  // namespace tv

namespace tv {

namespace {

newfunc g_binder_new = nullptr;
PyTypeObject* g_binder_base = nullptr;

PyObject* refusing_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%.200s' instances", type->tp_name);
    return nullptr;
}

// The binder's base itself has no C++ value at all; its subclasses made elsewhere keep its own allocation.
PyObject* binder_base_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    if (type == g_binder_base) return refusing_new(type, args, kwds);
    return g_binder_new(type, args, kwds);
}

}  // namespace

void refuse_bare_new(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The binder makes its instances without the class's `tp_new`, so none of its own casts goes through this.
    type->tp_new = refusing_new;
    PyTypeObject* base = type->tp_base;
    if (!base || base == &PyBaseObject_Type || g_binder_base) return;
    g_binder_base = base;
    g_binder_new = base->tp_new;
    base->tp_new = binder_base_new;
}

}  // namespace tv
