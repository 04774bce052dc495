// The registry's logger and the log lines of the family code.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <string>

namespace tv TV_API {
namespace family {

// The registry's logger (`CommonDriverManager.iodd._logger`), or a null `Ref` when there is none.
Ref registry_logger();

// `logger.warning("%s", text)` / `logger.debug("%s", text)` on the registry's logger, when there is one.
// Nothing for an empty text.
void log_warning(const std::string& text);
void log_debug(const std::string& text);

}  // namespace family
}  // namespace tv
