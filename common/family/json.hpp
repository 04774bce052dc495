// JSON text as the package writes it for people: `json.dumps(value, indent=4, ensure_ascii=False)`.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

Ref json_text(py::handle value);

}  // namespace family
}  // namespace tv

namespace tv TV_API {
namespace family {

// Compact JSON of a request payload: `json.dumps(value, separators=(",", ":"))`, non-ASCII as \u escapes.
Ref json_compact(py::handle value);

// `json.loads(text)` of a reply given as text or bytes; its JSONDecodeError passes through.
Ref json_loads(py::handle text);

}  // namespace family
}  // namespace tv
