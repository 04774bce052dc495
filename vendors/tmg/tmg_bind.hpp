// Conversions at the boundary of the TMG operation bodies: Python values in, codec results out.
#pragma once

#include "common/errors.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "vendors/tmg/tmg_codec.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tv::tmg::bind {

namespace py = pybind11;

inline bool none(py::handle h) { return !h || h.is_none(); }

// Runs a codec step; its failures become the driver's exceptions.
template <typename F>
inline auto codec(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const DriverError& e) {
        throw Error("DriverException", e.what());
    } catch (const FieldError& e) {
        throw Error("ValueError", e.what());
    }
}

inline long long int_of(py::handle value, const char* what) {
    if (none(value)) throw Error("TypeError", std::string(what) + " must be an integer, not None");
    py::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) throw Error("ValueError", std::string(what) + " out of range");
    return v;
}

inline Bytes bytes_of(py::handle obj, const char* what) {
    if (none(obj) || !PyObject_CheckBuffer(obj.ptr()))
        throw Error("TypeError", std::string(what) + " must be a bytes-like object, not " +
                                     (obj ? Py_TYPE(obj.ptr())->tp_name : "NULL"));
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto* p = static_cast<const uint8_t*>(view.buf);
    Bytes out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

inline py::bytes to_bytes(ByteSpan b) {
    return py::reinterpret_steal<py::bytes>(
        steal_or_throw(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), b.size())).release());
}

// The interned text of `name`, made once per distinct text and kept for the life of the process. Used with
// the GIL held; the table is not read across a call into Python.
inline PyObject* cached_name(const char* name) {
    static auto* names = new std::unordered_map<std::string, PyObject*>();
    std::string key(name);
    if (auto it = names->find(key); it != names->end()) return it->second;
    PyObject* text = PyUnicode_InternFromString(name);
    if (!text) throw py::error_already_set();
    auto [it, added] = names->emplace(std::move(key), text);
    if (!added) Py_DECREF(text);
    return it->second;
}

// The tuple of keyword names of a call, made once per distinct list of names, as `cached_name` is.
inline PyObject* cached_kwnames(std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    static auto* tuples = new std::unordered_map<std::string, PyObject*>();
    std::string key;
    for (const auto& kw : keywords) {
        key += kw.first;
        key += '\0';
    }
    if (auto it = tuples->find(key); it != tuples->end()) return it->second;
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(keywords.size()));
    if (!names) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const auto& kw : keywords) {
        PyObject* name = nullptr;
        try {
            name = cached_name(kw.first);
        } catch (...) {
            Py_DECREF(names);
            throw;
        }
        Py_INCREF(name);
        PyTuple_SET_ITEM(names, i++, name);
    }
    auto [it, added] = tuples->emplace(std::move(key), names);
    if (!added) Py_DECREF(names);
    return it->second;
}

// `self.name(positional..., key=value...)` through one vectorcall: no bound method or argument tuple
// outlives a call that may give up the GIL.
inline py::object call_kw(py::handle self, const char* name, std::initializer_list<py::handle> positional,
                   std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    PyObject* method = cached_name(name);
    PyObject* kwnames = keywords.size() ? cached_kwnames(keywords) : nullptr;
    const std::size_t n = 1 + positional.size() + keywords.size();
    PyObject* small[12];
    std::vector<PyObject*> large;
    PyObject** argv = small;
    if (n > std::size(small)) {
        large.resize(n);
        argv = large.data();
    }
    std::size_t i = 0;
    argv[i++] = self.ptr();
    for (py::handle h : positional) argv[i++] = h.ptr();
    for (const auto& kw : keywords) argv[i++] = kw.second.ptr();
    return steal_or_throw(PyObject_VectorcallMethod(method, argv, 1 + positional.size(), kwnames));
}

inline py::object get_stat(py::handle self, long long port) {
    static PyObject* const name = interned("_getStat");
    Ref p = Ref::steal(PyLong_FromLongLong(port));
    return call_method(self, name, {p.handle()});
}

