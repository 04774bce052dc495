// Helpers shared by the statistics groups: JSON text, reports, clearing and selectors.
#pragma once

#include <pybind11/pybind11.h>

#include "common/pyutil.hpp"
#include "utility/records/helpers.hpp"

#include <array>
#include <string>

namespace tv::utility {

namespace py = pybind11;

// The maps of the global registry keyed by master selector: one statistic per master, or a map by port.
namespace stat_names {
inline constexpr std::array<const char*, 5> master = {"discoveryAllDuration", "discoveryAddrDuration",
                                                      "discoveryAllRepeats", "discoveryAddrRepeats",
                                                      "masterConnectDuration"};
inline constexpr std::array<const char*, 5> port = {"drvConnectDuration", "receiveRepeats", "sendRepeats",
                                                    "receiveDuration", "sendReceiveDuration"};
}  // namespace stat_names

// The text form of the statistics is the records' JSON text.
using records::json_text;

// The report of one statistic, or None for None.
py::object stat_report(py::handle stat);
// The report of a merge over the values of a map (maps of statistics merge all
// their values); None for None or an empty map.
py::object merge_report(py::handle stats);
// Empties a statistic, or every statistic of a map.
void clear_stat(py::handle astat);
// The member `name` of a statistics group; KeyError "Statistic not found: ..." when missing.
py::object get_statistic(py::handle self, py::handle name);

// (driver name, address) of a master and (driver name, address, port) of a device port.
py::tuple master_selector(py::handle drv, py::handle addr);
py::tuple device_selector(py::handle drv, py::handle port, py::handle address);

// `values` as a list of member names: one text, a list, or every statistics member when empty.
py::object value_names(py::handle self, py::handle values);

// Runs the shared constructor of the statistics groups.
void init_base_statistics(py::handle self);

// The statistics groups other than the global registry, bound by bind_statistics.
void bind_master_statistics(py::module_& m, py::object base);
void bind_dev_statistics(py::module_& m, py::object base);
void bind_conn_statistics(py::module_& m, py::object base);

}  // namespace tv::utility
