// The serial line of the USB masters: a port object of the serial package, waited on and read through
// its descriptor without the GIL.
#pragma once

#include "common/export.hpp"
#include "common/family/bytes.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// The descriptor of a serial port object (its `fileno()`), or -1 when it has none; raises nothing.
int serial_fd(py::handle port);

// Up to `want` bytes from descriptor `fd` within `seconds`, waited for without the GIL. With `fill` it
// reads until `want` bytes are in or the time is up (the serial package's read); without, it returns what
// one wait brings. A line that closes or fails before giving a byte raises the serial package's
// SerialException or OSError.
Bytes serial_fd_read(int fd, std::size_t want, double seconds, bool fill);

// Writes what descriptor `fd` takes of `data` now, without waiting, and gives the count written (the rest is
// the caller's, for the port's own write). A failing line raises the serial package's SerialException.
std::size_t serial_fd_write(int fd, ByteSpan data);

// Everything waiting on descriptor `fd` now, without waiting.
Bytes serial_fd_drain(int fd);

// Raises the serial package's exception `cls` with `text`.
[[noreturn]] void serial_error(const char* cls, const char* text);

}  // namespace family
}  // namespace tv
