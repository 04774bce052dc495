// JSON text as the package writes it for people: `json.dumps(value, indent=4, ensure_ascii=False)`.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

Ref json_text(py::handle value);

}  // namespace family
}  // namespace tv
