// The page access of the Balluff web master (balluff_web_ops.cpp), shared by its operation files.
#pragma once

#include "common/family/family.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::balluff::web_ops {

using WebLines = std::vector<std::string>;

// Attribute names, interned once.
extern PyObject* const k_baseDrv;
extern PyObject* const k_address;
extern PyObject* const k_version;
extern PyObject* const k_masterInfo;
extern PyObject* const k_datum;
extern PyObject* const k_build;
extern PyObject* const k_FwMode;
extern PyObject* const k_webVersion;
extern PyObject* const k_status;
extern PyObject* const k_reason;
extern PyObject* const k_data;
extern PyObject* const k_commands;
extern PyObject* const k_stat;
extern PyObject* const k_master;

// An ordinary failure (an Exception, not an exit or interrupt), which the guarded steps swallow.
template <typename F>
bool web_guarded(F&& step) {
    try {
        step();
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const Error&) {
    }
    return false;
}

// Text as the line search sees it: UTF-8, a lone surrogate kept as its three bytes.
std::string web_text(py::handle text, const char* what);
Ref web_str(const std::string& text);
// str(obj) and repr(obj) as text; either may run the object's own Python code.
std::string web_str_of(py::handle obj);
std::string web_repr_of(py::handle obj);
// The driver's failure with this message.
[[noreturn]] void web_raise(const std::string& message);
// `target[key] = value`, which may run a subclass's Python code.
void web_set_item(py::handle target, const char* key, py::handle value);
WebLines web_lines(py::handle lines);
std::optional<std::string> web_find(const WebLines& lines, std::string_view name, long long add, std::string_view prefix,
                                    std::string_view suffix, long long max_lines = 3);
[[noreturn]] void not_found(const std::string& name);
// The value of a marker, or the driver's not-found failure.
std::string require(const WebLines& lines, const std::string& name, long long add, std::string_view prefix,
                    std::string_view suffix, long long max_lines = 3);
Ref web_base(py::handle self);
Ref web_page(py::handle self, const char* path, const char* encoding = "UTF-8", const char* errors = "strict");
// The page's lines; the page's text is let go before the lines are read.
WebLines web_page_lines(py::handle self, const char* path, const char* encoding = "UTF-8",
                        const char* errors = "strict");
Ref auth_headers(py::handle auth);
Ref web_form(py::handle data);

}  // namespace tv::balluff::web_ops
