// The option keys each family reads, and the warning for a key that its table does not know.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <string>
#include <vector>

namespace tv TV_API {
namespace family {

// Where a dictionary of options is taken: a base driver's constructor, or a master driver's (flat, as getMaster
// hands on the family's section over "general").
enum class OptionPlace { Base, Master };

// The keys the family `name` (its `driverName`) reads at `place`, sorted; empty for a name without a table.
const std::vector<std::string>& known_options(const std::string& name, OptionPlace place);

// One `UserWarning` for each text key of `options` that the table of `driver`'s family at `place` does not know,
// naming the key, the family and the known keys. A key that names a section ("general" or a family) is the shape
// of a store, not a misspelt option, and stays quiet; so does a family without a table. None or a non-dictionary
// gives nothing. A warning turned into an error by the warning filters raises it.
void warn_unknown_options(py::handle driver, OptionPlace place, py::handle options);

}  // namespace family
}  // namespace tv
