// Operation bodies by name, filled by the per-concern files of a class, and the one strict way to attach
// them to the class statement's rows: a body that names no row, or a row left without a body, fails the
// module load with a RuntimeError naming them.
#pragma once

#include "common/class_toolkit.hpp"
#include "common/export.hpp"

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv TV_API {
namespace family {

struct Body {
    Impl impl;
    const char* doc = "";

    Body() = default;
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<Impl, F&&> &&
                                                      !std::is_same_v<std::decay_t<F>, Body>>>
    Body(F&& f, const char* d = "") : impl(std::forward<F>(f)), doc(d) {}
};

class Bodies {
public:
    Body& operator[](const std::string& name) { return bodies_[name]; }
    const std::map<std::string, Body>& all() const { return bodies_; }

private:
    std::map<std::string, Body> bodies_;
};

// Gives every row without a body the body of its name; the rows of all `tables` together must take
// every body. `where` names the class in the error.
void attach(std::initializer_list<std::vector<Op>*> tables, const Bodies& bodies, const char* where);

// `rows` with their bodies attached, as above.
std::vector<Op> attach(std::vector<Op> rows, const Bodies& bodies, const char* where);

}  // namespace family
}  // namespace tv
