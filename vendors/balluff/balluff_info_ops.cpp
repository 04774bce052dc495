// The Balluff web master: construction, driver and master information, and the web server's own pages.
#include "vendors/balluff/balluff_ops.hpp"
#include "vendors/balluff/balluff_web_ops.hpp"
#include "vendors/module/util.hpp"

#include <cstring>

namespace tv::balluff {

namespace info_ops {

using namespace family;
using namespace web_ops;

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
    const bool given = !none(address) && is_true(address);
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

}  // namespace info_ops

void add_balluff_master_ops(family::Bodies& bodies) {
    using namespace info_ops;
    bodies["__init__"] = construct;
    bodies["getDriverInfo"] = get_driver_info;
    bodies["getMasterWebServerInfo"] = get_web_server_info;
    bodies["getMasterInfo"] = get_master_info;
}

}  // namespace tv::balluff
