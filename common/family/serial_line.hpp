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
// With `ahead`, each read also takes up to that many bytes beyond `want` that are waiting already, so that
// the result may be longer than `want`: the caller keeps them for its next read.
Bytes serial_fd_read(int fd, std::size_t want, double seconds, bool fill, std::size_t ahead = 0);

// Everything waiting on descriptor `fd` now, without waiting.
Bytes serial_fd_drain(int fd);

// Writes `data` on the serial package's own port object `port` (descriptor `fd`) as its `write` does, without
// the GIL: the same write time-out, cancel and error texts. Without a write time-out, a write that the line
// took whole returns at once instead of waiting for room behind it. False, with nothing written,
// when `port` writes otherwise (its class or the object replaced `write`, or it is closed): the caller then
// calls its `write`. With `bound` from 0 on, the write waits for room at most that many seconds, whatever the
// port's time-out, and times out when bytes are left then. `written`, when given, receives the count of bytes
// the line took, also when the write fails.
bool serial_fd_write(py::handle port, int fd, ByteSpan data, double bound = -1.0, std::size_t* written = nullptr);

// Raises the serial package's exception `cls` with `text`.
[[noreturn]] void serial_error(const char* cls, const char* text);

}  // namespace family
}  // namespace tv
