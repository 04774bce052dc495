#include "vendors/ifm/ifm_request.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "common/family/reply_member.hpp"
#include "common/stat_hook.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

std::string text_arg(py::handle value, const char* what) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return str_of(value, what);
}

std::string str_form(py::handle value) {
    if (PyUnicode_Check(value.ptr())) return str_of(value);
    Ref s = Ref::steal(PyObject_Str(value.ptr()));
    return str_of(s.handle());
}

Ref item(py::handle obj, const char* key) { return Ref::steal(PyObject_GetItem(obj.ptr(), attr_name(key))); }

bool has_key(py::handle obj, const char* key) {
    if (PyDict_Check(obj.ptr())) {
        const int r = PyDict_Contains(obj.ptr(), attr_name(key));
        if (r < 0) throw py::error_already_set();
        return r != 0;
    }
    const int r = PySequence_Contains(obj.ptr(), attr_name(key));
    if (r < 0) {
        // An object that holds no members has none of them.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return r != 0;
}

Ref code_text(const char* name, py::handle code) {
    Ref cls = Ref::from(vendors::vm().attr("IfmIpBaseDriver"));
    return call_method(cls.handle(), attr_name(name), code);
}

void not_supported(py::handle name) {
    Ref cls = Ref::from(halvix_attr("NotSupportedError"));
    Ref exc = call_fn(cls.handle(), {}, {{"name", name}});
    raise(exc.handle());
}

namespace {

std::string base64(const std::string& in) {
    return family::base64({reinterpret_cast<const uint8_t*>(in.data()), in.size()});
}

// A credential element: text as UTF-8, bytes-like as they are.
std::string credential(py::handle v, const char* what) {
    if (PyUnicode_Check(v.ptr())) return str_of(v, what);
    if (PyObject_CheckBuffer(v.ptr())) {
        Bytes b = bytes_of(v, what);
        return std::string(b.begin(), b.end());
    }
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.200s", what, Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

std::string auth_piece(py::handle auth) {
    std::vector<py::object> pair = unpack(auth, 2);
    Ref user = Ref::from(std::move(pair[0])), passwd = Ref::from(std::move(pair[1]));
    return ",\"auth\":{\"user\":\"" + base64(credential(user.handle(), "auth user")) + "\",\"passwd\":\"" +
           base64(credential(passwd.handle(), "auth password")) + "\"}";
}

std::string data_piece(py::handle data) {
    if (PyDict_Check(data.ptr())) {
        Ref text = json_compact(data);
        return str_of(text.handle());
    }
    return "{" + str_form(data) + "}";
}

bool given(py::handle v) { return !none(v) && is_true(v); }

void stat_add(py::handle stat, double seconds) {
    if (!given(stat)) return;
    static const AttrSite k_duration("receiveDuration");
    Ref member = get_attr(stat, k_duration);
    // A statistic of the package's own takes the number without a Python call.
    if (stat_add_direct(member.get(), seconds)) return;
    Ref value = float_ref(seconds);
    call_method(member.handle(), attr_name("add"), value);
}

// The result code of a reply as an integer; DriverException for a code of another type.
long long reply_code(py::handle address, py::handle code) {
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    throw Error("DriverException", "Invalid result code from " + loose_text(address) + ": " + loose_text(code));
}

}  // namespace

std::string request_text(const Tlg& t, const std::string* payload) {
    const long long cid = none(t.cid) ? -1 : int_of(t.cid, "cid");
    std::string text;
    text.reserve(160);
    text += "{\"code\":\"request\",\"cid\":";
    text += std::to_string(cid);
    text += ",\"adr\":";
    text += json_quote(text_arg(t.adr, "adr"));
    if (payload) {
        if (!payload->empty()) {
            text += ",\"data\":{";
            text += *payload;
            text += '}';
        }
    } else if (given(t.data)) {
        text += ",\"data\":";
        if (PyUnicode_CheckExact(t.data.ptr())) {
            // Text is the members of the data object as they stand.
            text += '{';
            text += str_form(t.data);
            text += '}';
        } else {
            text += data_piece(t.data);
        }
    }
    if (given(t.auth)) text += auth_piece(t.auth);
    text += '}';
    return text;
}

namespace {

// The reply of the request of `t` as `t.send` gives it.
Ref send_request(const Tlg& t, const std::string* payload) {
    Ref text = text_ref(request_text(t, payload));
    if (!t.send) return usb_send_own(t.owner, t.address, text, t.stat, t.no_lock);
    Ref timeout = none(t.timeout) ? int_ref(0) : Ref::borrow(t.timeout);
    if (Ref got = usb_own_send(t.send, t.address, text, t.stat, t.auth, t.no_lock, timeout)) return got;
    return call(t.send, t.address, text, t.stat, t.auth, t.no_lock, timeout);
}

// The reply `raw` of a request sent at `t0`, decoded and judged by its code.
TlgResult judge_tlg(const Tlg& t, const Ref& raw, double t0) {
    Ref reply = json_parse(raw.handle());
    stat_add(t.stat, steady_seconds() - t0);
    Ref code_obj = reply_member(reply.handle(), "code", loose_text(t.address));
    const long long code = reply_code(t.address, code_obj.handle());
    TlgResult r;
    if (code == 230) {
        r.value = code_text("_getCodeText", code_obj.handle());
        r.reboot = true;
        return r;
    }
    if (code == 200) {
        r.value = std::move(reply);
        return r;
    }
    Ref error = has_key(reply.handle(), "error") ? item(reply.handle(), "error") : Ref::borrow(Py_None);
    if (code == 531 && given(error.handle())) {
        Ref sixteen = int_ref(16);
        Ref number = Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type), error.get(),
                                                             sixteen.get(), nullptr));
        Ref cls = Ref::from(halvix_attr("IOLinkException"));
        Ref exc = call(cls.handle(), number, t.iodd);
        raise(exc.handle());
    }
    Ref what = code_text("_getCodeText", code_obj.handle());
    throw Error("RequestException", "Request failed for " + loose_text(t.address) + ": " + str_of(what.handle()),
                code);
}

}  // namespace

