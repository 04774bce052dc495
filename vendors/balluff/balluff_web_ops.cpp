// The Balluff web master's page access: fetching, posting and reading pages, shared by its operation files.
#include "vendors/balluff/balluff_web_ops.hpp"
#include "vendors/balluff/balluff_ops.hpp"
#include "vendors/module/util.hpp"
#include "vendors/balluff/balluff_lines.hpp"

#include <cstdio>
#include <cstring>

namespace tv::balluff {

namespace web_ops {

using namespace family;

// Attribute names, interned once.
PyObject* const k_baseDrv = attr_name("baseDrv");
PyObject* const k_address = attr_name("address");
PyObject* const k_version = attr_name("_version");
PyObject* const k_masterInfo = attr_name("_masterInfo");
PyObject* const k_datum = attr_name("_datum");
PyObject* const k_build = attr_name("_build");
PyObject* const k_FwMode = attr_name("_FwMode");
PyObject* const k_webVersion = attr_name("webVersion");
PyObject* const k_status = attr_name("status");
PyObject* const k_reason = attr_name("reason");
PyObject* const k_data = attr_name("data");
PyObject* const k_commands = attr_name("commands");
PyObject* const k_stat = attr_name("_stat");
PyObject* const k_master = attr_name("_master");

// Text as the line search sees it: UTF-8, a lone surrogate kept as its three bytes.
std::string web_text(py::handle text, const char* what) {
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", what, Py_TYPE(text.ptr())->tp_name);
        throw py::error_already_set();
    }
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string(s, static_cast<size_t>(n));
    PyErr_Clear();
    py::object raw = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(raw.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

Ref web_str(const std::string& text) {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// str(obj) and repr(obj) as text; either may run the object's own Python code.
std::string web_str_of(py::handle obj) {
    Ref text = Ref::steal(PyObject_Str(obj.ptr()));
    return web_text(text, "str()");
}

std::string web_repr_of(py::handle obj) {
    Ref text = Ref::steal(PyObject_Repr(obj.ptr()));
    return web_text(text, "repr()");
}

// The driver's failure with this message; nothing of pybind11's is alive while the exception is made.
[[noreturn]] void web_raise(const std::string& message) {
    Ref text = web_str(message);
    Ref cls = Ref::from(halvix_attr("DriverException"));
    Ref exc = call(cls, text);
    tv::raise(exc);
}

// `target[key] = value`, which may run a subclass's Python code.
void web_set_item(py::handle target, const char* key, py::handle value) {
    Ref k = text_ref(key);
    if (PyObject_SetItem(target.ptr(), k.get(), value.ptr()) < 0) throw py::error_already_set();
}

WebLines web_lines(py::handle lines) {
    Ref seq = Ref::steal(PySequence_Fast(lines.ptr(), "lines must be a sequence of text lines"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    WebLines out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(web_text(PySequence_Fast_GET_ITEM(seq.get(), i), "line"));
    return out;
}

std::optional<std::string> web_find(const WebLines& lines, std::string_view name, long long add, std::string_view prefix,
                                    std::string_view suffix, long long max_lines) {
    return web::find_line_value(lines, name, add, prefix, suffix, max_lines);
}

[[noreturn]] void not_found(const std::string& name) { web_raise("Identifier \"" + name + "\" not found"); }

// The value of a marker, or the driver's not-found failure.
std::string require(const WebLines& lines, const std::string& name, long long add, std::string_view prefix,
                        std::string_view suffix, long long max_lines) {
    auto v = web_find(lines, name, add, prefix, suffix, max_lines);
    if (!v) not_found(name);
    return *v;
}

Ref web_base(py::handle self) { return get_attr(self, k_baseDrv); }

// The master's address followed by the page path. A path must begin with "/", so that no text of a
// caller's can name another host or port in the URL.
Ref web_target(py::handle self, py::handle addr) {
    if (web_text(addr, "addr").rfind('/', 0) != 0) throw Error("ValueError", "Page path must begin with \"/\"");
    Ref address = get_attr(self, k_address);
    return Ref::steal(PyNumber_Add(address.get(), addr.ptr()));
}

Ref web_get(py::handle self, py::handle addr) {
    Ref base = web_base(self);
    Ref target = web_target(self, addr);
    return call_kw(base, "getHttp", {target, py::handle(Py_None)});
}

Ref web_decode(py::handle response, py::handle encoding, py::handle errors) {
    Ref data = get_attr(response, k_data);
    return call_kw(data, "decode", {encoding, errors});
}

py::object web_split(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) wrong_type("decoded page", "str", text);
    return steal_or_throw(PyUnicode_Splitlines(text.ptr(), 0));
}

Ref web_page(py::handle self, const char* path, const char* encoding, const char* errors) {
    Ref p = text_ref(path), e = text_ref(encoding), r = text_ref(errors);
    return call_kw(self, "_getHtml", {p}, {{"encoding", e}, {"errors", r}});
}

// _getHtml(self, addr, encoding="UTF-8", errors="strict")
py::object get_html(Args& a) {
    Ref response = web_get(a[0], a[1]);
    Ref text = web_decode(response, a[2], a[3]);
    return web_split(text);
}

// The header value for (user, password), each member turned into text. The failure names no credential.
Ref auth_headers(py::handle auth) {
    Ref headers = Ref::steal(PyDict_New());
    if (none(auth)) return headers;
    std::string user, password;
    {
        Ref first = Ref::from(item(auth, 0));
        user = web_str_of(first);
    }
    {
        Ref second = Ref::from(item(auth, 1));
        password = web_str_of(second);
    }
    auto value = web::basic_auth_value(user + ":" + password);
    if (!value) throw Error("ValueError", "Basic authentication takes Latin-1 text only");
    Ref text = text_ref(*value);
    if (PyDict_SetItemString(headers.get(), "Authorization", text.get()) < 0) throw py::error_already_set();
    return headers;
}

std::string form_part(py::handle v) {
    if (PyBytes_Check(v.ptr()))
        return std::string(PyBytes_AS_STRING(v.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(v.ptr())));
    Ref text = Ref::steal(PyObject_Str(v.ptr()));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!s) {
        PyErr_Clear();
        throw Error("ValueError", "Form data must be text that UTF-8 can encode");
    }
    return std::string(s, static_cast<size_t>(n));
}

Ref web_form(py::handle data) {
    std::vector<std::pair<std::string, std::string>> fields;
    Ref items = call_names(data, attr_name("items"), {});
    Ref pairs = Ref::steal(PySequence_List(items.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(pairs.get(), i));
        Ref key, value;
        {
            auto kv = unpack(pair, 2);
            key = Ref::from(std::move(kv[0]));
            value = Ref::from(std::move(kv[1]));
        }
        std::string k = form_part(key);
        fields.emplace_back(std::move(k), form_part(value));
    }
    return text_ref(web::form_encode(fields));
}

// _postHtmlRaw(self, addr, data, auth=None)
py::object post_html_raw(Args& a) {
    py::handle self = a[0], addr = a[1], auth = a[3];
    Ref data = Ref::borrow(a[2]);
    if (PyUnicode_Check(data.get())) data = Ref::steal(PyUnicode_AsUTF8String(data.get()));
    Ref headers = auth_headers(auth);
    if (PyDict_Check(data.get())) data = web_form(data);
    Ref base = web_base(self);
    Ref target = web_target(self, addr);
    return call_kw(base, "postHttp", {target, data, headers}).object();
}

// _postHtml(self, addr, data, auth=None)
py::object post_html(Args& a) {
    Ref response = call_kw(a[0], "_postHtmlRaw", {a[1], a[2], a[3]});
    Ref utf8 = text_ref("utf-8"), strict = text_ref("strict");
    Ref text = web_decode(response, utf8, strict);
    return web_split(text);
}

py::object parse_json(py::handle response);

// _getJson(self, addr): objects keep their members in document order. A page that is no JSON text in UTF-8 (an
// error page, a body cut short) fails as a REST request does.
py::object get_json(Args& a) {
    Ref response = web_get(a[0], a[1]);
    try {
        return parse_json(response);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    const std::string address = loose_text(get_attr(a[0], k_address)) + loose_text(a[1]);
    throw Error("RequestException", "Request failed for " + address + ": Invalid JSON data", 0);
}

py::object parse_json(py::handle response) {
    Ref text;
    {
        Ref data = get_attr(response, k_data);
        if (PyBytes_CheckExact(data.get())) {
            // Plain bytes decode as `data.decode("utf-8", "strict")` does, without the method call.
            text = Ref::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.get()), PyBytes_GET_SIZE(data.get()), "strict"));
        } else {
            Ref utf8 = text_ref("utf-8"), strict = text_ref("strict");
            text = call_kw(data, "decode", {utf8, strict});
        }
    }
    Ref json = get_attr(vendors::vm(), attr_name("json"));
    Ref loads = get_attr(json, attr_name("loads"));
    Ref hook = get_attr(vendors::vm(), attr_name("OrderedDict"));
    // Text with a byte-order mark goes to `loads`, whose error names it.
    const bool plain = PyUnicode_Check(text.get()) &&
                       (PyUnicode_GET_LENGTH(text.get()) == 0 || PyUnicode_READ_CHAR(text.get(), 0) != 0xFEFF);
    if (!plain) return call_fn(loads, {text}, {{"object_pairs_hook", hook}}).object();
    // One decoder serves every page while `loads` and the hook are the ones it was made for.
    static PyObject* made_loads = nullptr;
    static PyObject* made_hook = nullptr;
    static PyObject* decode = nullptr;
    Ref use;
    if (loads.is(made_loads) && hook.is(made_hook)) {
        use = Ref::borrow(decode);
    } else {
        Ref cls = get_attr(json, attr_name("JSONDecoder"));
        Ref decoder = call_fn(cls, {}, {{"object_pairs_hook", hook}});
        use = get_attr(decoder, attr_name("decode"));
        // Kept for the process; the ones replaced are left, as a thread may still be using them.
        made_loads = Py_NewRef(loads.get());
        made_hook = Py_NewRef(hook.get());
        decode = Py_NewRef(use.get());
    }
    return call(use, {text.handle()});
}

// _findLineData(lines, name, addLines, prefix, suffix, maxLines=3), static
py::object find_line_data(Args& a) {
    const WebLines lines = web_lines(a[0]);
    const std::string name = web_text(a[1], "name");
    const long long add = int_of(a[2], "addLines");
    if (add < 0) throw Error("ValueError", "addLines must not be negative");
    const std::string prefix = web_text(a[3], "prefix"), suffix = web_text(a[4], "suffix");
    const long long max_lines = int_of(a[5], "maxLines");
    auto v = web_find(lines, name, add, prefix, suffix, max_lines);
    if (!v) not_found(web_str_of(a[1]));
    return web_str(*v).object();
}

// The page's lines; the page's text is let go before the lines are read.
WebLines web_page_lines(py::handle self, const char* path, const char* encoding, const char* errors) {
    Ref page = web_page(self, path, encoding, errors);
    return web_lines(page);
}

}  // namespace web_ops

void add_balluff_web_ops(family::Bodies& bodies) {
    using namespace web_ops;
    bodies["_getHtml"] = get_html;
    bodies["_postHtmlRaw"] = post_html_raw;
    bodies["_postHtml"] = post_html;
    bodies["_getJson"] = get_json;
    bodies["_findLineData"] = find_line_data;
}

}  // namespace tv::balluff
