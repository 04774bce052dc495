// Forwarding header for the link files: the held-lock tracker lives in the family toolkit.
#pragma once

#include "common/family/held_locks.hpp"

namespace tv::tmg {

using family::forget_lock;
using family::held_locks;
using family::holds_lock;
using family::note_lock_held;

}  // namespace tv::tmg
