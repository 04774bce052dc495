// The Balluff web master: web-server information, log page and page access, and its two command sets.
#include "vendors/balluff/balluff_ops.hpp"
#include "vendors/module/util.hpp"
#include "vendors/balluff/balluff_lines.hpp"
#include "vendors/tmg/tmg_calls.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace tv::balluff {

namespace web_ops {

using namespace family;
using tmg::Reply;
using tmg::accepted_payload;
using tmg::num_ports;
using WebLines = std::vector<std::string>;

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
                                    std::string_view suffix, long long max_lines = 3) {
    return web::find_line_value(lines, name, add, prefix, suffix, max_lines);
}

[[noreturn]] void not_found(const std::string& name) { web_raise("Identifier \"" + name + "\" not found"); }

// The value of a marker, or the driver's not-found failure.
std::string require(const WebLines& lines, const std::string& name, long long add, std::string_view prefix,
                        std::string_view suffix, long long max_lines = 3) {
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

Ref web_page(py::handle self, const char* path, const char* encoding = "UTF-8", const char* errors = "strict") {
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

// _getJson(self, addr): objects keep their members in document order.
py::object get_json(Args& a) {
    Ref response = web_get(a[0], a[1]);
    Ref utf8 = text_ref("utf-8"), strict = text_ref("strict");
    Ref text = web_decode(response, utf8, strict);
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

const char* const names_2013[] = {"Order Code",        "Module Description", "Module Location",
                                      "Firmware Revision", "Hardware Revision",  "Device name",
                                      "IP Address",        "Subnet Mask",        "Gateway Address",
                                      "MAC Address",       "Link Speed Port 1",  "Link Speed Port 2"};
const char* const names_2016[] = {"Order Code",        "Name",        "Location",        "Contact",
                                      "Firmware Revision", "Hardware Revision", "Station name",
                                      "IP Address",        "Subnet Mask", "Gateway Address", "MAC Address",
                                      "Link Speed Port 1", "Link Speed Port 2"};

void set_field_names(py::handle self, long mode) {
    const bool lower = mode >= 2017;
    auto set = [&](const char* member, const char* lo, const char* up) {
        Ref value = text_ref(lower ? lo : up);
        set_attr(self, attr_name(member), value);
    };
    set("_strEventFlag", "eventFlag", "EventFlag");
    set("_strEvent", "event", "Event");
    set("_strStatus", "status", "Status");
    set("_strApplTag", "applicationSpecificTag", "ApplTag");
    set("_strVendorName", "vendorName", "VendorName");
    set("_strSysUptime", "System uptime", "System Uptime");
}

// The page's lines; the page's text is let go before the lines are read.
WebLines web_page_lines(py::handle self, const char* path, const char* encoding = "UTF-8",
                        const char* errors = "strict") {
    Ref page = web_page(self, path, encoding, errors);
    return web_lines(page);
}

py::object server_info(py::handle self) {
    Ref result = Ref::borrow(Py_None);
    web_guarded([&] {
        WebLines home = web_page_lines(self, "/", "ascii", "ignore");
        std::string product = web_find(home, "var productName = ", 0, "\"", "\"").value_or("");
        long mode = web_find(home, ">Order Code:<", 1, ">", "</td>") ? 2016 : 2013;
        set_attr(self, k_FwMode, int_ref(mode));
        std::vector<const char*> names;
        if (mode <= 2013) {
            home = web_page_lines(self, "/home.htm");
            names.assign(std::begin(names_2013), std::end(names_2013));
        } else {
            names.assign(std::begin(names_2016), std::end(names_2016));
            if (product.empty()) {
                WebLines js = web_page_lines(self, "/js/BniData.js");
                product = require(js, "Bni.tmpProductName = ", 0, "\"", "\"");
                mode = 2017;
                set_attr(self, k_FwMode, int_ref(mode));
            }
        }
        // Every value is found first: a missing one raises, which calls into Python.
        std::vector<std::pair<const char*, std::string>> values;
        values.emplace_back("Product Name", product);
        for (const char* name : names) {
            std::string value = require(home, std::string(">") + name + ":<", 1, ">", "</td>");
            values.emplace_back(std::strcmp(name, "Order Code") == 0 ? "Product Code" : name, std::move(value));
        }
        values.emplace_back("PLC Connection", require(home, "id=\"plcConnection\"", 0, ">", "</td>"));
        set_field_names(self, mode);
        Ref info = Ref::steal(PyDict_New());
        for (const auto& [key, value] : values) {
            Ref text = web_str(value);
            if (PyDict_SetItemString(info.get(), key, text.get()) < 0) throw py::error_already_set();
        }
        result = std::move(info);
    });
    return std::move(result).object();
}

// getMasterWebServerInfo(self)
py::object get_web_server_info(Args& a) { return server_info(a[0]); }

// The log page's entries, added to `info` one by one until a step fails.
void log_page(py::handle self, py::handle info) {
    web_guarded([&] {
        const WebLines lines = web_page_lines(self, "/log.htm");
        auto version = web_find(lines, "Web Version", 1, ">", "</td>");
        if (!version) {
            web_guarded([&] {
                std::string rev = require(lines, "function AddSvnRev()", 2, "rev.textContent = \"", "\"");
                WebLines js = web_page_lines(self, "/js/SvnRev.js");
                version = rev + require(js, "SvnRevision=", 0, "\"", "\"");
            });
        }
        if (version) {
            Ref text = web_str(*version);
            web_set_item(info, "Web Version", text);
        }
        std::string label_text;
        {
            Ref label = Ref::from(getattr_or_null(self, attr_name("_strSysUptime")));
            if (!label) return;
            label_text = web_text(label, "_strSysUptime");
        }
        const std::string uptime = require(lines, label_text, 1, "RunTimeManip(", ")", 4);
        Ref uptime_text = web_str(uptime);
        Ref ms = Ref::steal(PyLong_FromUnicodeObject(uptime_text.get(), 10));
        Ref thousand = int_ref(1000);
        Ref secs = Ref::steal(PyNumber_TrueDivide(ms.get(), thousand.get()));
        web_set_item(info, "System uptime secs", secs);
        Ref flash = web_str(require(lines, "Free flash space:", 1, "<td>", "</td>"));
        web_set_item(info, "Free flash space", flash);
    });
}

// getMasterInfo(self)
py::object get_master_info(Args& a) {
    py::handle self = a[0];
    Ref tmg = get_attr(vendors::vm(), attr_name("TmgIpMasterDriver"));
    Ref base_info = get_attr(tmg, attr_name("getMasterInfo"));
    Ref info = call(base_info, self);
    if (info.is_none()) return std::move(info).object();  // nothing to add to
    Ref web = call_kw(self, "getMasterWebServerInfo", {});
    if (PyDict_Check(web.get()) && is_true(web)) call_method(info, attr_name("update"), web);
    log_page(self, info);
    set_attr(self, k_masterInfo, info);
    return std::move(info).object();
}

// getDriverInfo(self)
py::object get_driver_info(Args& a) {
    py::handle self = a[0];
    Ref name = call_kw(self, "driverName", {}, {});
    Ref version = get_attr(self, k_version);
    Ref build = get_attr(self, k_build);
    Ref date = get_attr(self, k_datum);
    Ref d = Ref::steal(PyDict_New());
    const std::pair<const char*, const Ref*> entries[] = {
        {"name", &name}, {"version", &version}, {"build", &build}, {"date", &date}};
    for (const auto& [key, value] : entries)
        if (PyDict_SetItemString(d.get(), key, value->get()) < 0) throw py::error_already_set();
    return std::move(d).object();
}

// The web version from the master information and the command set it selects.
void select_commands(py::handle self) {
    Ref info = get_attr(self, k_masterInfo);
    Ref text = Ref::steal(PyObject_GetItem(info.get(), attr_name("Web Version")));
    Ref head = Ref::steal(PySequence_GetSlice(text.get(), 0, 3));
    Ref version = Ref::steal(PyFloat_FromString(head.get()));
    set_attr(self, k_webVersion, version);
    const bool v1 = PyFloat_AsDouble(version.get()) < 2.0;
    Ref cls = get_attr(self, attr_name(v1 ? "BalluffMasterCommandsV1" : "BalluffMasterCommandsV2"));
    Ref commands = call(cls, self);
    set_attr(self, k_commands, commands);
}

// Drops what the TMG IP construction registered, so that the address can be opened again.
void undo_registration(py::handle self, py::handle address) {
    web_guarded([&] {
        Ref registry = family::driver_registry();
        if (!is_true(call_method(registry, attr_name("checkMasterDriver"), address))) return;
        if (!call_method(registry, attr_name("getMasterDriver"), address).is(self)) return;
        call_method(registry, attr_name("removeMasterDriver"), address, py::handle(Py_True));
    });
}

// __init__(self, baseDrv, address=None, options=None, connect=False)
py::object construct(Args& a) {
    py::handle self = a[0], base = a[1], address = a[2], options = a[3], connect = a[4];
    // Without an address the web part stands alone; a given one must be text.
    if (!none(address)) require_master_address(address);
    const bool given = !none(address) && truthy(address);
    Ref text = Ref::borrow(Py_None);
    if (given) {
        Ref ibd = framework_class("IoddBaseDriver");
        text = call_method(ibd, attr_name("_targetToAddress"), address);
        Ref registry = family::driver_registry();
        if (is_true(call_method(registry, attr_name("checkActiveMasterDriver"), text)))
            web_raise("Master already active for " + web_str_of(text));
    }
    call_method(base, attr_name("initHttp"));
    set_attr(self, k_version, text_ref("1.5.0"));
    set_attr(self, k_build, text_ref("0005"));
    set_attr(self, k_datum, text_ref("2021/10/13"));
    for (const char* member : {"_FwMode", "_strEventFlag", "_strEvent", "_strStatus", "_strApplTag", "_strVendorName"})
        set_attr(self, attr_name(member), Py_None);
    {
        Ref tmg = get_attr(vendors::vm(), attr_name("TmgIpMasterDriver"));
        Ref init = get_attr(tmg, attr_name("__init__"));
        call(init, {self, base, address, options, connect});
    }
    if (!given) return py::none();
    try {
        select_commands(self);
    } TV_PASS_THREAD_EXIT catch (...) {
        undo_registration(self, text);
        throw;
    }
    return py::none();
}

// Commands ---------------------------------------------------------------------------------------------

Ref web_master(py::handle commands) { return get_attr(commands, k_master); }

// "<command> failed: <reason> (<status>)" unless the answer's status is 200.
void check_status(py::handle response, const char* command) {
    Ref status = get_attr(response, k_status);
    Ref ok = int_ref(200);
    if (compare(status, ok, Py_EQ)) return;
    std::string reason;
    {
        Ref r = get_attr(response, k_reason);
        reason = web_str_of(r);
    }
    const std::string code = web_str_of(status);
    web_raise(std::string(command) + " failed: " + reason + " (" + code + ")");
}

Ref post(py::handle master, const char* path, py::handle data, py::handle auth = Py_None) {
    Ref p = text_ref(path);
    return call_kw(master, "_postHtmlRaw", {p, data, auth});
}

bool key_is(py::handle key, const char* name) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    if (static_cast<size_t>(n) != std::strlen(name)) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
    return true;
}

// configNames(self, name=None, location=None, contact=None)
py::object config_names(Args& a) {
    Ref master = web_master(a[0]);
    Ref values[3] = {Ref::borrow(a[1]), Ref::borrow(a[2]), Ref::borrow(a[3])};
    static const char* const keys[3] = {"Name", "Location", "Contact"};
    static const char* const lower[3] = {"name", "location", "contact"};
    static const char* const fields[3] = {"ModuleDesc", "ModuleLoca", "ModuleCont"};
    if (PyDict_Check(a[1].ptr())) {
        for (auto& v : values) v = Ref::borrow(Py_None);
        Ref items = call_names(a[1], attr_name("items"), {});
        Ref pairs = Ref::steal(PySequence_List(items.get()));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(pairs.get()); ++j) {
            auto kv = unpack(PyList_GET_ITEM(pairs.get(), j), 2);
            for (int i = 0; i < 3; ++i)
                if (key_is(kv[0], lower[i])) values[i] = Ref::borrow(kv[1]);
        }
    }
    int given = 3;
    Ref info;
    for (int i = 0; i < 3; ++i) {
        if (!values[i].is_none()) continue;
        if (!info) info = call_names(master, attr_name("getMasterInfo"), {});
        values[i] = Ref::steal(PyObject_GetItem(info.get(), attr_name(keys[i])));
        --given;
    }
    if (given == 0) {
        py::dict names;
        for (int i = 0; i < 3; ++i) names[keys[i]] = values[i].handle();
        return names;
    }
    Ref form = Ref::steal(PyDict_New());
    for (int i = 0; i < 3; ++i)
        if (PyDict_SetItemString(form.get(), fields[i], values[i].get()) < 0) throw py::error_already_set();
    Ref response = post(master, "/config.htm", form);
    check_status(response, "ConfigNames");
    return py::none();
}

// login(self, password)
py::object balluff_login(Args& a) {
    Ref master = web_master(a[0]);
    Ref form = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(form.get(), "Password", a[1].ptr()) < 0) throw py::error_already_set();
    Ref path = text_ref("/user.htm");
    Ref lines = call_kw(master, "_postHtml", {path, form});
    Ref one = int_ref(1), three = int_ref(3);
    Ref dialog = text_ref("chkDialog()"), open_case = text_ref("switch (\""), close_case = text_ref("\")");
    Ref code = call_kw(master, "_findLineData", {lines, dialog, one, open_case, close_case});
    Ref result = text_ref("unknown result");
    const Py_ssize_t length = PyObject_Length(code.get());
    if (length < 0) throw py::error_already_set();
    if (length == 1) {
        Ref label = text_ref("case \"" + web_str_of(code) + "\"");
        Ref assign = text_ref(" = \""), quote = text_ref("\"");
        result = call_kw(master, "_findLineData", {lines, label, three, assign, quote});
    }
    Ref success = text_ref("Successfully logged in.");
    if (compare(success, result, Py_EQ)) return py::none();
    web_raise("Login failed: " + web_str_of(result));
}

