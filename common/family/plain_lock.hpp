// A lock's own `acquire()` and `release()`, called without a bound method.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

// `lock.acquire()`: a busy lock waits in its own method, without the GIL.
void lock_acquire(py::handle lock);
// `lock.release()`: a lock that is not held raises the lock's own error.
void lock_release(py::handle lock);

}  // namespace family
}  // namespace tv
