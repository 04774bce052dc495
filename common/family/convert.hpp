// Python values in, C++ values out, and back: the conversions at the boundary of the family operation
// bodies. Every byte string a caller or the package's own state hands in may be any bytes-like object.
#pragma once

#include "common/errors.hpp"
#include "common/export.hpp"
#include "common/family/bytes.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"

#include <string>

namespace tv TV_API {
namespace family {

namespace py = pybind11;

inline bool none(py::handle h) { return !h || h.is_none(); }

// An integer argument (anything with __index__); TypeError for None or another type, ValueError when it
// does not fit 64 bits. `what` names it in the error.
long long int_of(py::handle value, const char* what);
// The same, within lo..hi (what the wire can carry); ValueError naming `what` and the range otherwise.
long long int_in(py::handle value, const char* what, long long lo, long long hi);
// A float of `value` (any real number); TypeError naming `what` otherwise.
double number_of(py::handle value, const char* what);

// The value of the option `key` must be a number (not a bool, a text or None): TypeError naming the option.
void number_option(py::handle value, const char* key);

// The bytes of a bytes-like object (bytes, bytearray, memoryview, ...); TypeError naming `what` otherwise.
Bytes bytes_of(py::handle obj, const char* what);
// The same, read in place when `obj` is bytes (which `obj` keeps alive), else copied into `copied`.
ByteSpan bytes_view(py::handle obj, Bytes& copied, const char* what);

py::bytes to_bytes(ByteSpan b);
// The same as a `Ref`, for an argument held across a call.
Ref bytes_ref(ByteSpan b);
py::object to_bytearray(ByteSpan b);
Ref int_ref(long long v);
Ref float_ref(double v);
// A str of UTF-8 `text` (undecodable bytes replaced).
Ref text_ref(const std::string& text);
// `mapping[key] = value` for a dict.
void put(py::handle mapping, const char* key, py::handle value);
// `obj.<name> = value`.
void put_attr(py::handle obj, const char* name, py::handle value);
// True or False, borrowed (they live as long as the interpreter).
inline py::handle flag(bool v) { return v ? Py_True : Py_False; }

// The unsigned little-/big-endian value of `b` as a Python int.
py::object int_le(ByteSpan b);
py::object int_be(ByteSpan b);

// The text form of any value for a log line or an error; text UTF-8 cannot hold (a lone surrogate) comes
// escaped.
std::string loose_text(py::handle v);

// The driver's `address` as text, or "" when it has none.
std::string address_of(py::handle driver);

// A master's address: text, or a master bridge whose address is text; a TypeError otherwise.
void require_master_address(py::handle address);

// Raises CouldNotOpenMasterException with the text of the error being handled (an OSError: a name that does not
// resolve, a network that cannot be reached, a time-out) and the master's address (`target`: text or a master
// bridge), unless the text names it already.
[[noreturn]] void could_not_open(py::handle error, py::handle target);

// Runs a codec step; its failures become the driver's exceptions.
template <typename F>
auto codec(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const DriverError& e) {
        throw Error("DriverException", e.what());
    } catch (const FieldError& e) {
        throw Error("ValueError", e.what());
    }
}

// Whether `v` is list-like as the utility module's `is_list` decides.
bool is_list(py::handle v);

// The class `name` of the framework module, looked up per call.
Ref framework_class(const char* name);

// Optional arguments of an operation body.
inline bool flag_arg(Args& a, std::size_t i, bool def) { return a.size() > i && a[i] ? is_true(a[i]) : def; }
inline long long int_arg(Args& a, std::size_t i, long long def) {
    return a.size() > i && !none(a[i]) ? int_of(a[i], "value") : def;
}
inline py::handle arg_or_none(Args& a, std::size_t i) { return a.size() > i ? a[i] : py::handle(Py_None); }

}  // namespace family
}  // namespace tv
