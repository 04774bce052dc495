// Helpers shared by the class statements of the vendor module.
#pragma once

#include "common/class_builder.hpp"
#include "common/class_toolkit.hpp"
#include "common/errors.hpp"
#include "common/family/bodies.hpp"
#include "common/family/convert.hpp"
#include "common/pyutil.hpp"
#include "common/stub.hpp"

#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace tv::vendors {

namespace py = pybind11;

using tv::abstract;
using tv::add_ops;
using tv::async_op;
using tv::from_import;
using tv::Op;
using tv::OpKind;
namespace params = tv::params;
using tv::family::attach;

constexpr OpKind S = OpKind::Static;
constexpr OpKind M = OpKind::Method;

// The vendor module, recorded when it starts loading.
void set_vendor_module(py::module_ m);
py::module_ vm();

// Bases looked up in the module by name when a class statement runs.
std::vector<py::object> bases(py::module_& m, std::initializer_list<const char*> names);

// Parameters told with the operation's own subsystem: any call is taken until the body lands.
std::vector<Param> any();
// Marks a row whose parameters are those of the operation it overrides in the class's bases
// (any call when no base has it).
std::vector<Param> inh();
// Declares a table whose `inh()` rows take the parameters of the operation found in `bases`.
void add_vops(ClassBuilder& c, const std::vector<py::object>& bases, std::vector<Op> ops);


// The rows of an IP family's per-port device driver: the device facade's operations as inherited, then
// `extra` inherited ones, and the family's base and master driver classes.
std::vector<Op> ip_device_rows(const char* base_driver, const char* master_driver,
                               std::initializer_list<const char*> extra = {});

// Bodies with results fixed by the class statement.
Impl class_named(const char* name);        // the module's class of that name, looked up per call
Impl driver_name_of(const char* base);     // `base.driverName()`, looked up per call
Impl returns(py::object value);            // that very object
Impl returns_text(const char* text);

// Defaults read from the framework's master driver class when a class statement runs.
struct MasterDefaults {
    py::object ds_disabled, iol_11, no_check, ident_indexes;
};
MasterDefaults master_defaults(py::module_& m);
// Generic parameter lists of the vendor masters (with or without `check`).
std::vector<Param> set_port_config_params(const MasterDefaults& d, bool with_check = true);
std::vector<Param> device_info_params(const MasterDefaults& d);
std::vector<Param> reactivate_params(const MasterDefaults& d);

// A class nested in `outer`, stored as its attribute and returned.
py::object nested(ClassBuilder& outer, py::module_& m, const char* name, std::vector<py::object> bases,
                  const char* doc, const std::vector<Op>& ops,
                  const std::vector<std::pair<const char*, py::object>>& attrs = {});

// The port status of the ifm, REST and IQ2 comm drivers (a driver enumeration with `active`).
void add_port_status(ClassBuilder& outer, py::module_& m);

// The ISDU error table of the IQ2 and Nubix masters: the framework's "STD" entries, then its "IQ2" ones.
py::dict merged_isdu_errors(py::module_& m);

// Operations made from coroutines wrapped by the framework's `hybrid_method`: a row's body returns the
// awaitable of one call.
void add_hybrid(ClassBuilder& c, py::module_& m, const std::vector<py::object>& bases, std::vector<Op> ops);

// A dictionary from integer codes to values, in the given order.
template <typename V>
py::dict code_table(std::initializer_list<std::pair<long, V>> rows) {
    py::dict d;
    for (const auto& [code, value] : rows) {
        if constexpr (std::is_base_of_v<py::handle, V>)
            d[py::int_(code)] = value;
        else
            d[py::int_(code)] = py::cast(value);
    }
    return d;
}

}  // namespace tv::vendors
