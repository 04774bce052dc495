// The serial line of the USB masters: a port object of the serial package, waited on and read through
// its descriptor without the GIL.
#pragma once

#include "common/export.hpp"
#include "common/family/bytes.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// The descriptor of a serial port object (its `fileno()`), or -1 when it has none. Raises only for a line that
// the process took over from its parent at os.fork() (see `serial_line_in_use`).
int serial_fd(py::handle port);

// `fd`, the descriptor of an open serial line that is about to be used, noted for a fork's child. A serial line
// cannot serve two processes (either would take the other's replies): in the child of os.fork(), the lines noted
// so are let go (their descriptors stay taken, by the null device), and a call on one fails with
// MasterNotConnectedException until the master's port is opened again in the child.
int serial_line_in_use(py::handle port, int fd);
void serial_lines_before_fork();
void serial_lines_after_fork(bool child);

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
