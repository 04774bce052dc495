#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ip_parse.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <ctime>

namespace tv::tmg {

namespace ip_commands {

using namespace family;

// __init__(self, master)
py::object init(py::handle self, py::handle master) {
    py::object base = py::module_::import("tarnvik.base._KavrelBase").attr("IoddMasterDriver").attr("IpMasterCommands");
    call(base.attr("__init__"), {self, master});
    py::int_ master_port(-1);
    py::object stat = call_method(master, "_getStat", {master_port});
    setattr(self, attr_name("_stat"), stat);
    return py::none();
}

// factoryReset(self, password)
py::object ip_cmd_factory_reset(py::handle self, py::handle password) {
    if (!PyUnicode_Check(password.ptr()) || PyUnicode_CompareWithASCIIString(password.ptr(), "glomb") != 0)
        throw Error("DriverException", "Invalid factory reset password");
    py::object master = getattr(self, attr_name("_master"));
    py::object address = getattr(master, attr_name("address"));
    py::object info = getattr_or_null(master, "_masterInfo");
    PyObject* mac = nullptr;
    if (info && PyDict_Check(info.ptr())) mac = PyDict_GetItemString(info.ptr(), "MAC Address");
    // A plain TMG master's information has no MAC address: the one its discovery record gave stands in.
    py::object found_mac;
    if (!mac || !PyUnicode_Check(mac)) {
        found_mac = getattr_or_null(master, "mac");
        mac = found_mac && PyUnicode_Check(found_mac.ptr()) && truthy(found_mac) ? found_mac.ptr() : nullptr;
    }
    if (!mac)
        throw Error("DriverException", "No MAC address known for master " + loose_text(address) + ".");
    const std::string mac_text = str_of(mac, "MAC Address");
    const Bytes block = bytes_of(getattr(getattr(master, attr_name("baseDrv")), attr_name("_discovery")), "_discovery");
    const Bytes t = codec([&] { return factory_reset(block, mac_text); });
    py::bytes telegram = to_bytes(t);
    py::object stat = getattr(self, attr_name("_stat"));
    call_method(getattr(master, attr_name("baseDrv")), "_sendTMG", {address, telegram, stat});
    return py::none();
}

// The host's local date and time as seconds since 1970-01-01 00:00:00, without a time zone.
uint64_t local_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::time_t secs = timegm(&local);
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// setRTC(self)
py::object set_rtc(py::handle self) {
    py::object master = getattr(self, attr_name("_master"));
    py::object address = getattr(master, attr_name("address"));
    py::float_ two(2.0);
    const bool little = compare(getattr(master, attr_name("webVersion")), two, Py_LT);
    py::bytes telegram = to_bytes(set_clock(local_seconds(), little));
    py::object stat = getattr(self, attr_name("_stat"));
    py::object base = getattr(master, attr_name("baseDrv"));
    py::tuple r = as_tuple(call_kw(base, "_processTMG", {address, telegram, stat}, {{"raiseErr", flag(false)}}),
                           "_processTMG result");
    if (r.size() != 3) throw Error("DriverException", "Invalid exchange result");
    if (none(r[0])) {
        Bytes tail;
        if (!none(r[1]) && PyObject_CheckBuffer(py::object(r[1]).ptr())) tail = bytes_of(r[1], "reply");
        throw Error("DriverException", unexpected_response(loose_text(address), tail));
    }
    return py::none();
}

}  // namespace ip_commands

void add_tmg_ip_commands_ops(OpBodies& b) {
    using namespace ip_commands;
    b["__init__"] = [](Args& a) -> py::object { return init(a[0], a[1]); };
    b["factoryReset"] = [](Args& a) -> py::object { return ip_cmd_factory_reset(a[0], a[1]); };
    b["setRTC"] = [](Args& a) -> py::object { return set_rtc(a[0]); };
}

}  // namespace tv::tmg
