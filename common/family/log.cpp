#include "common/family/log.hpp"

#include "common/family/attr_site.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "common/py_versions.hpp"
#include "common/pyutil.hpp"

#include <vector>

namespace tv::family {

Ref registry_logger() {
    static PyObject* const k_manager = attr_name("CommonDriverManager");
    static const ClassAttrSite k_iodd("iodd");
    static const AttrSite k_logger("_logger");
    Ref manager = module_attr(halvix(), k_manager);
    Ref iodd = k_iodd.get(manager);
    if (iodd.is_none()) return Ref();
    PyObject* logger = k_logger.find(iodd.get());
    if (logger) return Ref::steal(logger);
    if (!PyErr_Occurred()) return Ref();
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

namespace logger_chain {

// `obj.<name>` where `read` (learnt for the object's class) says the instance's dictionary, a plain class value or
// a held member gives it: 1 with `*v` borrowed, 0 where it is not plainly there (asked the general way), -1 with
// the error set.
int plain_value(const ClassRead& read, PyObject* obj, PyObject* name, PyObject** v) {
    if (!read.holds(Py_TYPE(obj))) return 0;
    if (read.member) {
        *v = held_member_value(read.member, obj);
        return *v ? 1 : 0;
    }
    if (!read.direct) return 0;
    PyObject* dict = instance_dict(obj);
    if (dict && PyDict_GET_SIZE(dict)) {
        *v = PyDict_GetItemWithError(dict, name);
        if (*v) return 1;
        if (PyErr_Occurred()) return -1;
    }
    *v = read.class_value;
    return *v ? 1 : 0;
}

// What the last answer rested on: the manager class (its `iodd` a plain value of its namespace), the registry
// object, its logger and the logger's level object, each read the plain way. Strong references, replaced by the
// next answer that finds another; read and written with the GIL held.
struct Chain {
    PyObject* manager = nullptr;
    PyTypeObject* meta = nullptr;
    unsigned int manager_tag = 0, meta_tag = 0;
    PyObject* iodd = nullptr;
    ClassRead iodd_read;  // `_logger` of the registry's class
    PyObject* logger = nullptr;
    ClassRead logger_read;  // `_logLevel` of the logger's class
    PyObject* level = nullptr;
    bool limits = false;  // the level is an integer
    long value = 0;

    void clear() {
        for (PyObject** r : {&manager, &iodd, &logger, &level}) Py_CLEAR(*r);
        limits = false;
    }
};

Chain& chain() {
    static Chain* c = new Chain;
    return *c;
}

PyObject* manager_now(PyObject* name) {
    PyObject* module = halvix().ptr();
    if (!PyModule_CheckExact(module)) return nullptr;
    PyObject* m = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!m) PyErr_Clear();
    return m;
}

}  // namespace logger_chain

Ref host_index_var(py::handle host, py::handle index) {
    PyObject* op = PyObject_GetAttrString(host.ptr(), "_getIndexVar");
    if (!op) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError,
                     "getDeviceInfo needs the host object's _getIndexVar(index), the description of an ISDU index "
                     "(Halvix.CommonDriverManager.iodd); the host object (%.200s) has none",
                     Py_TYPE(host.ptr())->tp_name);
        throw py::error_already_set();
    }
    Ref bound = Ref::steal(op);
    PyObject* var = PyObject_CallOneArg(bound.get(), index.ptr());
    if (!var) throw py::error_already_set();
    return Ref::steal(var);
}