TlgResult get_tlg(const Tlg& t, const std::string* payload) {
    const double t0 = steady_seconds();
    Ref raw = send_request(t, payload);
    return judge_tlg(t, raw, t0);
}

Ref get_tlg_data(const Tlg& t, const std::string* payload) {
    TlgResult r = get_tlg(t, payload);
    if (r.reboot) return Ref::borrow(Py_None);
    return reply_member(r.value.handle(), "data", loose_text(t.address));
}

Ref get_tlg_value(const Tlg& t, std::string* plain) {
    const double t0 = steady_seconds();
    Ref raw = send_request(t, nullptr);
    // A plain answer of code 200 gives its value without a decoder; it reads as the decoder reads it.
    if (PyBytes_CheckExact(raw.get())) {
        const std::string_view body(PyBytes_AS_STRING(raw.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.get())));
        if (const std::optional<std::string_view> value = plain_ok_value(body)) {
            stat_add(t.stat, steady_seconds() - t0);
            if (plain) {
                plain->assign(value->data(), value->size());
                return Ref();
            }
            return Ref::steal(PyUnicode_FromStringAndSize(value->data(), static_cast<Py_ssize_t>(value->size())));
        }
    }
    TlgResult r = judge_tlg(t, raw, t0);
    if (r.reboot) return Ref::borrow(Py_None);
    const std::string from = loose_text(t.address);
    Ref data = reply_member(r.value.handle(), "data", from);
    return reply_member(data.handle(), "value", from);
}

Ref get_tlg_multi(const Tlg& t, py::handle base_arg, py::handle strip_arg) {
    const std::string base = none(base_arg) ? std::string() : text_arg(base_arg, "base");
    std::string strip;
    bool strip_given = !none(strip_arg);
    if (strip_given) strip = text_arg(strip_arg, "strip");
    if (!strip_given && !base.empty()) strip = base;
    std::string payload = "\"datatosend\":[";
    {
        py::list adrs = snapshot(t.adr);
        Ref held = Ref::from(std::move(adrs));
        const Py_ssize_t n = PyList_GET_SIZE(held.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string a = text_arg(PyList_GET_ITEM(held.get(), i), "address");
            if (a.size() >= 8 && a.compare(a.size() - 8, 8, "/getdata") == 0) a.resize(a.size() - 8);
            if (i) payload += ", ";
            payload += json_quote(base + a);
        }
    }
    payload += ']';
    Ref multi = text_ref("/getdatamulti");
    Tlg req = t;
    req.adr = multi.handle();
    req.timeout = Py_None;
    Ref data = get_tlg_data(req, &payload);
    if (data.is_none()) return data;
    const std::string from = loose_text(t.address);
    if (!PyDict_Check(data.get()))
        throw Error("DriverException", "Reply of " + from + " without an object in \"data\": " + reply_text(data));
    Ref result = Ref::steal(PyDict_New());
    Ref items = Ref::steal(PyDict_Items(data.get()));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        std::string key = text_arg(PyTuple_GET_ITEM(pair, 0), "getdatamulti key");
        py::handle entry = PyTuple_GET_ITEM(pair, 1);
        if (key.empty() || key[0] != '/') key.insert(key.begin(), '/');
        Ref code = reply_member(entry, "code", from);
        if (!strip.empty() && key.compare(0, strip.size(), strip) == 0) key.erase(0, strip.size());
        Ref two_hundred = int_ref(200);
        if (compare(code.handle(), two_hundred.handle(), Py_EQ)) {
            Ref value = reply_member(entry, "data", from);
            Ref k = text_ref(key);
            if (PyDict_SetItem(result.get(), k.get(), value.get()) < 0) throw py::error_already_set();
            continue;
        }
        Ref name = code_text("_getError", code.handle());
        throw Error("DriverException", "Failed to read " + key + ": " + str_of(name.handle()));
    }
    return result;
}

Ref set_tlg_value(const Tlg& t, py::handle value, py::handle duration, bool as_str) {
    std::string adr = text_arg(t.adr, "adr");
    if (adr.size() < 8 || adr.compare(adr.size() - 8, 8, "/setdata") != 0) adr += "/setdata";
    std::string payload = "\"newvalue\":";
    payload += as_str || PyUnicode_Check(value.ptr()) ? json_quote(str_form(value)) : str_form(value);
    if (!none(duration)) payload += ",\"duration\":" + json_quote(str_form(duration));
    Ref adr_text = text_ref(adr);
    Tlg req = t;
    req.adr = adr_text.handle();
    req.timeout = Py_None;
    TlgResult r = get_tlg(req, &payload);
    if (PyDict_Check(r.value.get())) return Ref::borrow(Py_None);
    return std::move(r.value);
}

}  // namespace tv::ifm
