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
    PyObject* logger = k_logger.lookup(iodd.get());
    if (logger) return Ref::steal(logger);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

namespace {

// The last answer of `registry_logger_at`, with what it was read from. Read and written with the GIL held.
// The objects are borrowed: each is checked only once the one that holds it is known unchanged.
struct LoggerSeen {
    bool valid = false;
    uint64_t module_version = 0;
    SeenObject manager;            // the class, as an object: its metaclass and its own namespace
    unsigned int manager_tag = 0;  // the class's version, which covers its bases too
    SeenObject iodd, logger;       // obj null: not there
    PyObject* result = nullptr;    // the logger, or null for none
    bool has_level = false;
    long level = 0;

    bool holds(PyObject* names) const {
        if (!valid || dict_generation(names) != module_version || !manager.same(manager.obj)) return false;
        if (class_version(reinterpret_cast<PyTypeObject*>(manager.obj)) != manager_tag) return false;
        if (iodd.obj && !iodd.same(iodd.obj)) return false;
        return !logger.obj || logger.same(logger.obj);
    }
};

LoggerSeen& logger_seen() {
    static LoggerSeen seen;
    return seen;
}

}  // namespace

Ref registry_logger_at(int level) {
    static PyObject* const k_manager = attr_name("CommonDriverManager");
    static const ClassAttrSite k_iodd("iodd");
    static const AttrSite k_logger("_logger");
    static const AttrSite k_level("_logLevel");
    auto answer = [level](PyObject* logger, bool has_level, long v) -> Ref {
        if (!logger || (has_level && v < level)) return Ref();
        return Ref::borrow(logger);
    };
    LoggerSeen& seen = logger_seen();
    PyObject* names = PyModule_GetDict(halvix().ptr());
    if (seen.holds(names)) return answer(seen.result, seen.has_level, seen.level);
    seen.valid = false;
    Ref manager = module_attr(halvix(), k_manager);
    Ref iodd = k_iodd.get(manager);
    Ref logger;
    bool plain_logger = true;
    if (!iodd.is_none()) {
        PyObject* lg = k_logger.lookup(iodd.get(), plain_logger);
        if (lg) {
            logger = Ref::steal(lg);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    if (logger && logger.is_none()) logger = Ref();
    bool has_level = false, plain_level = true;
    long v = 0;
    if (logger) {
        PyObject* lv = k_level.lookup(logger.get(), plain_level);
        if (!lv) {
            PyErr_Clear();
        } else {
            Ref held = Ref::steal(lv);
            if (PyLong_Check(lv)) {
                v = PyLong_AsLong(lv);
                if (v == -1 && PyErr_Occurred()) PyErr_Clear();
                else has_level = true;
            }
        }
    }
    // Kept only when every read on the way came from a namespace, which the versions cover.
    if (PyModule_CheckExact(halvix().ptr()) && PyType_Check(manager.get()) && k_iodd.plain_for(manager) &&
        plain_logger && plain_level) {
        seen.module_version = dict_version(names);
        seen.manager.take(manager.get());
        seen.manager_tag = class_version(reinterpret_cast<PyTypeObject*>(manager.get()));
        seen.iodd = {};
        if (!iodd.is_none()) seen.iodd.take(iodd.get());
        seen.logger = {};
        if (logger) seen.logger.take(logger.get());
        seen.result = logger.get();
        seen.has_level = has_level;
        seen.level = v;
        seen.valid = seen.manager_tag && seen.manager.tag;
    }
    return answer(logger.get(), has_level, v);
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
