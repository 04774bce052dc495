// Helpers the ifm IP family's operation files share: classes by name, initialisers, errors, dictionaries and
// the registry's log.
#pragma once

#include "common/gil.hpp"

#include <initializer_list>
#include <string>

namespace tv::ifm::ip_family {

// A class of the vendor module, and one of the framework.
Ref cls_of(const char* name);
Ref fw(const char* name);
// `cls.__init__(*args)`.
void run_init(Ref cls, std::initializer_list<py::handle> args);
[[noreturn]] void fail(const std::string& text);
Ref new_dict();
void set_item(py::handle mapping, py::handle key, py::handle value);
// `mapping.get(key)` for a dict-like `mapping`; null when absent.
Ref lookup(py::handle mapping, const char* key);
// A line at `level` to the registry's logger, when there is one.
void log_to(const char* level, const char* fmt, std::initializer_list<py::handle> values);

}  // namespace tv::ifm::ip_family
