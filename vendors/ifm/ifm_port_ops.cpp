// Port mode, port configuration and the port count of an ifm master.
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv::ifm {

namespace port_ops {

using namespace family;

// The integer `raw` as the member of `enum_name` that `map` gives, or the integer itself.
Ref mapped(const Ref& raw, int (*map)(long long), const char* enum_name) {
    const std::optional<long long> v = long_value(raw);
    const int m = v ? map(*v) : -1;
    if (m < 0) return Ref::borrow(raw);
    return ifm_enum(enum_name, m);
}

bool is_mode(py::handle mode) {
    Ref mode_cls = ifm_master_attr("Mode");
    return ifm_isinstance(mode, mode_cls);
}

// What the mode cache holds for a mode read: the member, or Mode.UNKNOWN for a bare integer.
Ref cached_mode(const Ref& mode) {
    if (is_mode(mode)) return Ref::borrow(mode);
    Ref mode_cls = ifm_master_attr("Mode");
    return get_attr(mode_cls, attr_name("UNKNOWN"));
}

bool mode_is(py::handle mode, const char* member) {
    if (!is_mode(mode)) return false;
    Ref mode_cls = ifm_master_attr("Mode");
    Ref m = get_attr(mode_cls, attr_name(member));
    return ifm_equals(mode, m);
}

// `mode.activated()` for a member; False for anything else.
bool activated(py::handle mode) {
    if (!is_mode(mode)) return false;
    Ref r = call_kw(mode, "activated", {});
    return is_true(r);
}

Ref get_value(py::handle self, const char* wrapper, const std::string& adr, py::handle stat, py::handle no_lock) {
    Ref a = text_ref(adr);
    return call_kw(self, wrapper, {a, stat}, {{"noLock", no_lock}});
}

void set_value(py::handle self, const std::string& adr, py::handle stat, py::handle value, py::handle no_lock) {
    Ref a = text_ref(adr);
    call_kw(self, "_setTlgValue", {a, stat, value}, {{"noLock", no_lock}});
}

// self.<cache>[port] = value, under the state lock.
void set_cache(py::handle self, const char* cache, long long port, py::handle value) {
    Ref list = get_attr(self, attr_name(cache));
    Ref index = int_ref(port);
    GilFreeGuard guard(ifm_state_mutex());
    ifm_set_item(list, index, value);
}

// getPortMode(self, port, noLock=False)
py::object get_port_mode(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    Ref p = int_ref(port);
    Ref stat = ifm_stat(self, p);
    Ref value = get_value(self, "_getTlgValue", port_address(port) + "mode/getdata", stat, flag(is_true(a[2])));
    Ref raw = ifm_int(value);
    return mapped(raw, cq_mode_of_raw, "Mode").object();
}

// getPortConfig(self, port, noLock=False)
py::object get_port_config(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    py::handle no_lock = flag(is_true(a[2]));
    Ref p = int_ref(port);
    Ref stat = ifm_stat(self, p);
    const std::string base = port_address(port);
    const char* status = "ok";
    Ref mode = call_kw(self, "getPortMode", {p, no_lock});
    Ref none_ref = Ref::borrow(Py_None);
    Ref iol_rev = Ref::borrow(Py_None), ds = Ref::borrow(Py_None), insp = Ref::borrow(Py_None);
    Ref vid = Ref::borrow(Py_None), did = Ref::borrow(Py_None);
    if (mode_is(mode, "OPERATE")) {
        Ref st = call_kw(self, "_getPortStatus", {p, no_lock});
        Ref status_cls = ifm_port_status_class();
        Ref comm_error = get_attr(status_cls, attr_name("COMM_ERROR"));
        Ref not_connected = get_attr(status_cls, attr_name("NOT_CONNECTED"));
        if (ifm_equals(st, comm_error)) status = "error";
        else if (ifm_equals(st, not_connected)) status = "not connected";
        Ref active = call_kw(st, "active", {});
        Ref b = text_ref(base);
        Ref dsm = call_kw(self, "_getDsMode", {p, b, stat, no_lock, flag(is_true(active))});
        as_tuple(dsm, "_getDsMode result");
        if (PyTuple_GET_SIZE(dsm.get()) != 3) throw Error("ValueError", "_getDsMode must give three values");
        insp = Ref::borrow(PyTuple_GET_ITEM(dsm.get(), 0));
        Ref rev = Ref::borrow(PyTuple_GET_ITEM(dsm.get(), 1));
        ds = Ref::borrow(PyTuple_GET_ITEM(dsm.get(), 2));
        Ref iol11 = get_attr(ifm_master_attr("IolVersion"), attr_name("IOL_11"));
        iol_rev = text_ref(ifm_equals(rev, iol11) ? "1.1" : "1.0");
        Ref v = get_value(self, "_getTlgValue", base + "validation_vendorid/getdata", stat, no_lock);
        vid = ifm_int(v);
        Ref d = get_value(self, "_getTlgValue", base + "validation_deviceid/getdata", stat, no_lock);
        did = ifm_int(d);
    }
    if (!mode.is_none()) {
        Ref cached = cached_mode(mode);
        set_cache(self, "_portModes", port, cached);
    }
    Ref pin2 = get_value(self, "_getTlgValueNotExist", base + "pin2mode/getdata", stat, no_lock);
    Ref dio;
    if (pin2.is_none()) {
        dio = get_attr(ifm_master_attr("DioMode"), attr_name("INPUT"));
    } else {
        Ref raw = ifm_int(pin2);
        dio = mapped(raw, dio_mode_of_raw, "DioMode");
        set_cache(self, "_dioModes", port, dio);
    }
    call_kw(self, "_setCachedInspLevel", {p, insp, vid, did});
    Ref out = Ref::steal(PyDict_New());
    const std::pair<const char*, py::handle> items[] = {
        {"modeCQ", mode}, {"modeDIO", dio}, {"iolRev", iol_rev}, {"DS", ds}, {"inspLevel", insp}, {"vid", vid},
        {"did", did}, {"inBytes", none_ref}, {"outBytes", none_ref}};
    for (const auto& [key, value] : items)
        if (PyDict_SetItemString(out.get(), key, value.ptr()) < 0) throw py::error_already_set();
    Ref st_text = text_ref(status);
    if (PyDict_SetItemString(out.get(), "status", st_text.get()) < 0) throw py::error_already_set();
    return std::move(out).object();
}

[[noreturn]] void not_supported(const std::string& text) { throw Error("NotSupportedError", text); }

// setPortConfig(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort,
// noLock, check)
py::object set_port_config(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    Ref p = int_ref(port);
    Ref pin_cq = Ref::borrow(a[2]);
    Ref pin_dio_own;
    py::handle pin_dio = a[3], vid = a[9], did = a[10], last_port = a[11];
    Ref ds_cfg = Ref::borrow(a[6]), iol_ver = Ref::borrow(a[7]), insp = Ref::borrow(a[8]);
    py::handle no_lock = flag(is_true(a[12]));
    Ref stat = ifm_stat(self, p);
    const std::string base = port_address(port);
    // Plain integers stand for their members.
    if (!pin_cq.is_none() && !is_mode(pin_cq)) pin_cq = ifm_enum("Mode", int_of(pin_cq, "pinCQ"));
    Ref dio_cls = ifm_master_attr("DioMode");
    if (!none(a[3]) && !ifm_isinstance(a[3], dio_cls)) pin_dio_own = ifm_enum("DioMode", int_of(a[3], "pinDIO"));
    if (pin_dio_own) pin_dio = pin_dio_own;
    if (!none(pin_dio)) {
        const std::optional<long long> v = long_value(pin_dio);
        const int raw = v ? dio_raw_of_mode(*v) : -1;
        if (raw < 0) not_supported("ifm only supports DI/DO for DIO port mode");
        Ref a_pin = text_ref(base + "pin2mode");
        Ref value = int_ref(raw);
        Ref written = call_kw(self, "_setTlgValueNotExist", {a_pin, stat, value}, {{"noLock", no_lock}});
        if (!is_true(written) && raw != 1) not_supported("This ifm master only supports DI for DIO port");
    }
    if (!pin_cq.is_none()) {
        const std::optional<long long> v = long_value(pin_cq);
        const int raw = v ? cq_raw_of_mode(*v) : -1;
        if (raw < 0) not_supported("ifm not supporting this port mode: " + str_of(get_attr(pin_cq, attr_name("name"))));
        Ref value = int_ref(raw);
        set_value(self, base + "mode", stat, value, no_lock);
        set_cache(self, "_portModes", port, pin_cq);
        set_cache(self, "_portsActivated", port, flag(activated(pin_cq)));
    }
    const bool has_insp = !insp.is_none(), has_ver = !iol_ver.is_none(), has_ds = !ds_cfg.is_none();
    bool write_validation = true;
    if (has_insp || has_ver || has_ds || !none(vid) || !none(did)) {
        if (pin_cq.is_none()) pin_cq = call_kw(self, "getPortMode", {p, no_lock});
        if (!activated(pin_cq)) {
            Ref address = held(master_state(), self, kMasterAddress);
            ifm_log("warning", "ifm %s port %s is not active: some port config settings are ignored", {address, p});
            write_validation = false;
        }
    }
    if (write_validation) {
        bool compatible = false;
        if (has_insp || has_ver || has_ds) {
            if (!(has_insp && has_ver && has_ds)) {
                Ref b = text_ref(base);
                Ref cur = call_kw(self, "_getDsMode", {p, b, stat, no_lock});
                as_tuple(cur, "_getDsMode result");
                if (PyTuple_GET_SIZE(cur.get()) != 3) throw Error("ValueError", "_getDsMode must give three values");
                if (!has_insp) insp = Ref::borrow(PyTuple_GET_ITEM(cur.get(), 0));
                if (!has_ver) iol_ver = Ref::borrow(PyTuple_GET_ITEM(cur.get(), 1));
                if (!has_ds) ds_cfg = Ref::borrow(PyTuple_GET_ITEM(cur.get(), 2));
            }
            Ref backup = call_kw(self, "_cfgToBackupMode", {insp, ds_cfg, iol_ver});
            as_tuple(backup, "_cfgToBackupMode result");
            if (PyTuple_GET_SIZE(backup.get()) != 2) throw Error("ValueError", "_cfgToBackupMode must give two values");
            Ref value = Ref::borrow(PyTuple_GET_ITEM(backup.get(), 0));
            compatible = is_true(PyTuple_GET_ITEM(backup.get(), 1));
            if (compatible) {
                if (!none(vid)) set_value(self, base + "validation_vendorid", stat, vid, no_lock);
                if (!none(did)) set_value(self, base + "validation_deviceid", stat, did, no_lock);
            }
            set_value(self, base + "validation_datastorage_mode", stat, value, no_lock);
        }
        if (!compatible) {
            if (!none(vid)) set_value(self, base + "validation_vendorid", stat, vid, no_lock);
            if (!none(did)) set_value(self, base + "validation_deviceid", stat, did, no_lock);
        }
    }
    // The caches follow what was written: a port that is not active keeps its validation settings unwritten,
    // while its pins were set and its state must follow them.
    call_kw(self, "_updatePortCfg", {p, pin_cq, pin_dio, last_port, no_lock, flag(true)});
    if (write_validation) call_kw(self, "_setCachedInspLevel", {p, insp, vid, did});
    return py::none();
}

// Drops the last entry of each port list, under the state lock.
void pop_port_entries(py::handle self) {
    Ref modes = held(master_state(), self, kMasterPortModes);
    Ref dios = held(master_state(), self, kMasterDioModes);
    Ref insps = held(master_state(), self, kMasterInspLevels);
    GilFreeGuard guard(ifm_state_mutex());
    for (const Ref* l : {&modes, &dios, &insps}) Ref r = call_kw(*l, "pop", {});
}

// _getNumPorts(self, options=None)
py::object get_num_ports(Args& a) {
    py::handle self = a[0];
    Ref driver_exc = ifm_halvix_attr("DriverException");
    long long found = -1;
    for (long long port = 0; port < 16; ++port) {
        {
            Ref modes = held(master_state(), self, kMasterPortModes);
            Ref dios = held(master_state(), self, kMasterDioModes);
            Ref insps = held(master_state(), self, kMasterInspLevels);
            GilFreeGuard guard(ifm_state_mutex());
            const Py_ssize_t n = PyObject_Length(modes.get());
            if (n < 0) throw py::error_already_set();
            if (n <= port)
                for (const Ref* l : {&modes, &dios, &insps}) Ref r = call_method(*l, attr_name("append"), Py_None);
        }
        Ref p = int_ref(port);
        bool refused = false;
        try {
            call_kw(self, "getPortConfig", {p});
        } catch (py::error_already_set& e) {
            if (!e.matches(driver_exc.get())) throw;
            refused = true;
        }
        if (refused) {
            found = port;
            pop_port_entries(self);
            break;
        }
    }
    Ref address = held(master_state(), self, kMasterAddress);
    // A master that answers every probe has no port beyond the sixteenth looked for: the count stays as it was.
    Ref count = found < 0 ? get_attr(self, attr_name("numPorts")) : int_ref(found);
    if (found < 0) found = count.is_none() ? 0 : int_of(count, "numPorts");
    ifm_log("debug", "%s: %s ports detected", {address, count});
    if (found == 0) {
        Ref cls = ifm_halvix_attr("MasterMalfunctionException");
        Ref exc = call(cls, self);
        ifm_raise(exc);
    }
    Ref num = get_attr(self, attr_name("numPorts"));
    if (!ifm_equals(num, count)) {
        set_attr(self, attr_name("numPorts"), count);
        Ref zeros = Ref::steal(PyList_New(0));
        Ref zero = int_ref(0);
        for (long long i = 0; i < found; ++i) ifm_list_add(zeros, zero);
        set_attr(self, attr_name("_status"), zeros);
    }
    Ref modes = held(master_state(), self, kMasterPortModes);
    Ref copy = Ref::from(snapshot(modes));
    Ref flags = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i)
        ifm_list_add(flags, flag(activated(PyList_GET_ITEM(copy.get(), i))));
    set_attr(self, attr_name("_portsActivated"), flags);
    return py::none();
}

}  // namespace port_ops

void add_ifm_port_ops(family::Bodies& b) {
    using namespace port_ops;
    b["getPortMode"] = get_port_mode;
    b["getPortConfig"] = get_port_config;
    b["setPortConfig"] = set_port_config;
    b["_getNumPorts"] = get_num_ports;
}

}  // namespace tv::ifm
