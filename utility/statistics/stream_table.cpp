#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <optional>
#include <string>

namespace tv::utility {

namespace {

// A value column is named "<name> (<type>)". Both parts are taken greedily
// from the first line of the name, text after the last ")" ignored.
std::string_view first_line(std::string_view s) { return s.substr(0, s.find('\n')); }

std::optional<std::string> column_type(std::string_view column) {
    std::string_view line = first_line(column);
    size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    size_t open = line.rfind('(', close);
    if (open == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(open + 1, close - open - 1));
}

std::optional<std::string> column_name(std::string_view column) {
    std::string_view line = first_line(column);
    size_t close = line.rfind(')');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    size_t open = line.rfind(" (", close - 1);
    if (open == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(0, open));
}

py::list rows_of(py::handle self) { return snapshot(self.attr("rows")); }

py::object first_cells(py::handle self) {
    py::list out;
    for (py::handle row : rows_of(self)) out.append(row[py::int_(0)]);
    return out;
}

bool is_dict_stream(py::handle self) { return py::len(self.attr("_names")) > 1; }

}  // namespace

void bind_stream_table(py::module_& m) {
    py::object table_cls = m.attr("prettytable").attr("PrettyTable");
    ClassBuilder c(m, "ProcessDataStreamTable", {table_cls}, "The table of one recorded process-data stream.");
    c.def("__init__", {"fieldNames"}, [table_cls](Args& a) {
        py::handle self = a[0];
        {
            // The table's own __init__ is Python code: nothing of pybind11's across it.
            Ref init = Ref::steal(PyObject_GetAttrString(table_cls.ptr(), "__init__"));
            call(init.handle(), {self, a[1]});
        }
        py::list types, names;
        py::list fields = snapshot(a[1]);
        for (size_t i = 1; i < fields.size(); ++i) {
            py::handle field = fields[i];
            std::string text = str_of(py::str(field));
            auto type = column_type(text);
            if (!type) throw Error("ValueError", "Field name without a type in parentheses: " + text);
            auto name = column_name(text);
            if (!name) throw Error("ValueError", "Field name without a blank before its type: " + text);
            types.append(py::str(*type));
            names.append(py::str(*name));
        }
        self.attr("_types") = types;
        self.attr("_names") = names;
        return py::none();
    });
    c.property("types", attribute_getter("_types"));
    c.property("names", attribute_getter("_names"));
    c.property("isRaw", [](Args& a) -> py::object {
        if (is_dict_stream(a[0])) return py::bool_(false);
        return py::bool_(py::object(a[0].attr("_types")[py::int_(0)]).equal(py::str("bytes")));
    });
    c.property("isDict", [](Args& a) -> py::object { return py::bool_(is_dict_stream(a[0])); });
    c.property("headerNames", attribute_getter("field_names"));
    c.property("datetimes", [](Args& a) { return first_cells(a[0]); });
    c.property("times", [](Args& a) -> py::object {
        py::object datetime_cls = halvix_attr("datetime").attr("datetime");
        py::list out;
        for (py::handle row : rows_of(a[0])) {
            py::object cell = row[py::int_(0)];
            out.append(py::isinstance(cell, datetime_cls) ? cell.attr("time")() : cell);
        }
        return out;
    });
    c.property("timesStr", [](Args& a) -> py::object {
        py::list out;
        for (py::handle row : rows_of(a[0])) out.append(py::str(row[py::int_(0)]));
        return out;
    });
    c.property("count", [](Args& a) -> py::object { return py::int_(py::len(a[0].attr("rows"))); });
    c.property("values", [](Args& a) -> py::object {
        py::handle self = a[0];
        py::list out;
        if (is_dict_stream(self)) {
            py::list names(self.attr("_names"));
            for (py::handle row : rows_of(self)) {
                py::list cells = snapshot(row);
                py::dict entry;
                for (size_t i = 0; i < names.size() && i + 1 < cells.size(); ++i) entry[names[i]] = cells[i + 1];
                out.append(entry);
            }
        } else {
            for (py::handle row : rows_of(self)) out.append(row[py::int_(1)]);
        }
        return out;
    });
    c.def("__len__", {}, [](Args& a) -> py::object { return py::int_(py::len(a[0].attr("rows"))); });
    c.finish();
}

}  // namespace tv::utility
