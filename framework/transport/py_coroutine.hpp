// The coroutine bridge of the shared core library, under the framework's names.
#pragma once

#include "common/coroutine.hpp"
#include "framework/transport/transport.hpp"

namespace tv::framework {

using tv::AwaitOutcome;
using tv::await_py;
using tv::CoTask;
using tv::is_ordinary;
using tv::make_coroutine;
using tv::PyAwait;

}  // namespace tv::framework
