#include "common/class_builder.hpp"
#include "common/stub.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

void bind_value_helpers(py::module_& m) {
    struct Fn {
        const char* name;
        std::vector<Param> params;
    };
    const std::vector<Fn> fns = {
        {"checkModuleVersion", {"mod", "minVersion"}},
        {"equals", {"obj1", "obj2"}},
        {"notequals", {"obj1", "obj2"}},
        {"toHex", {"arr", arg("pre") = "0x"}},
        {"toHexDelim", {"arr", arg("delim") = ""}},
        {"undefIfNone", {"obj"}},
        {"dict_depth", {"d"}},
        {"postUrl", {"url", varkw()}},
        {"readUrl", {"url", arg("method") = "GET", varkw()}},
        {"postUrlNoException", {"url", varkw()}},
        {"readUrlNoException", {"url", arg("method") = "GET", varkw()}},
        {"format_exception", {"e"}},
        {"is_list", {"obj"}},
        {"is_int_list", {"obj"}},
        {"is_str_list", {"obj"}},
        {"is_list_none", {"obj"}},
        {"matlabConvert", {"args"}},
        {"isMatlabNaming", {"recordFieldNaming"}},
        {"find_line_data", {"lines", "name", "addLines", "prefix", "suffix", arg("maxLines") = 3}},
        {"filesha256", {"filename", arg("blockSize") = 1048576}},
        {"getRootNamespace", {"element"}},
        {"getRootSchema", {"element"}},
        {"getModuleVersions", {"modules"}},
        {"parseMseqCapability", {"mSeqCap", "pdIn", "pdOut"}},
        {"dictRename", {"adict", "old", "new"}},
        {"dictRenameCapitals", {"adict"}},
        {"dictReplace", {"adict", "old", "new", arg("strip") = py::none()}},
        {"_convertToAscii", {"aName"}},
        {"_dictMatlabReplace", {"aDict", arg("index") = false, arg("dot") = false}},
        {"_convertMatlabFieldName", {"aName", arg("subIdx") = py::none(), arg("index") = false, arg("dot") = false}},
    };
    for (const auto& f : fns) def_function(m, f.name, f.params, not_yet());
}

}  // namespace tv::utility
