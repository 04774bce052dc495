// The registry's logger and the log lines of the family code.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <initializer_list>
#include <string>

namespace tv TV_API {
namespace family {

// The registry's logger (`CommonDriverManager.iodd._logger`), or a null `Ref` when there is none.
Ref registry_logger();

// The registry's logger when its `_logLevel` lets lines of `level` through (a logger without an integer
// level lets every line through), else a null `Ref`. Asked before every line a link may write: the answer is
// kept with the objects it rests on (the manager class, the registry, its logger, the logger's `_logLevel` object,
// each read the plain way at its class's version) and worked out again when one of them is another: a new
// logger, or a level set (`setLevel` stores a new level object).
Ref registry_logger_at(int level);

// `logger.<level>(fmt, args...)`; nothing for a null `Ref` or None. Logging runs the host's Python code: every
// reference the caller holds across it is a `Ref`.
void log_to(const Ref& logger, const char* level, const char* fmt, std::initializer_list<py::handle> args);

// `host._getIndexVar(index)`, the host object's description of an ISDU index, which the identification read
// (`getDeviceInfo`) asks before it reads an index. A host object without it is an AttributeError naming it.
Ref host_index_var(py::handle host, py::handle index);

// `logger.warning("%s", text)` / `logger.debug("%s", text)` on the registry's logger, when there is one.
// Nothing for an empty text.
void log_warning(const std::string& text);
void log_debug(const std::string& text);

}  // namespace family
}  // namespace tv
