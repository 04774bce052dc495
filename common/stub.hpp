// Bodies of operations whose behaviour is not built yet.
#pragma once

#include "common/errors.hpp"
#include "common/function.hpp"

namespace tv TV_API {

inline Impl not_yet() {
    return [](Args&) -> py::object { throw Error("NotImplementedYet", "Not implemented yet"); };
}

}  // namespace tv
