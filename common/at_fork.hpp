// Making the package's own waits anew in the child of os.fork(): only the forking thread runs there, so a turn,
// lock or queue that another thread had at the fork would never be given back. The child also lets go of the
// parent's sockets and serial lines (net_socket.hpp, family/serial_line.hpp).
#pragma once

#include "common/export.hpp"

namespace tv TV_API {

// Registers the handlers once (pthread_atfork, and os.register_at_fork for what needs Python); needs the GIL.
void watch_fork();
// A step of a module for the child of os.fork(), run with the GIL after the package's own: its state that a
// thread of the parent may have held or run is made anew.
TV_API void add_fork_child_step(void (*step)());

namespace family {
// Around the fork: the turn queues are held still, then made anew in the child with the turns of the forking
// thread kept; the Python locks that other threads held are released there (with the GIL).
void link_turns_before_fork();
void link_turns_after_fork(bool child);
void held_locks_after_fork_child();
}  // namespace family

// In the child, which runs on the thread that forked, in no wait: the main thread is noted again there
// (common/signal_wait.cpp).
void main_thread_after_fork_child();

// In the child: the registered threads of the parent are forgotten (none of them runs there).
void exit_stops_before_fork();
void exit_stops_after_fork(bool child);

}  // namespace tv
