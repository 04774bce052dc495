// What the TMG USB master driver's own operations share with its serial link.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tv::tmg {

// Runs `body` holding the master's `_threadLock`, waiting for it without a time-out. A thread that
// already holds it through the link gets RuntimeError instead of waiting for itself.
pybind11::object usb_link_locked(pybind11::handle self, const std::function<pybind11::object()>& body);

}  // namespace tv::tmg
