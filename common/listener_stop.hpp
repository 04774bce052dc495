// The local ends of the connections over which the drivers stop their own TCP listeners. A listener takes a
// stop command only from one of these, so that no other program on the host can end it.
#pragma once

#include "common/export.hpp"

#include <string>

namespace tv {
namespace net TV_API {

// Records (on) or forgets (off) the local address of a driver's stop connection.
void note_listener_stop(const std::string& host, int port, bool on);
// Whether a peer address is the local end of a stop connection recorded now.
bool is_listener_stop(const std::string& host, int port);

}  // namespace net
}  // namespace tv
