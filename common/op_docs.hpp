// The documentation texts of the operations a user calls on the drivers: one text per operation and
// driver layer, given to every class of that layer that defines the operation, so that help() on a
// family's own class shows it. The arguments part is made from the function's own parameters.
#pragma once

#include "common/function.hpp"

#include <string>
#include <vector>

namespace tv TV_API {

enum class DocRole { None, Base, Master, Device, Commands };

// The layer of a class being built: its name ("...BaseDriver", "...MasterDriver") or the framework
// root it derives from (IoddBaseDriver, IoddMasterDriver, Kavrel); a master's command set by its name.
DocRole doc_role(const std::string& class_name, const py::tuple& bases);

// The text of operation `name` of class `cls` of that layer for a function with `params` (the instance or
// class included), with each default; empty when the table has none. `own`: the class's own first line, which
// then stands for the table's.
std::string op_doc(DocRole role, const std::string& cls, const std::string& name, const std::vector<Param>& params,
                   const std::string& own = {});

// What a class of that layer is for and how a user gets one, after its own first line.
std::string class_doc(DocRole role, const std::string& name);

// Adds that text to the own text of each of `classes` (the classes a user holds), once.
void describe_classes(py::handle classes);

}  // namespace tv
