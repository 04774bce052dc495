// Helpers shared by the value helpers and the device records of the utility module.
#pragma once

#include <pybind11/pybind11.h>

#include "common/function.hpp"
#include "common/pyutil.hpp"

#include <string>

namespace tv::utility::records {

namespace py = pybind11;

using tv::steal_or_throw;
using tv::is_true;

// A global of the utility module, looked up when called (never while the module loads).
py::object global(const char* name);

// The record's text form: Python's json with four-space indentation and non-ASCII kept.
py::object json_text(py::handle value);

// True when `exc` (a caught Python error) is an instance of the Halvix exception `cls`.
bool is_halvix_error(const py::error_already_set& exc, const char* cls);

// A property getter that reads from the instance.
inline Impl getter(py::object (*read)(py::handle)) {
    return [read](Args& a) { return read(a[0]); };
}

// Bodies shared between module functions and records.
py::object undef_if_none(py::handle obj);
bool is_list(py::handle obj);
// An instance of the standard library's array type.
bool is_standard_array(py::handle obj);
bool is_matlab_naming(py::handle naming);
py::object convert_matlab_field_name(py::handle name, bool index, bool dot);
py::object dict_matlab_replace(py::handle dict, bool index, bool dot);

// Module-level functions, one binding body each.
py::object check_module_version(Args& a);
py::object get_module_versions(Args& a);
py::object file_sha256(Args& a);
py::object get_root_namespace(Args& a);
py::object get_root_schema(Args& a);
py::object parse_mseq_capability(Args& a);
py::object dict_rename(Args& a);
py::object dict_rename_capitals(Args& a);
py::object dict_replace(Args& a);
py::object matlab_convert(Args& a);
py::object is_matlab_naming_fn(Args& a);
py::object convert_to_ascii_fn(Args& a);
py::object dict_matlab_replace_fn(Args& a);
py::object convert_matlab_field_name_fn(Args& a);
py::object post_url(Args& a);
py::object read_url(Args& a);
py::object post_url_no_exception(Args& a);
py::object read_url_no_exception(Args& a);

// The record classes, in load order.
void bind_device_status(py::module_& m);
void bind_iodd_dev(py::module_& m);
void bind_iodd_event(py::module_& m);
void bind_iodd_accessors(py::module_& m);
void bind_access_locks(py::module_& m);
void bind_device_content(py::module_& m);
void bind_master_commands(py::module_& m);

}  // namespace tv::utility::records
