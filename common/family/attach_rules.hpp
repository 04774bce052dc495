// The rules of attaching operation bodies to the rows of a class statement, over plain names: every body
// names a row, every row without a body of its own gets exactly one. Plain C++, checked by a ctest.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tv::family {

struct RowInfo {
    std::string name;
    bool has_body;  // the row brings its own body (abstract, fixed result, ...)
};

// One text per fault, in row order and then body order; empty when the bodies fit the rows.
inline std::vector<std::string> attach_faults(const std::vector<RowInfo>& rows, const std::vector<std::string>& bodies,
                                              const std::string& where) {
    std::map<std::string, int> given;
    for (const std::string& b : bodies) ++given[b];
    std::vector<std::string> faults;
    std::map<std::string, bool> seen;
    for (const RowInfo& row : rows) {
        seen[row.name] = true;
        auto it = given.find(row.name);
        const int count = it == given.end() ? 0 : it->second;
        if (row.has_body && count)
            faults.push_back(where + "." + row.name + " has a body of its own and is given another");
        else if (!row.has_body && count == 0)
            faults.push_back(where + "." + row.name + " has no body");
        else if (count > 1)
            faults.push_back(where + "." + row.name + " is given " + std::to_string(count) + " bodies");
    }
    for (const auto& [name, count] : given)
        if (!seen.count(name)) faults.push_back(where + ": the body " + name + " names no row");
    return faults;
}

}  // namespace tv::family
