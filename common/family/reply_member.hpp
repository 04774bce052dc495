// The members a read takes from a decoded reply. A reply of another request, or one that names no request,
// may lack them: the read then fails saying what came, never with the look-up's own error.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <string>

namespace tv TV_API {
namespace family {

namespace py = pybind11;

// `reply[key]` of a decoded reply object (a dict); a reply that is no object, or lacks the member, raises
// DriverException: "Reply of <from> without "<key>": <the reply, cut short>".
Ref reply_member(py::handle reply, const char* key, const std::string& from);

// The text form of a reply for an error, cut to about `most` bytes.
std::string reply_text(py::handle reply, std::size_t most = 120);

}  // namespace family
}  // namespace tv