Ref registry_logger_at(int level) {
    static PyObject* const k_manager = attr_name("CommonDriverManager");
    static const ClassAttrSite k_iodd("iodd");
    static const AttrSite k_logger("_logger");
    static const AttrSite k_level("_logLevel");
    using namespace logger_chain;
    Chain& c = chain();
    // The kept answer while the manager, the registry, its logger and the level object are those it rested on.
    if (PyObject* m = c.manager ? manager_now(k_manager) : nullptr; m && m == c.manager) {
        auto* mt = reinterpret_cast<PyTypeObject*>(m);
        if (mt->tp_version_tag == c.manager_tag && Py_TYPE(m) == c.meta && c.meta->tp_version_tag == c.meta_tag) {
            // Held across the look-ups, which may run code that replaces the chain.
            Ref logger_held = Ref::borrow(c.logger), iodd_held = Ref::borrow(c.iodd);
            PyObject* const logger = c.logger;
            PyObject* lg = nullptr;
            const int r = plain_value(c.iodd_read, c.iodd, k_logger.name(), &lg);
            if (r < 0) throw py::error_already_set();
            if (r > 0 && lg == logger) {
                if (logger == Py_None) return Ref();
                PyObject* lv = nullptr;
                const int q = plain_value(c.logger_read, logger, k_level.name(), &lv);
                if (q < 0) throw py::error_already_set();
                if (q > 0 && lv == c.level && c.logger == logger)
                    return c.limits && c.value < level ? Ref() : Ref::borrow(logger);
            }
        }
    }
    Ref manager = module_attr(halvix(), k_manager);
    Ref iodd = k_iodd.get(manager);
    if (iodd.is_none()) return Ref();
    // The chain is kept where every step is a plain read: the manager's `iodd` a plain class value, the
    // registry's `_logger` and the logger's `_logLevel` read the plain way.
    const bool keep = PyType_Check(manager.get()) && k_iodd.plain_for(manager);
    PyObject* lg = k_logger.find(iodd.get());
    if (!lg) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return Ref();
    }
    Ref logger = Ref::steal(lg);
    Chain fresh;
    bool plain = keep;
    if (plain) {
        fresh.iodd_read.learn(Py_TYPE(iodd.get()), k_logger.name());
        PyObject* v = nullptr;
        plain = plain_value(fresh.iodd_read, iodd.get(), k_logger.name(), &v) > 0 && v == logger.get();
        PyErr_Clear();
    }
    auto kept = [&](PyObject* lv, bool limits, long value) {
        if (!plain) return;
        Chain& now = chain();
        now.clear();
        auto* mt = reinterpret_cast<PyTypeObject*>(manager.get());
        now.manager = Py_NewRef(manager.get());
        now.manager_tag = mt->tp_version_tag;
        now.meta = Py_TYPE(manager.get());
        now.meta_tag = now.meta->tp_version_tag;
        now.iodd = Py_NewRef(iodd.get());
        now.iodd_read = fresh.iodd_read;
        now.logger = Py_NewRef(logger.get());
        now.logger_read = fresh.logger_read;
        now.level = Py_XNewRef(lv);
        now.limits = limits;
        now.value = value;
        if (!now.manager_tag || !now.meta_tag) now.clear();
    };
    if (logger.is_none()) {
        kept(nullptr, false, 0);
        return Ref();
    }
    PyObject* lv = k_level.find(logger.get());
    if (!lv) {
        PyErr_Clear();
        return logger;
    }
    Ref held = Ref::steal(lv);
    if (plain) {
        fresh.logger_read.learn(Py_TYPE(logger.get()), k_level.name());
        PyObject* v = nullptr;
        plain = plain_value(fresh.logger_read, logger.get(), k_level.name(), &v) > 0 && v == lv;
        PyErr_Clear();
    }
    if (PyLong_Check(lv)) {
        const long v = PyLong_AsLong(lv);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            kept(lv, true, v);
            if (v < level) return Ref();
            return logger;
        }
    }
    kept(lv, false, 0);
    return logger;
}

void log_to(const Ref& logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (!logger || logger.is_none()) return;
    Ref f = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<PyObject*> argv{logger.get(), f.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(attr_name(level), argv.data(), argv.size(), nullptr));
}

namespace logging {

void log_at(const char* method, const std::string& text) {
    if (text.empty()) return;
    Ref logger = registry_logger();
    if (!logger || logger.is_none()) return;
    Ref fmt = Ref::steal(PyUnicode_FromString("%s"));
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    call_method(logger, attr_name(method), fmt, msg);
}

}  // namespace logging

void log_warning(const std::string& text) { logging::log_at("warning", text); }
void log_debug(const std::string& text) { logging::log_at("debug", text); }

}  // namespace tv::family
