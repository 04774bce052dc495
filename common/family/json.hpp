// JSON through Python's json module: text for people, compact request bodies, and decoded replies.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `json.dumps(value, indent=4, ensure_ascii=False)`.
Ref json_text(py::handle value);

// `json.dumps(value, separators=(",", ":"), allow_nan=False)`: no blanks, non-ASCII escaped, NaN and
// infinities refused; with `sort_keys` members are sorted, a form in which equal objects give equal texts.
Ref json_compact(py::handle value, bool sort_keys = false);

// `json.loads(text)`.
Ref json_parse(py::handle text);

}  // namespace family
}  // namespace tv
