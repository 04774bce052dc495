// Port configuration: the API's configuration object read into port settings and written from them.
#include "vendors/rest/rest_master_ops.hpp"

namespace tv::rest {

namespace port_ops {

using namespace family;

bool is_none(py::handle v) { return none(v); }

// The eight mode values of one port.
struct ModeVals {
    Ref cq, iol, ds, insp, vid, did, dio, status;
    py::object tuple() {
        return py::make_tuple(std::move(cq).object(), std::move(iol).object(), std::move(ds).object(),
                              std::move(insp).object(), std::move(vid).object(), std::move(did).object(),
                              std::move(dio).object(), std::move(status).object());
    }
};

// _getModeVals(self, port, noLock=False, cqModeOnly=False)
py::object get_mode_vals(Args& a) {
    py::handle self = a[0], port = a[1];
    const bool cq_only = flag_arg(a, 3, false);
    Ref stat = stat_of(self, port);
    Ref cfg = master_request(self, port_adr_of(port) + "configuration", stat);
    ModeVals v;
    Ref mode = reply_field(self, cfg, "mode");
    v.cq = Ref::borrow(mode);
    v.iol = Ref::borrow(Py_None);
    v.ds = Ref::borrow(Py_None);
    v.insp = Ref::borrow(Py_None);
    bool operate = false;
    if (PyUnicode_Check(mode.get())) {
        if (const std::optional<CqText> m = cq_of_text(str_of(mode, "mode"))) {
            v.cq = enum_member("Mode", m->mode);
            operate = m->mode == CQ_OPERATE;
            if (m->autostart) {
                v.ds = enum_member("DataStorageCfg", 0);
                v.iol = enum_member("IolVersion", 0x11);
                v.insp = enum_member("InspectionLevel", 0);
            }
        }
    }
    if (operate && cq_only) {
        v.status = Ref::borrow(Py_None);
    } else if (operate) {
        Ref st = call_kw(self, "_getPortStatus", {port});
        Ref info = reply_field(self, st, "statusInfo");
        v.status = PyUnicode_Check(info.get()) ? text_ref(status_text(str_of(info, "statusInfo"))) : Ref::borrow(info);
    } else {
        v.status = text_ref("ok");
    }
    v.vid = member_or_none(cfg, "vendorId");
    v.did = member_or_none(cfg, "deviceId");
    Ref iq = reply_field(self, cfg, "iqConfiguration");
    v.dio = Ref::borrow(iq);
    if (PyUnicode_Check(iq.get()))
        if (const std::optional<int> d = dio_of_text(str_of(iq, "iqConfiguration"))) v.dio = enum_member("DioMode", *d);
    Ref vb = member_or_none(cfg, "validationAndBackup");
    std::optional<int> number;
    if (PyUnicode_Check(vb.get())) number = dsmode_of_text(str_of(vb, "validationAndBackup"));
    if (v.iol.is_none() && v.ds.is_none() && v.insp.is_none() && number) {
        bool status_ok = false;
        if (operate && PyUnicode_Check(v.status.get())) status_ok = str_of(v.status, "status") == "ok";
        Ref parsed = call_kw(self, "_parseDsMode", {int_ref(*number), port, flag(status_ok), Py_None});
        std::vector<py::object> three = unpack(parsed, 3);
        v.insp = Ref::from(std::move(three[0]));
        v.iol = Ref::from(std::move(three[1]));
        v.ds = Ref::from(std::move(three[2]));
    }
    return v.tuple();
}

// getPortConfig(self, port, noLock=False, cqModeOnly=False)
py::object get_port_config(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref vals = call_kw(self, "_getModeVals", {port, flag(flag_arg(a, 2, false)), flag(flag_arg(a, 3, false))});
    std::vector<py::object> items = unpack(vals, 8);
    std::vector<Ref> v;
    for (py::object& o : items) v.push_back(Ref::from(std::move(o)));
    if (mode_activated(v[0]) && !v[3].is_none()) call_kw(self, "_setCachedInspLevel", {port, v[3], v[4], v[5]});
    Ref rec = new_dict();
    put(rec, "modeCQ", v[0]);
    put(rec, "modeDIO", v[6]);
    const bool iol11 = int_value_of(v[1]) == 0x11;
    put(rec, "iolRev", text_ref(iol11 ? "1.1" : "1.0"));
    put(rec, "DS", v[2]);
    put(rec, "inspLevel", v[3]);
    put(rec, "vid", v[4]);
    put(rec, "did", v[5]);
    put(rec, "inBytes", Py_None);
    put(rec, "outBytes", Py_None);
    put(rec, "status", v[7]);
    return std::move(rec).object();
}

// getPortMode(self, port, noLock=False)
py::object get_port_mode(Args& a) {
    Ref rec = call_kw(a[0], "getPortConfig", {a[1], flag(flag_arg(a, 2, false)), Py_True});
    return member(rec, "modeCQ").object();
}

// isWrongDevice(self, iodd)
py::object is_wrong_device(Args& a) {
    Ref wrong = call_kw(a[1], "_checkInspectionLevelWrongDev", {});
    if (!is_true(wrong)) return std::move(wrong).object();
    Ref lost = call_kw(a[1], "_checkLostDev", {});
    return py::bool_(!is_true(lost));
}

[[noreturn]] void not_supported_named(const std::string& name) {
    Ref n = text_ref(name);
    raise_named("NotSupportedError", {}, {{"name", n}});
}

bool set(py::handle v) { return !none(v) && is_true(v); }

// setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DISABLED,
//               iolVer=IOL_11, inspLevel=NO_CHECK, vid=0, did=0, lastPort=True, noLock=False)
py::object set_port_config(Args& a) {
    py::handle self = a[0], port = a[1];
    const bool no_lock = flag_arg(a, 12, false);
    Ref last = Ref::borrow(a.size() > 11 ? a[11] : py::handle(Py_True));
    Ref stat = stat_of(self, port);
    const std::string adr = port_adr_of(port) + "configuration";
    Ref cfg = new_dict();
    // pinCQ, iolVer, dsCfg, inspLevel, vid, did
    Ref six[6] = {Ref::borrow(arg_or_none(a, 2)), Ref::borrow(arg_or_none(a, 7)), Ref::borrow(arg_or_none(a, 6)),
                  Ref::borrow(arg_or_none(a, 8)), Ref::borrow(arg_or_none(a, 9)), Ref::borrow(arg_or_none(a, 10))};
    py::handle dio = arg_or_none(a, 3);
    int given = 0;
    for (const Ref& r : six) given += r.is_none() ? 0 : 1;
    if (given > 0) {
        if (given < 6) {
            Ref cur = call_kw(self, "_getModeVals", {port, flag(no_lock)});
            std::vector<py::object> vals = unpack(cur, 8);
            for (int i = 0; i < 6; ++i)
                if (six[i].is_none()) six[i] = Ref::from(std::move(vals[static_cast<std::size_t>(i)]));
        }
        Ref &cq = six[0], &iol = six[1], &ds = six[2], &insp = six[3], &vid = six[4], &did = six[5];
        const std::optional<long long> cq_mode = int_value_of(cq);
        if (!cq_mode || *cq_mode < 0 || *cq_mode > 255 || !cq_has_entry(static_cast<int>(*cq_mode)))
            not_supported_named("CQ mode " + text_of(Ref::steal(PyObject_Str(cq.get()))));
        std::string mode_text;
        bool manual = false;
        if (*cq_mode == CQ_OPERATE) {
            manual = needs_manual({set(ds), set(insp), set(vid), set(did), !none(iol), int_value_of(iol) == 0x11});
            mode_text = manual ? "IOLINK_MANUAL" : "IOLINK_AUTOSTART";
        } else {
            mode_text = *cq_text(static_cast<int>(*cq_mode));
        }
        put(cfg, "mode", text_ref(mode_text));
        if (manual) {
            Ref backup = call_kw(self, "_cfgToBackupMode", {insp, ds, iol});
            std::vector<py::object> two = unpack(backup, 2);
            Ref number = Ref::from(std::move(two[0])), compat = Ref::from(std::move(two[1]));
            const std::optional<long long> n = int_value_of(number);
            const std::optional<std::string> t = n ? dsmode_text(static_cast<int>(*n)) : std::nullopt;
            if (!t) throw Error("KeyError", text_of(number));
            put(cfg, "validationAndBackup", text_ref(*t));
            if (is_true(compat)) {
                put(cfg, "vendorId", vid);
                put(cfg, "deviceId", did);
            }
        }
    }
    if (!none(dio)) {
        const std::optional<long long> d = int_value_of(dio);
        const std::optional<std::string> t = d && *d >= 0 && *d < 256 ? dio_text(static_cast<int>(*d)) : std::nullopt;
        if (!t) not_supported_named("DIO mode " + text_of(Ref::steal(PyObject_Str(dio.ptr()))));
        put(cfg, "iqConfiguration", text_ref(*t));
    }
    bool refused = false;
    try {
        master_request(self, adr, stat, {{"data", cfg}});
    } catch (py::error_already_set& e) {
        if (!is_request_error(e) || rest_request_code(e) != 702) throw;
        refused = true;
    }
    if (refused) raise_named("NotSupportedError", {text_ref("One or more settings are not appliccable")});
    call_kw(self, "_updatePortCfg", {port, six[0], dio, last, flag(no_lock)});
    if (!six[3].is_none() && !six[4].is_none() && !six[5].is_none())
        call_kw(self, "_setCachedInspLevel", {port, six[3], six[4], six[5]});
    return py::none();
}

}  // namespace port_ops

void add_rest_port_ops(family::Bodies& b) {
    using namespace port_ops;
    b["_getModeVals"] = get_mode_vals;
    b["getPortConfig"] = get_port_config;
    b["getPortMode"] = get_port_mode;
    b["setPortConfig"] = set_port_config;
    b["isWrongDevice"] = is_wrong_device;
}

}  // namespace tv::rest
