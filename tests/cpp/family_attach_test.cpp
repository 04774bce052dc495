// The rules that attach operation bodies to class rows: any body without a row, or row without a body,
// is a fault that fails the module load.
#include "common/family/attach_rules.hpp"
#include "tests/cpp/check.hpp"

#include <algorithm>
#include <random>
#include <set>

using tv::family::attach_faults;
using tv::family::RowInfo;

namespace {

// Matches a part of a fault's text, so the checks hold even if the words around that part change.
bool mentions(const std::vector<std::string>& faults, const std::string& text) {
    return std::any_of(faults.begin(), faults.end(), [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

void fixed_cases() {
    // The flag says that a row has a body of its own: "_abstract" needs none attached, the other
    // two need exactly one each.
    const std::vector<RowInfo> rows = {{"read", false}, {"write", false}, {"_abstract", true}};
    CHECK(attach_faults(rows, {"read", "write"}, "M").empty());

    auto stray = attach_faults(rows, {"read", "write", "raed"}, "M");
    // The size check matters as much as the text: one mistake must give one fault, with no second
    // one following from it.
    CHECK(stray.size() == 1 && mentions(stray, "the body raed names no row") && mentions(stray, "M:"));

    auto missing = attach_faults(rows, {"read"}, "M");
    CHECK(missing.size() == 1 && mentions(missing, "M.write has no body"));

    auto twice = attach_faults(rows, {"read", "write", "_abstract"}, "M");
    CHECK(twice.size() == 1 && mentions(twice, "M._abstract has a body of its own"));

    auto repeated = attach_faults(rows, {"read", "read", "write"}, "M");
    CHECK(repeated.size() == 1 && mentions(repeated, "M.read is given 2 bodies"));

    CHECK(attach_faults({}, {}, "Empty").empty());
    CHECK(attach_faults({}, {"x"}, "Empty").size() == 1);
}

// Random tables: the faults are empty exactly when the bodies are the rows without bodies of their own.
void random_cases() {
    std::mt19937 rng(20261214);
    for (int round = 0; round < 2000; ++round) {
        std::vector<RowInfo> rows;
        std::set<std::string> needing;
        const int n = static_cast<int>(rng() % 8);
        for (int i = 0; i < n; ++i) {
            const bool own = rng() % 3 == 0;
            rows.push_back({"op" + std::to_string(i), own});
            if (!own) needing.insert("op" + std::to_string(i));
        }
        // Row names are distinct and the set keeps each once, so this list is free of faults until
        // it is spoiled below.
        std::vector<std::string> bodies(needing.begin(), needing.end());
        const bool spoil = rng() % 2 == 0;
        if (spoil) {
            switch (rng() % 3) {
                // Rows are named op0 to op(n-1), so this name is never among them: n = 3 gives
                // op3, op4 or op5.
                case 0: bodies.push_back("op" + std::to_string(n + static_cast<int>(rng() % 3))); break;
                case 1:
                    // With nothing to remove, a stray body is added instead, so that spoiling
                    // always leaves a fault.
                    if (!bodies.empty()) bodies.erase(bodies.begin() + static_cast<long>(rng() % bodies.size()));
                    else bodies.push_back("stray");
                    break;
                default:
                    // Any row will do: one with its own body must not get another, and one without
                    // already has its body in the list.
                    if (n) bodies.push_back(rows[rng() % n].name);
                    else bodies.push_back("stray");
                    break;
            }
        }
        CHECK(attach_faults(rows, bodies, "R").empty() == !spoil);
    }
}

}  // namespace

int main() {
    fixed_cases();
    random_cases();
    return tv::test::failures ? 1 : 0;
}