// The text form of any value for a log line; text UTF-8 cannot hold (a lone surrogate) comes escaped.
inline std::string loose_text(py::handle v) {
    py::object text = steal_or_throw(PyObject_Str(v.ptr()));
    py::object utf8 = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

inline std::string address_of(py::handle self) {
    py::object a = getattr_or_null(self, "address");
    if (!a) return "";
    return loose_text(a);
}

// The exchange's triple (payload, code, port).
struct Reply {
    py::object payload, code, port;
};

inline Reply exchange(py::handle self, const Bytes& telegram, py::handle stat,
               std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    py::bytes t = to_bytes(telegram);
    py::object r = call_kw(self, "_processTMG", {t, stat}, keywords);
    py::tuple tup = as_tuple(r, "_processTMG result");
    if (tup.size() != 3) throw Error("DriverException", "Invalid exchange result");
    return {tup[0], tup[1], tup[2]};
}

inline std::optional<uint8_t> port_of(py::handle rport) {
    if (none(rport)) return std::nullopt;
    if (!PyLong_Check(rport.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rport.ptr(), &overflow);
    if (overflow || v < 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

inline void check_reply_port(long long port, py::handle rport) {
    codec([&] {
        check_port(port, port_of(rport));
        return 0;
    });
}

// The payload of a non-raising exchange, or "Unexpected response <address>: <dotted hex>" when the
// reply had another code (the tail comes back in place of the code).
inline Bytes accepted_payload(py::handle self, const Reply& r) {
    if (none(r.payload)) {
        Bytes tail;
        if (!none(r.code) && PyObject_CheckBuffer(r.code.ptr())) tail = bytes_of(r.code, "reply");
        throw Error("DriverException", unexpected_response(address_of(self), tail));
    }
    return bytes_of(r.payload, "reply payload");
}

// Seconds on the steady clock, for time-outs and durations.
inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since the epoch, as time.time() gives them.
inline double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sleeps `secs` seconds without the GIL; nothing for 0 or less.
inline void pause_seconds(double secs) {
    if (!(secs > 0)) return;
    without_gil([secs] { std::this_thread::sleep_for(std::chrono::duration<double>(secs)); });
}

// The registry's logger, or null.
inline py::object registry_logger() {
    static PyObject* const manager_name = interned("CommonDriverManager");
    static PyObject* const iodd_name = interned("iodd");
    static PyObject* const logger_name = interned("_logger");
    Ref manager = get_attr(halvix(), manager_name);
    Ref iodd = get_attr(manager, iodd_name);
    if (iodd.is_none()) return py::object();
    return getattr_or_null(iodd, logger_name);
}

inline void log_warning(const std::string& text) {
    if (text.empty()) return;
    py::object logger = registry_logger();
    if (!logger || logger.is_none()) return;
    py::str name("warning"), fmt("%s"), msg(text);
    call_method(logger, name.ptr(), {fmt, msg});
}


// A bytearray copy of `b`.
inline py::object to_bytearray(ByteSpan b) {
    return steal_or_throw(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The unsigned little-endian value of `b` as a Python int.
inline py::object int_le(ByteSpan b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
        text += digits[*it >> 4];
        text += digits[*it & 0x0F];
    }
    if (text.empty()) text = "0";
    return steal_or_throw(PyLong_FromString(text.c_str(), nullptr, 16));
}

// The unsigned big-endian value of `b` as a Python int.
inline py::object int_be(ByteSpan b) {
    Bytes r(b.rbegin(), b.rend());
    return int_le(r);
}

inline long long num_ports(py::handle self) { return int_of(getattr(self, interned("numPorts")), "numPorts"); }
// Whether `v` is list-like as the utility module's `is_list` decides.
inline bool is_list(py::handle v) { return truthy(call(halvix_attr("is_list"), {v})); }

// Optional arguments of an operation body.
inline bool flag(Args& a, std::size_t i, bool def) { return a.size() > i && a[i] ? truthy(a[i]) : def; }
inline long long int_or(Args& a, std::size_t i, long long def) {
    return a.size() > i && !none(a[i]) ? int_of(a[i], "value") : def;
}
inline py::handle arg_or_none(Args& a, std::size_t i) { return a.size() > i ? a[i] : py::handle(Py_None); }

}  // namespace tv::tmg::bind
