#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ip_parse.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <ctime>

namespace tv::tmg {

namespace ip_commands {

using namespace family;

// __init__(self, master)
py::object init(py::handle self, py::handle master) {
    Ref base = get_attr(framework_class("IoddMasterDriver"), attr_name("IpMasterCommands"));
    Ref base_init = get_attr(base, attr_name("__init__"));
    call(base_init, self, master);
    Ref stat = stat_of(master, -1);
    set_attr(self, attr_name("_stat"), stat);
    return py::none();
}

// The attribute, or a null Ref when there is none.
Ref attr_or_null(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttr(obj.ptr(), attr_name(name));
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

// factoryReset(self, password)
py::object factory_reset_op(py::handle self, py::handle password) {
    if (!PyUnicode_Check(password.ptr()) || PyUnicode_CompareWithASCIIString(password.ptr(), "glomb") != 0)
        throw Error("DriverException", "Invalid factory reset password");
    Ref master = get_attr(self, attr_name("_master"));
    Ref address = get_attr(master, attr_name("address"));
    Ref info = attr_or_null(master, "_masterInfo");
    PyObject* mac = nullptr;
    if (info && PyDict_Check(info.get())) mac = PyDict_GetItemString(info.get(), "MAC Address");
    // A plain TMG master's information has no MAC address: the one its discovery record gave stands in.
    Ref found_mac;
    if (!mac || !PyUnicode_Check(mac)) {
        found_mac = attr_or_null(master, "mac");
        mac = found_mac && PyUnicode_Check(found_mac.get()) && is_true(found_mac) ? found_mac.get() : nullptr;
    }
    if (!mac)
        throw Error("DriverException", "No MAC address known for master " + loose_text(address) + ".");
    const std::string mac_text = str_of(mac, "MAC Address");
    Ref base = get_attr(master, attr_name("baseDrv"));
    Ref block = get_attr(base, attr_name("_discovery"));
    const Bytes t = codec([&] { return factory_reset(bytes_of(block, "_discovery"), mac_text); });
    Ref telegram = bytes_ref(t);
    Ref stat = get_attr(self, attr_name("_stat"));
    call_method(base, attr_name("_sendTMG"), address, telegram, stat);
    return py::none();
}

// The host's local date and time as seconds since 1970-01-01 00:00:00, without a time zone.
// time() is the clock time.localtime() reads; the finer clock can be a tick ahead of it.
uint64_t local_seconds() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::time_t secs = timegm(&local);
    return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// setRTC(self)
py::object set_rtc(py::handle self) {
    Ref master = get_attr(self, attr_name("_master"));
    Ref address = get_attr(master, attr_name("address"));
    Ref version = get_attr(master, attr_name("webVersion"));
    Ref two = float_ref(2.0);
    const bool little = compare(version, two, Py_LT);
    Ref telegram = bytes_ref(set_clock(local_seconds(), little));
    Ref stat = get_attr(self, attr_name("_stat"));
    Ref base = get_attr(master, attr_name("baseDrv"));
    Ref r = call_kw(base, "_processTMG", {address, telegram, stat}, {{"raiseErr", flag(false)}});
    if (!PyTuple_Check(r.get())) wrong_type("_processTMG result", "tuple", r);
    if (PyTuple_GET_SIZE(r.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    accepted_payload(master, Reply{Ref::borrow(PyTuple_GET_ITEM(r.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(r.get(), 1)),
                                   Ref::borrow(PyTuple_GET_ITEM(r.get(), 2))});
    return py::none();
}

}  // namespace ip_commands

void add_tmg_ip_commands_ops(OpBodies& b) {
    using namespace ip_commands;
    b["__init__"] = [](Args& a) -> py::object { return init(a[0], a[1]); };
    b["factoryReset"] = [](Args& a) -> py::object { return factory_reset_op(a[0], a[1]); };
    b["setRTC"] = [](Args& a) -> py::object { return set_rtc(a[0]); };
}

}  // namespace tv::tmg
