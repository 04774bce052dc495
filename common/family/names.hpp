// Interned attribute names and keyword-name tuples, made once per distinct text and kept for the life of
// the process. The one way the family code names attributes, methods and keywords.
#pragma once

#include <Python.h>

#include "common/export.hpp"

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace tv TV_API {
namespace family {

// The interned str of `text` (borrowed). Needs the GIL.
PyObject* attr_name(const char* text);

// The tuple of the interned `names`, in order (borrowed). Needs the GIL.
PyObject* kw_names(std::initializer_list<const char*> names);
PyObject* kw_names(const std::vector<const char*>& names);
PyObject* kw_names_of(const char* const* names, std::size_t n);

}  // namespace family
}  // namespace tv
