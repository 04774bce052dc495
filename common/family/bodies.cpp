#include "common/family/bodies.hpp"

#include "common/family/attach_rules.hpp"

namespace tv::family {

void attach(std::initializer_list<std::vector<Op>*> tables, const Bodies& bodies, const char* where) {
    std::vector<RowInfo> rows;
    for (const std::vector<Op>* table : tables)
        for (const Op& op : *table) rows.push_back({op.name, static_cast<bool>(op.impl)});
    std::vector<std::string> names;
    for (const auto& [name, body] : bodies.all()) names.push_back(name);
    for (const auto& [name, more] : bodies.refilled()) names.insert(names.end(), more, name);
    const std::vector<std::string> faults = attach_faults(rows, names, where);
    if (!faults.empty()) {
        std::string text = "operation bodies do not fit the class rows: ";
        for (std::size_t i = 0; i < faults.size(); ++i) text += (i ? "; " : "") + faults[i];
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        throw py::error_already_set();
    }
    for (std::vector<Op>* table : tables)
        for (Op& op : *table) {
            if (op.impl) continue;
            const Body& body = bodies.all().at(op.name);
            op.impl = body.impl;
            if (body.doc && *body.doc) op.doc = body.doc;
        }
}

std::vector<Op> attach(std::vector<Op> rows, const Bodies& bodies, const char* where) {
    attach({&rows}, bodies, where);
    return rows;
}

}  // namespace tv::family
