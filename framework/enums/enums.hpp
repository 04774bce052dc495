// The driver enumerations: bases at module level, nested ones inside their owner class.
#pragma once

#include "framework/core/class_util.hpp"

#include <cstdint>
#include <utility>

namespace tv::framework {

using Members = std::vector<std::pair<const char*, long>>;

// An enumeration class on `base` with integer member values, nested in `outer` when it is not empty.
py::object make_enum(py::module_& m, const char* name, py::object base, const char* doc, const Members& members,
                     const std::string& outer, const std::vector<Op>& ops = {});

// The nine port enumerations of the master driver class, in definition order.
py::dict add_master_enums(ClassBuilder& outer, py::module_& m);
// The four event enumerations of the device driver class, in definition order.
void add_event_enums(ClassBuilder& outer, py::module_& m);

// Members of the device driver's event enumerations by value (0 to 3), looked up once. Mode and type
// value 0 (no qualifier bits) is the plain integer 0.
py::object event_mode_of(int value);
py::object event_type_of(int value);
py::object event_source_of(int value);

// An IO-Link event qualifier byte: the mode in bits 7-6 (0 none, 1 single shot, 2 disappeared,
// 3 appeared) and the type in bits 5-4 (0 none, 1 notification, 2 warning, 3 error), as the values
// of the event enumerations.
inline uint8_t qualifier_mode(long qualifier) { return static_cast<uint8_t>((qualifier >> 6) & 0x3); }
inline uint8_t qualifier_type(long qualifier) { return static_cast<uint8_t>((qualifier >> 4) & 0x3); }

}  // namespace tv::framework
