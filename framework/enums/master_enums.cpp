#include "framework/enums/enums.hpp"

#include "common/family/convert.hpp"

namespace tv::framework {

namespace {

// The member's integer value; the errors of operator.index, or ValueError past 64 bits.
long long value_of(py::handle member) { return family::int_of(member, "self"); }

Impl value_test(bool (*test)(long long)) {
    return [test](Args& a) -> py::object { return py::bool_(test(value_of(a[0]))); };
}

}  // namespace

py::dict add_master_enums(ClassBuilder& outer, py::module_& m) {
    py::dict made;
    auto put = [&](const char* name, py::object cls) {
        outer.attr(name, cls);
        made[name] = cls;
    };
    const std::string o = outer.name();
    py::object int_enum = m.attr("IntEnum");
    py::object drv_enum = m.attr("DrvEnum");
    const long READ = 1, WRITE = 2;

    put("MultiDataCapabilities",
               make_enum(m, "MultiDataCapabilities", int_enum, "Multi data capabilities",
                         {{"READ", READ}, {"WRITE", WRITE}, {"PROCESSDATA_VALID", 4},
                          {"READ_PROCESSDATA", 8 + READ}, {"WRITE_PROCESSDATA", 8 + WRITE},
                          {"READ_DIGITAL_INPUT", 16 + READ}, {"WRITE_DIGITAL_OUTPUT", 16 + WRITE},
                          {"MULTI_PORT", 128}},
                         o));
    put("MultiDataWriteMode", make_enum(m, "MultiDataWriteMode", int_enum, "Multi data write error mode",
                                               {{"MDW_ERR_RETURN", 0}, {"MDW_ERR_FAIL", 1}}, o));
    put("BaudRate",
               make_enum(m, "BaudRate", drv_enum, "Baud rate.", {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}}, o));
    put("Mode",
               make_enum(m, "Mode", drv_enum, "IO-Link port mode.",
                         {{"INACTIVE", 0}, {"SIO_INPUT", 1}, {"SIO_INVERTED_INPUT", 2}, {"SIO_DIAGNOSTIC_INPUT", 3},
                          {"SIO_OUTPUT", 4}, {"STARTUP", 5}, {"PREOPERATE", 6}, {"PREOPERATE_FALLBACK", 7},
                          {"OPERATE", 8}, {"OPERATE_FALLBACK", 9}, {"FALLBACK", 10}, {"SIO_PARAM_INPUT", 11},
                          {"UNKNOWN", 256}},
                         o,
                         {{"activated", {}, OpKind::Method, value_test([](long long v) { return v == 8 || v == 6; })},
                          {"inactive", {}, OpKind::Method, value_test([](long long v) { return v == 0; })},
                          {"isSioInput", {}, OpKind::Method,
                           value_test([](long long v) { return (v >= 1 && v <= 3) || v == 11; })},
                          {"isSioOutput", {}, OpKind::Method, value_test([](long long v) { return v == 4; })},
                          {"isUnknown", {}, OpKind::Method, value_test([](long long v) { return v > 11; })}}));
    put("DioMode",
               make_enum(m, "DioMode", drv_enum, "Digital input/output mode.",
                         {{"DISABLED", 0}, {"INPUT", 1}, {"OUTPUT", 2}, {"DIAGNOSTIC_INPUT", 3},
                          {"INVERTED_INPUT", 4}, {"NOT_SUPPORTED", 255}},
                         o,
                         {{"isInput", {}, OpKind::Method,
                           value_test([](long long v) { return v == 1 || v == 3 || v == 4; })},
                          {"isOutput", {}, OpKind::Method, value_test([](long long v) { return v == 2; })},
                          {"isUnknown", {}, OpKind::Method, value_test([](long long v) { return v > 4; })}}));
    put("DataStorageCfg",
               make_enum(m, "DataStorageCfg", drv_enum, "Data Storage port config.",
                         {{"DISABLED", 0}, {"ENABLED", 128}, {"UPLOAD", 129}, {"DOWNLOAD", 130},
                          {"UPLOAD_DOWNLOAD", 131}},
                         o,
                         {{"hasUpload", {}, OpKind::Method, value_test([](long long v) { return (v & 1) > 0; })},
                          {"hasUpOrDownload", {}, OpKind::Method,
                           value_test([](long long v) { return (v & 3) > 0; })}}));
    put("DataStorageCmd", make_enum(m, "DataStorageCmd", drv_enum, "Data Storage command.",
                                           {{"UPLOAD", 1}, {"DOWNLOAD", 2}, {"CLEAR", 3}}, o));
    put("IolVersion",
               make_enum(m, "IolVersion", drv_enum, "IO-Link revision.", {{"IOL_10", 0x10}, {"IOL_11", 0x11}}, o,
                         {{"fromStr", {"name"}, OpKind::Class, [drv_enum](Args& a) -> py::object {
                               // The parsers are Python code to this frame: it holds Refs across them.
                               py::handle cls = a[0], name = a[1];
                               static PyObject* const from_str = interned("fromStr");
                               static PyObject* const dict_name = interned("__dict__");
                               for (const char* rev : {"1.0", "1.1"}) {
                                   Ref text = Ref::steal(PyUnicode_FromString(rev));
                                   if (compare(name, text, Py_EQ)) {
                                       Ref member = Ref::steal(PyUnicode_FromString(rev[2] == '0' ? "IOL_10" : "IOL_11"));
                                       return call_method(cls, from_str, member).object();
                                   }
                               }
                               // The base parser, bound to this class.
                               Ref members = get_attr(drv_enum, dict_name);
                               Ref parser = Ref::steal(PyObject_GetItem(members.get(), from_str));
                               Ref bound = Ref::from(call_method(parser, "__get__", {py::handle(Py_None), cls}));
                               return call(bound, name).object();
                           }}}));
    put("InspectionLevel",
               make_enum(m, "InspectionLevel", drv_enum, "Inspection level (validation).",
                         {{"NO_CHECK", 0}, {"COMPATIBLE", 1}, {"IDENTICAL", 2}, {"FAMILY_COMPATIBLE", 3}}, o));
    return made;
}

}  // namespace tv::framework
