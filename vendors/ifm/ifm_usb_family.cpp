// The ifm USB family around its link: base driver, comm mixin, master driver and device driver.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

void add_ifm_usb_link_ops(Bodies& b);

namespace usb_family {

constexpr long vendor_id = 0x2630;
constexpr long product_id = 0x1060;

Ref family_class(const char* name) { return Ref::from(vendors::vm().attr(name)); }

void run_init(const char* cls, std::initializer_list<py::handle> args) {
    Ref c = family_class(cls);
    Ref init = get_attr(c, attr_name("__init__"));
    call(init.handle(), args);
}

[[noreturn]] void not_supported() { raise_named("NotSupportedError"); }

// __init__(self, baseDrv, address, options, connect)
py::object master_init(Args& a) {
    py::handle self = a[0], base = a[1], address = a[2], options = a[3], connect = a[4];
    require_master_address(address);
    run_init("IfmUsbCommDriver", {self});
    Ref zero = int_ref(0);
    run_init("IfmMasterDriver", {self, base, address, options, connect, zero});
    set_attr(self, attr_name("_commAddr"), address);
    run_init("UsbSerialMasterDriver", {self, base, address, options, connect});
    {
        Ref cls = get_attr(self, attr_name("IfmMasterCommands"));
        Ref commands = call(cls.handle(), self);
        set_attr(self, attr_name("commands"), commands);
    }
    // A driver made without `connect` proves that its master answers and leaves the port closed.
    finish_master_init(self, options, !none(connect) && is_true(connect), address);
    return py::none();
}

// getMasterInfo(self, noLock)
py::object master_info_op(Args& a) {
    py::handle self = a[0], no_lock = a[1];
    Ref address = held(master_state(), self, kMasterAddress);
    Ref send = get_attr(self, attr_name("_sendRcv"));
    Ref minus_one = int_ref(-1);
    Ref stat = invoke(self, "_getStat", {minus_one});
    if (!none(no_lock) && is_true(no_lock)) {
        // A caller holding the link lock: the tree is read without taking it.
        Ref base = held(master_state(), self, kMasterBase);
        invoke(base.handle(), "_getTree", {address, send, stat, Py_None, minus_one, Py_True});
    }
    Ref tree = invoke(self, "_getTree", {});
    return master_info(address.handle(), tree.handle(), send.handle(), stat.handle(), no_lock).object();
}

// _checkMasterComm(self, stat)
py::object check_master_comm(Args& a) {
    py::handle self = a[0];
    Ref disabled = get_attr(self, attr_name("_eventCheckDisabled"));
    if (int_of(disabled.handle(), "_eventCheckDisabled") != 0) return py::none();
    const double now = wall_seconds();
    const double last = number_of(held(usb_state(), self, kUsbLastCheck).handle(), "_lastEventCheckTime");
    const double least = number_of(get_attr(self, attr_name("minEventcheckTime")).handle(), "minEventcheckTime");
    if (now - last < least) return py::none();
    Ref adr = text_ref("/deviceinfo/serialnumber/getdata");
    Ref timeout = float_ref(2.0);
    invoke(self, "_getTlg", {adr, a[1], timeout}, kw_names({"timeout"}));
    return py::none();
}

}  // namespace usb_family

void add_ifm_usb_master_ops(Bodies& b) {
    using namespace usb_family;
    add_ifm_usb_link_ops(b);
    b["__init__"] = master_init;
    b["getMasterInfo"] = master_info_op;
    b["getLostDeviceInfo"] = [](Args& a) -> py::object {
        Ref lost = get_attr(a[0], attr_name("_lostDevice"));
        return invoke(lost.handle(), "get", {a[1], Py_False}).object();
    };
    b["getStatusPdInvalid"] = [](Args&) -> py::object { not_supported(); };
    b["_checkMasterComm"] = check_master_comm;
}

void add_ifm_usb_base_ops(Bodies& b) {
    using namespace usb_family;
    // __init__(self, driverPaths, options, portNumbering)
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        run_init("SerialBaseDriver", {self, a[1], a[2], a[3]});
        run_init("IfmBaseDriver", {self});
        set_attr(self, attr_name("_version"), text_ref("1.6.13"));
        set_attr(self, attr_name("_build"), text_ref("0004"));
        set_attr(self, attr_name("_datum"), text_ref("2024/11/21"));
        set_attr(self, attr_name("_active"), Py_True);
        Ref registry = driver_registry();
        invoke(registry.handle(), "addBaseDriver", {self});
        return py::none();
    };
    // discover(self, address, options, match, info, noLock)
    b["discover"] = [](Args& a) -> py::object {
        Ref vid = int_ref(vendor_id), pid = int_ref(product_id);
        Ref vids = Ref::steal(PySet_New(nullptr));
        if (PySet_Add(vids.get(), vid.get()) < 0) throw py::error_already_set();
        return invoke(a[0], "_getSerialMasters", {vids, pid, a[1], a[2], a[3], a[4], a[5]}).object();
    };
    b["discoveryBlink"] = [](Args&) -> py::object { not_supported(); };
}

void add_ifm_usb_comm_ops(Bodies& b) {
    using namespace usb_family;
    // The telegram layer holds no state: the USB comm driver's constructor is all there is to run.
    b["__init__"] = [](Args& a) -> py::object {
        run_init("UsbCommDriver", {a[0]});
        return py::none();
    };
}

void add_ifm_usb_device_ops(Bodies& b) {
    using namespace usb_family;
    b["setWriteProcessDataValid"] = [](Args&) -> py::object { not_supported(); };
}

}  // namespace tv::ifm
