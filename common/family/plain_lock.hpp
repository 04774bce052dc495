// The interpreter's plain lock (`threading.Lock`), taken and given back without the method call, whose
// argument parsing costs more than the lock itself on an exchange's path.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `lock.acquire()`: a plain lock that is free is taken at once; a busy one, or any other kind of lock, goes
// through its own method, which waits without the GIL.
void lock_acquire(py::handle lock);
// `lock.release()`: a plain lock held is given back at once; anything else goes through its own method,
// which also reports a lock that is not held.
void lock_release(py::handle lock);

}  // namespace family
}  // namespace tv
