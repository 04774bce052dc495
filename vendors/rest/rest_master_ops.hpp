// The operation bodies of the REST master driver and the calls they share: paths from Python values,
// requests through the driver's own request operations, reply members and the system's exceptions.
#pragma once

#include "common/errors.hpp"
#include "common/family/family.hpp"
#include "common/pyutil.hpp"
#include "vendors/rest/rest_master_codec.hpp"

#include <optional>
#include <string>

namespace tv::rest {

namespace py = pybind11;

inline constexpr const char* kFormat = "?format=byteArray";

// A port as a path takes it: text, or an integer.
PathPort path_port(py::handle port);
// A master number written into a path: an integer or text.
std::string path_word(py::handle value, const char* what);
// An ISDU index as a path takes it: an integer, or text of decimal digits (ValueError for other text).
std::string index_word(py::handle index);
Base base_of(py::handle base);
// `_getDevAdr(alias, base)`.
std::string dev_adr_of(py::handle alias, py::handle base = Py_None);
// `_getPortAdr(port)`: master 1, default base.
std::string port_adr_of(py::handle port);

Ref stat_of(py::handle self, py::handle port);
Ref stat_of(py::handle self, long long port);
// `self._getTlg(path, stat, key=value...)`, dispatched through the object.
Ref master_request(py::handle self, const std::string& path, py::handle stat, family::Keywords keywords = {});

// `obj[key]`, with Python's errors; `obj.get(key)` style (None when absent) for a dict.
Ref member(py::handle obj, const char* key);
Ref member_or_none(py::handle obj, const char* key);
// `reply[key]` of a reply of the master `self`; DriverException naming the master and what came when the
// reply is no object or lacks the member (a reply of another request, for one).
Ref reply_field(py::handle self, py::handle reply, const char* key);
// The items of a reply that must be a list; DriverException as above otherwise.
Ref reply_items(py::handle self, py::handle reply);
// The bytes of the "value" list of byte values in `holder`, part of `reply`; DriverException as above when
// there is no such list.
Ref reply_bytes(py::handle self, py::handle reply, py::handle holder, bool mutable_bytes);

// Class members of the framework's master driver (`IoddMasterDriver.<name>`).
Ref master_attr(const char* name);
// `IoddMasterDriver.<enumeration>(value)`.
Ref enum_member(const char* enumeration, long long value);
// The integer value of an int or integer enumeration; none for any other value (text, None, ...).
std::optional<long long> int_value_of(py::handle v);
// OPERATE or PREOPERATE; a text or other value counts as not activated.
bool mode_activated(py::handle mode);

// The code of a RequestException (or subclass) the call raised; rethrows anything else.
template <typename F>
std::optional<long long> request_code_of(F&& f);

std::string text_of(py::handle v);
Ref text(const std::string& s);
Ref new_dict();
using family::put;
Ref none_list(long long n);

void add_rest_path_ops(family::Bodies& b);
void add_rest_core_ops(family::Bodies& b);
void add_rest_port_ops(family::Bodies& b);
void add_rest_param_ops(family::Bodies& b);
void add_rest_multi_ops(family::Bodies& b);
void add_rest_pd_ops(family::Bodies& b);
void add_rest_ds_ops(family::Bodies& b);
void add_rest_event_ops(family::Bodies& b);

long long rest_request_code(py::error_already_set& e);
bool is_request_error(py::error_already_set& e);

template <typename F>
std::optional<long long> request_code_of(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!is_request_error(e)) throw;
        return rest_request_code(e);
    }
}

}  // namespace tv::rest
