// Operation bodies by name, filled by the per-concern files of a class, and the one strict way to attach
// them to the class statement's rows: a body that names no row, a row left without a body, or a name given
// a second body fails the module load with a RuntimeError naming them.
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
    // The slot of `name`'s body, to be filled once: a second fill replaces nothing silently, `attach` refuses it.
    Body& operator[](const std::string& name) {
        auto [it, fresh] = bodies_.try_emplace(name);
        if (!fresh) ++refilled_[name];
        return it->second;
    }
    const std::map<std::string, Body>& all() const { return bodies_; }
    // How many more times than once each name was filled.
    const std::map<std::string, int>& refilled() const { return refilled_; }

private:
    std::map<std::string, Body> bodies_;
    std::map<std::string, int> refilled_;
};

// Gives every row without a body the body of its name; the rows of all `tables` together must take
// every body. `where` names the class in the error.
void attach(std::initializer_list<std::vector<Op>*> tables, const Bodies& bodies, const char* where);

// `rows` with their bodies attached, as above.
std::vector<Op> attach(std::vector<Op> rows, const Bodies& bodies, const char* where);

}  // namespace family
}  // namespace tv
