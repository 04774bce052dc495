// The two command sets of the Balluff web master.
#include "vendors/balluff/balluff_ops.hpp"
#include "vendors/balluff/balluff_web_ops.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_calls.hpp"

#include <algorithm>
#include <cctype>

namespace tv::balluff {

namespace command_ops {

using namespace family;
using namespace web_ops;
using tmg::Reply;
using tmg::accepted_payload;
using tmg::num_ports;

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
    const bool decode = is_true(a[1]);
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
    if (is_true(format)) return call_method(when, attr_name("strftime"), format).object();
    return std::move(when).object();
}

}  // namespace command_ops

void add_balluff_v1_ops(family::Bodies& bodies) {
    using namespace command_ops;
    bodies["configNames"] = config_names;
    bodies["login"] = balluff_login;
    bodies["logout"] = balluff_logout;
    bodies["reboot"] = balluff_reboot;
    bodies["getLog"] = get_log;
    bodies["clearLog"] = clear_log;
    bodies["getStatus"] = get_status;
}

void add_balluff_v2_ops(family::Bodies& bodies) { bodies["getRTC"] = command_ops::get_rtc; }

}  // namespace tv::balluff
