/*
 * Binds ConnStatistics, which holds a repeat statistic, a duration and an error count for one
 * connection, and reports them as a dict or as JSON text.
 */
#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

namespace tv::utility {

void bind_conn_statistics(py::module_& m, py::object base) {
    ClassBuilder c(m, "ConnStatistics", {base}, "The statistics of one connection.");
    c.def("__init__", {}, [](Args& a) {
        py::handle self = a[0];
        self.attr("repeats") = halvix_attr("Stat")();
        // A connection's durations keep no history.
        self.attr("duration") = halvix_attr("StatSec")(0);
        self.attr("errors") = py::int_(0);
        // Has to follow the assignments, because it scans the members present at that moment.
        // `errors` is a plain integer and is not listed.
        init_base_statistics(self);
        return py::none();
    });
    c.def("clear", {}, [](Args& a) {
        py::handle self = a[0];
        self.attr("repeats").attr("clear")();
        self.attr("duration").attr("clear")();
        self.attr("errors") = py::int_(0);
        return py::none();
    });
    c.def("getStat", {}, [](Args& a) {
        py::handle self = a[0];
        py::dict r;
        r["duration"] = stat_report(self.attr("duration"));
        r["repeats"] = stat_report(self.attr("repeats"));
        r["errors"] = self.attr("errors");
        return r;
    });
    // Calls getStat as an attribute, so a subclass that changes the report changes this text too.
    c.def("__repr__", {}, [](Args& a) { return json_text(a[0].attr("getStat")()); });
    c.finish();
}

}  // namespace tv::utility
