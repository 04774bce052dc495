// The documentation texts of the operations a user calls on the drivers: one text per operation and
// driver layer, given to every class of that layer that defines the operation, so that help() on a
// family's own class shows it. The arguments part is made from the function's own parameters.
#pragma once

#include "common/function.hpp"

#include <string>
#include <vector>

namespace tv TV_API {

enum class DocRole { None, Base, Master, Device };

// The layer of a class being built: its name ("...BaseDriver", "...MasterDriver") or the framework
// root it derives from (IoddBaseDriver, IoddMasterDriver, Kavrel).
DocRole doc_role(const std::string& class_name, const py::tuple& bases);

// The text of operation `name` of that layer for a function with `params` (the instance or class
// included); empty when the table has none.
std::string op_doc(DocRole role, const std::string& name, const std::vector<Param>& params);

}  // namespace tv
