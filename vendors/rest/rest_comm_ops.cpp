// RestCommDriver: the request core with its error mapping, the packaged API description and the master
// identification.
#include "vendors/rest/rest_ops.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"
#include "vendors/rest/rest_codec.hpp"

#include <filesystem>

namespace tv::rest {

using namespace family;

namespace rest_comm {

const char* const gateway_identification = "/iolink/v1/gateway/identification";
const char* const master_identification = "/iolink/v1/masters/1/identification";
const char* const description_file = "JSON_for_IO-Link.yaml";

// `mapping.get(key)` of a dict, borrowed into a Ref; a null Ref when absent.
Ref dict_get(py::handle mapping, const char* key) {
    PyObject* v = PyDict_GetItemString(mapping.ptr(), key);
    return v ? Ref::borrow(v) : Ref();
}

bool is_int(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

std::string text_form(py::handle v) {
    Ref s = Ref::steal(PyObject_Str(v.ptr()));
    return str_of(s.handle());
}

// The body as the master takes it: bytes as the list of their values, other values as compact JSON.
Ref encode_body(py::handle data) {
    if (none(data) || PyUnicode_Check(data.ptr())) return Ref::borrow(data ? data : py::handle(Py_None));
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) {
        Ref values = Ref::steal(PySequence_List(data.ptr()));
        return json_compact(values);
    }
    return json_compact(data);
}

ErrorFacts facts_of(py::handle reply) {
    ErrorFacts f;
    Ref code = dict_get(reply, "code");
    if (!code || code.is_none()) return f;
    f.code_text = text_form(code);
    if (is_int(code)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(code.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        f.code = v;
        if (overflow)
            f.code_kind = ErrorFacts::Code::Other;
        else
            f.code_kind = v == 0 ? ErrorFacts::Code::Zero : ErrorFacts::Code::Integer;
    } else {
        Ref zero = Ref::steal(PyLong_FromLong(0));
        const int eq = PyObject_RichCompareBool(code.get(), zero.get(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        f.code_kind = eq ? ErrorFacts::Code::Zero : ErrorFacts::Code::Other;
    }
    if (Ref text = dict_get(reply, "text")) f.text = text_form(text);
    Ref iol = dict_get(reply, "iolinkError");
    if (iol && PyDict_Check(iol.get())) {
        Ref icode = dict_get(iol, "code");
        if (icode && is_int(icode)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(icode.get(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (!overflow) {
                f.iolink = true;
                f.iolink_code = v;
                Ref itext = dict_get(iol, "text");
                if (itext && is_true(itext)) {
                    f.iolink_has_text = true;
                    f.iolink_text = text_form(itext);
                }
            }
        }
    }
    return f;
}

[[noreturn]] void raise_mapped(const MappedError& m, py::handle iodd) {
    switch (m.kind) {
        case ErrorKind::IoLinkText: {
            Ref cls = Ref::from(halvix_attr("IOLinkException"));
            Ref exc = call_fn(cls, {text_ref(m.message), int_ref(m.code)});
            raise(exc);
        }
        case ErrorKind::IoLinkCode: {
            Ref cls = Ref::from(halvix_attr("IOLinkException"));
            Ref exc = call_fn(cls, {int_ref(m.code), iodd});
            raise(exc);
        }
        case ErrorKind::PermissionDenied:
            throw Error("PermissionDeniedException", m.message, m.code);
        default:
            throw Error("RequestException", m.message, m.code);
    }
}

}  // namespace rest_comm

Ref vendor_class(const char* name) {
    Ref module = Ref::from(tv::vendors::vm());
    return get_attr(module, attr_name(name));
}

Ref get_tlg(py::handle address, py::handle send, py::handle adr, py::handle stat, py::handle data, py::handle auth,
            py::handle iodd, py::handle no_lock, py::handle timeout, py::handle req) {
    using namespace rest_comm;
    const double t0 = wall_seconds();
    Ref body = encode_body(data);
    Ref zero;
    if (!timeout) {
        zero = int_ref(0);
        timeout = zero;
    }
    Ref text = call_fn(send, {address, adr, body, stat, auth, no_lock, timeout}, {{"req", req}});
    Ref reply = Ref::borrow(Py_None);
    if (!text.is_none() && is_true(text)) {
        try {
            reply = json_parse(text);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            throw Error("RequestException", "Request failed for " + loose_text(address) + ": Invalid JSON data", 0);
        }
    }
    if (!none(stat) && stat.ptr() != Py_False) {
        Ref duration = get_attr(stat, attr_name("receiveDuration"));
        call_method(duration, attr_name("add"), float_ref(wall_seconds() - t0));
    }
    if (PyDict_Check(reply.get())) {
        const ErrorFacts facts = facts_of(reply);
        // A reply without an error code names no failure: the address is written out only for one.
        if (facts.code_kind != ErrorFacts::Code::Absent && facts.code_kind != ErrorFacts::Code::Zero) {
            MappedError m = map_error(facts, loose_text(address));
            if (m.kind != ErrorKind::None) raise_mapped(m, iodd);
        }
    }
    return reply;
}

namespace rest_comm {

// _getTlgWithNoneCode: none for a request failure with the given code.
py::object get_tlg_none_code(Args& a) {
    long long none_code = 0;
    const bool numeric = is_int(a[4]);
    if (numeric) none_code = int_of(a[4], "noneCode");
    try {
        return get_tlg(a[0], a[1], a[2], a[3], a[5], a[6], a[7], a[8], a[9]).object();
    } catch (Error& e) {
        if ((e.cls == "RequestException" || e.cls == "PermissionDeniedException") && numeric && e.code &&
            *e.code == none_code)
            return py::none();
        throw;
    } catch (py::error_already_set& e) {
        Ref cls = Ref::from(halvix_attr("RequestException"));
        if (!e.matches(cls.handle())) throw;
        Ref code = get_attr(e.value(), attr_name("code"));
        const int eq = PyObject_RichCompareBool(code.get(), a[4].ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return py::none();
        throw;
    }
}

py::object set_tlg_value(Args& a) {
    py::handle value = a[4];
    Ref held;
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        held = Ref::steal(PySequence_List(value.ptr()));
        value = held;
    }
    Ref body = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(body.get(), "value", value.ptr()) < 0) throw py::error_already_set();
    return get_tlg(a[0], a[1], a[2], a[3], body, a[5], a[6], a[7]).object();
}

// The file beside the vendor module.
Ref description_path() {
    Ref module = Ref::from(tv::vendors::vm());
    Ref file = get_attr(module, attr_name("__file__"));
    std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(str_of(file.handle()))).parent_path();
    return text_ref((dir / description_file).string());
}

Ref read_utf8(py::handle path) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref f = call_kw(io, "open", {path, text_ref("r")}, {{"encoding", text_ref("utf-8")}});
    Ref text;
    try {
        text = Ref::from(call_method(f, attr_name("read")));
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            call_method(f, attr_name("close"));
        } catch (py::error_already_set&) {
        }
        throw;
    }
    call_method(f, attr_name("close"));
    return text;
}

std::vector<std::string> description_lines(py::handle desc) {
    if (PyUnicode_Check(desc.ptr())) return split_lines(str_of(desc));
    std::vector<std::string> lines;
    if (!PyList_Check(desc.ptr()) && !PyTuple_Check(desc.ptr())) return lines;
    Ref items = Ref::steal(PySequence_List(desc.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(line)) continue;
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(line, &n);
        if (!utf8) {
            PyErr_Clear();
            continue;
        }
        lines.emplace_back(utf8, static_cast<std::size_t>(n));
    }
    return lines;
}

py::object read_json_codes(Args&) {
    Ref cls = vendor_class("RestCommDriver");
    Ref codes = get_attr(cls, attr_name("_jsonCodes"));
    if (PyObject_Length(codes.get()) > 0) return py::none();
    if (PyErr_Occurred()) throw py::error_already_set();
    Ref path = description_path();
    Ref text = read_utf8(path);
    Ref yaml = Ref::steal(PyImport_ImportModule("yaml"));
    Ref tree = call_method(yaml, attr_name("safe_load"), text);
    set_attr(cls, attr_name("_tree"), tree);
    Ref info = Ref::steal(PyObject_GetItem(tree.get(), text_ref("info").get()));
    Ref desc = Ref::steal(PyObject_GetItem(info.get(), text_ref("description").get()));
    for (const ErrorEntry& e : scan_error_section(description_lines(desc))) {
        Ref pair = Ref::steal(PyTuple_Pack(2, text_ref(e.message).get(), text_ref(e.description).get()));
        if (PyObject_SetItem(codes.get(), text_ref(e.code).get(), pair.get()) < 0) throw py::error_already_set();
    }
    return py::none();
}

// The display form of every member name of `obj`, with its value, in order.
template <typename F>
void each_display_item(py::handle obj, F&& take) {
    Ref items = Ref::steal(PyDict_Items(obj.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        if (!PyUnicode_Check(key)) throw Error("TypeError", "member name is no text: " + loose_text(key));
        Py_UCS4* chars = PyUnicode_AsUCS4Copy(key);
        if (!chars) throw py::error_already_set();
        std::u32string name(chars, chars + PyUnicode_GetLength(key));
        PyMem_Free(chars);
        std::u32string shown = display_key(name);
        Ref k = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(),
                                                     static_cast<Py_ssize_t>(shown.size())));
        take(k, py::handle(PyTuple_GET_ITEM(pair, 1)));
    }
}

// _getMasterInfo(address, options, sendRcvFnc, stat, noLock=False)
py::object get_master_info(Args& a) {
    py::handle address = a[0], send = a[2], stat = a[3], no_lock = a[4];
    Ref result = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(result.get(), "Address", address.ptr()) < 0) throw py::error_already_set();
    Ref timeout = get_attr(vendor_class("RestIpBaseDriver"), attr_name("_discoverTimeout"));
    Ref gateway = get_tlg(address, send, text_ref(gateway_identification), stat, Py_None, Py_None, Py_None, no_lock,
                          timeout);
    const bool rest = PyDict_Check(gateway.get()) && PyDict_GetItemString(gateway.get(), "vendorName") &&
                      PyDict_GetItemString(gateway.get(), "macAddress");
    if (!rest) throw Error("DriverException", "Not a REST API master");
    Ref master = get_tlg(address, send, text_ref(master_identification), stat, Py_None, Py_None, Py_None, no_lock);
    if (!PyDict_Check(master.get())) throw Error("DriverException", "Not a REST API master");
    each_display_item(master, [&](const Ref& key, py::handle value) {
        if (PyDict_SetItem(result.get(), key.get(), value.ptr()) < 0) throw py::error_already_set();
    });
    Ref mac;
    Ref mac_key = text_ref("Mac Address");
    each_display_item(gateway, [&](const Ref& key, py::handle value) {
        if (PyUnicode_Compare(key.get(), mac_key.get()) == 0) mac = Ref::borrow(value);
    });
    if (!mac) throw Error("KeyError", "Mac Address");
    if (PyDict_SetItem(result.get(), mac_key.get(), mac.get()) < 0) throw py::error_already_set();
    return std::move(result).object();
}

}  // namespace rest_comm

void add_rest_comm_ops(Bodies& b) {
    using namespace rest_comm;
    b["__init__"] = [](Args&) -> py::object {
        Ref cls = vendor_class("RestCommDriver");
        call_method(cls, attr_name("_readJsonCodes"));
        return py::none();
    };
    b["_readJsonCodes"] = read_json_codes;
    b["_getTlg"] = [](Args& a) -> py::object {
        return get_tlg(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]).object();
    };
    b["_setTlgValue"] = set_tlg_value;
    b["_setTlgValueStr"] = set_tlg_value;
    b["_getTlgWithNoneCode"] = get_tlg_none_code;
    b["_getMasterInfo"] = get_master_info;
}

}  // namespace tv::rest
