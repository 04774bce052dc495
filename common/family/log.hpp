// The registry's logger and the log lines of the family code.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <string>

namespace tv TV_API {
namespace family {

// The registry's logger (`CommonDriverManager.iodd._logger`), or a null `Ref` when there is none.
Ref registry_logger();

// The registry's logger when its `_logLevel` lets lines of `level` through (a logger without an integer
// level lets every line through), else a null `Ref`. Asked before every line a link may write: the answer
// is kept while the objects on the way keep their versions.
Ref registry_logger_at(int level);

// `logger.warning("%s", text)` / `logger.debug("%s", text)` on the registry's logger, when there is one.
// Nothing for an empty text.
void log_warning(const std::string& text);
void log_debug(const std::string& text);

}  // namespace family
}  // namespace tv