// logout(self)
py::object balluff_logout(Args& a) {
    Ref master = web_master(a[0]);
    Ref data = text_ref("Logout=Logout");
    Ref response = post(master, "/user.htm", data);
    check_status(response, "Logout");
    return py::none();
}

// reboot(self, user, password)
py::object balluff_reboot(Args& a) {
    Ref auth = Ref::from(py::make_tuple(a[1], a[2]));
    Ref master = web_master(a[0]);
    Ref data = text_ref("cnf=true");
    Ref response = post(master, "/reset", data, auth);
    check_status(response, "Reboot");
    return py::none();
}

// clearLog(self)
py::object clear_log(Args& a) {
    Ref master = web_master(a[0]);
    Ref data = text_ref("command=ClearLog");
    Ref response = post(master, "/intf.jsn", data);
    check_status(response, "ClearLog");
    return py::none();
}

// The table text of an exact integer in range, else the value unchanged.
py::object table_text(py::handle v, std::initializer_list<const char*> table) {
    if (!PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || i < 0 || i >= static_cast<long long>(table.size())) return py::reinterpret_borrow<py::object>(v);
    return py::str(table.begin()[i]);
}

// getLog(self)
py::object get_log(Args& a) {
    Ref master = web_master(a[0]);
    Ref path = text_ref("/log.jsn");
    Ref log = call_kw(master, "_getJson", {path});
    if (!PyList_Check(log.get())) web_raise("Invalid log data: " + web_repr_of(log));
    if (PyList_GET_SIZE(log.get()) == 0 || PyUnicode_Check(PyList_GET_ITEM(log.get(), 0)))
        return steal_or_throw(PyList_New(0));
    Ref entries = Ref::steal(PySequence_List(log.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        if (!PyList_Check(entry.get()) || PyList_GET_SIZE(entry.get()) < 4)
            web_raise("Invalid log entry: " + web_repr_of(entry));
        // The entry is changed in place; only list items are read, so no Python code runs on the way.
        Ref level = Ref::from(table_text(PyList_GET_ITEM(entry.get(), 1),
                                         {"Emergency", "Alert", "Critical", "Error", "Warning", "Notice",
                                          "Informational", "Debug"}));
        Py_INCREF(level.get());
        if (PyList_SetItem(entry.get(), 1, level.get()) < 0) throw py::error_already_set();
        if (PyList_GET_SIZE(entry.get()) < 4) continue;
        Ref source = Ref::from(table_text(PyList_GET_ITEM(entry.get(), 3),
                                          {"ECT", "EIP", "ETH", "HTTP", "IOL_DEVICE", "IOL_MASTER", "LLDP", "PNS",
                                           "SNMP", "SYS", "UDP", "WEB_IF"}));
        Py_INCREF(source.get());
        if (PyList_SetItem(entry.get(), 3, source.get()) < 0) throw py::error_already_set();
    }
    return std::move(log).object();
}

struct WebPair {
    const char* from;
    const char* to;
};

const WebPair led_colours[] = {{"bkst", "off"},    {"gnst", "green"},        {"rdst", "red"},
                                   {"yest", "yellow"}, {"rdfl", "red flashing"}, {"gnfl", "green flashing"}};
const WebPair decode_us[] = {{"green", "OK"}, {"red flashing", "Low"}, {"red", "Error"}};
const WebPair decode_sf[] = {{"off", "No Error"}, {"red", "System Error"}, {"red flashing", "DCP signal service"}};
const WebPair decode_bf[] = {
    {"off", "No Error"}, {"red", "No link or slow speed"}, {"red flashing", "No data exchange or no config"}};
const WebPair decode_cq[] = {{"off", "0"},
                                 {"yellow", "1"},
                                 {"green", "IO-Link"},
                                 {"green flashing", "n.C."},
                                 {"red", "short circuit"},
                                 {"red flashing", "wrong device or data management failed"}};
const WebPair decode_dio[] = {{"off", "0"}, {"yellow", "1"}, {"red", "> Imax"}, {"red flashing", "short circuit"}};

// The entry of a text value in the table, else the value unchanged.
template <std::size_t N>
py::object lookup(py::handle v, const WebPair (&table)[N]) {
    if (PyUnicode_Check(v.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
        if (!s) PyErr_Clear();
        else
            for (const WebPair& p : table)
                if (std::string_view(s, static_cast<size_t>(n)) == p.from) return py::str(p.to);
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object decode_led(bool decode, const std::string& table, py::handle colour) {
    if (!decode) return py::reinterpret_borrow<py::object>(colour);
    if (table == "US" || table == "UA" || table == "US2" || table == "UA2") return lookup(colour, decode_us);
    if (table == "SF") return lookup(colour, decode_sf);
    if (table == "BF") return lookup(colour, decode_bf);
    if (table == "cq") return lookup(colour, decode_cq);
    if (table == "dio") return lookup(colour, decode_dio);
    return py::reinterpret_borrow<py::object>(colour);
}

Ref led(py::handle leds, const std::string& key) {
    Ref k = text_ref(key);
    return Ref::steal(PyObject_GetItem(leds.ptr(), k.get()));
}

// The shown (and maybe decoded) text of one LED.
Ref led_value(py::handle leds, const std::string& key, bool decode, const std::string& table) {
    Ref raw = led(leds, key);
    Ref colour = Ref::from(lookup(raw, led_colours));
    return Ref::from(decode_led(decode, table, colour));
}

void web_append(py::handle list, const Ref& value) {
    if (PyList_Append(list.ptr(), value.get()) < 0) throw py::error_already_set();
}

// getStatus(self, decode=True)
py::object get_status(Args& a) {
    Ref master = web_master(a[0]);
    const bool decode = truthy(a[1]);
    Ref path = text_ref("/index.jsn");
    Ref doc = call_kw(master, "_getJson", {path});
    Ref leds = Ref::from(item(doc, 0));
    const long long n = std::max(0LL, num_ports(master));
    Ref cq = Ref::steal(PyList_New(0)), dio = Ref::steal(PyList_New(0));
    for (long long p = 0; p < n; ++p) {
        char key[48];
        std::snprintf(key, sizeof key, "p%02lldLed", 2 * p);
        web_append(cq, led_value(leds, key, decode, "cq"));
        std::snprintf(key, sizeof key, "p%02lldLed", 2 * p + 1);
        web_append(dio, led_value(leds, key, decode, "dio"));
    }
    Ref status = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(status.get(), "C/Q", cq.get()) < 0 ||
        PyDict_SetItemString(status.get(), "DIO", dio.get()) < 0)
        throw py::error_already_set();
    for (const char* field : {"US", "UA", "MODST", "NETST", "US2", "UA2"}) {
        std::string key = field;
        if (key == "MODST") key = "SF";
        else if (key == "NETST") key = "BF";
        Ref value = led_value(leds, field, decode, key);
        if (PyDict_SetItemString(status.get(), key.c_str(), value.get()) < 0) throw py::error_already_set();
    }
    return std::move(status).object();
}

// getRTC(self, format="%Y-%m-%d %H:%M:%S")
py::object get_rtc(Args& a) {
    py::handle self = a[0], format = a[1];
    Ref master = web_master(self);
    Ref base = get_attr(master, k_baseDrv);
    Ref address = get_attr(master, k_address);
    Ref stat = get_attr(self, k_stat);
    static const uint8_t request[] = {0x05, 0x00, 0x02, 0xB6, 0x00};
    Ref telegram = bytes_ref(request);
    Ref r = call_kw(base, "_processTMG", {address, telegram, stat}, {{"raiseErr", Py_False}});
    if (!PyTuple_Check(r.get())) wrong_type("_processTMG result", "tuple", r);
    if (PyTuple_GET_SIZE(r.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    const Bytes payload = accepted_payload(master, Reply{Ref::borrow(PyTuple_GET_ITEM(r.get(), 0)),
                                                         Ref::borrow(PyTuple_GET_ITEM(r.get(), 1)),
                                                         Ref::borrow(PyTuple_GET_ITEM(r.get(), 2))});
    Ref seconds = Ref::from(int_be(payload));
    Ref datetime = get_attr(vendors::vm(), attr_name("datetime"));
    Ref epoch = call_kw(datetime, "datetime", {int_ref(1970), int_ref(1), int_ref(1)});
    Ref delta = call_kw(datetime, "timedelta", {}, {{"seconds", seconds}});
    Ref when = Ref::steal(PyNumber_Add(epoch.get(), delta.get()));
    if (truthy(format)) return call_method(when, attr_name("strftime"), format).object();
    return std::move(when).object();
}

}  // namespace web_ops

void add_balluff_master_ops(family::Bodies& bodies) {
    using namespace web_ops;
    bodies["__init__"] = construct;
    bodies["getDriverInfo"] = get_driver_info;
    bodies["getMasterWebServerInfo"] = get_web_server_info;
    bodies["getMasterInfo"] = get_master_info;
    bodies["_getHtml"] = get_html;
    bodies["_postHtmlRaw"] = post_html_raw;
    bodies["_postHtml"] = post_html;
    bodies["_getJson"] = get_json;
    bodies["_findLineData"] = find_line_data;
}

void add_balluff_v1_ops(family::Bodies& bodies) {
    using namespace web_ops;
    bodies["configNames"] = config_names;
    bodies["login"] = balluff_login;
    bodies["logout"] = balluff_logout;
    bodies["reboot"] = balluff_reboot;
    bodies["getLog"] = get_log;
    bodies["clearLog"] = clear_log;
    bodies["getStatus"] = get_status;
}

void add_balluff_v2_ops(family::Bodies& bodies) { bodies["getRTC"] = web_ops::get_rtc; }

}  // namespace tv::balluff
