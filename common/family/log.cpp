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
    Ref manager = module_attr(halvix(), k_manager);
    Ref iodd = k_iodd.get(manager);
    if (iodd.is_none()) return Ref();
    PyObject* lg = k_logger.find(iodd.get());
    if (!lg) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return Ref();
    }
    Ref logger = Ref::steal(lg);
    if (logger.is_none()) return Ref();
    PyObject* lv = k_level.find(logger.get());
    if (!lv) {
        PyErr_Clear();
        return logger;
    }
    Ref held = Ref::steal(lv);
    if (PyLong_Check(lv)) {
        const long v = PyLong_AsLong(lv);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v < level) return Ref();
    }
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
