// Iq2MasterDriver: port modes, port configuration and data storage.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"

#include <array>

namespace tv::iq2 {

namespace port_ops {

using namespace family;
using namespace master_ops;

// The data-storage bytes of 0x3C, 0x3D, 0x3E for a setting.
std::array<uint8_t, 3> ds_bytes(py::handle cfg) {
    Ref cls = framework_class("IoddMasterDriver");
    Ref ds = get_attr(cls, N("DataStorageCfg"));
    static const std::pair<const char*, std::array<uint8_t, 3>> rows[] = {
        {"DISABLED", {1, 0, 0}}, {"UPLOAD_DOWNLOAD", {0, 1, 1}}, {"UPLOAD", {0, 0, 1}}, {"DOWNLOAD", {0, 1, 0}}};
    for (const auto& [name, bytes] : rows) {
        Ref m = get_attr(ds, N(name));
        if (m.is(cfg) || compare(m, cfg, Py_EQ)) return bytes;
    }
    return {0, 0, 0};
}

Ref ds_cfg(uint8_t active, uint8_t down, uint8_t up) {
    Ref cls = framework_class("IoddMasterDriver");
    Ref ds = get_attr(cls, N("DataStorageCfg"));
    const char* name = active == 1 ? "DISABLED"
                       : (up && down) ? "UPLOAD_DOWNLOAD"
                       : up           ? "UPLOAD"
                       : down         ? "DOWNLOAD"
                                      : "ENABLED";
    return get_attr(ds, N(name));
}

uint8_t first(const Bytes& b, const char* what) {
    if (b.empty()) throw Error("DriverException", std::string("IQ2 parameter reply is empty: ") + what);
    return b[0];
}

// getPortConfig(self, port, noLock=False)
py::object get_port_config(Args& a) {
    py::handle self = a[0], port = a[1];
    const bool no_lock = is_true(a[2]);
    Ref stat = stat_of(self, port);
    const uint8_t ver = first(read_param(self, 0x18, stat), "iolVer");
    const uint8_t insp = first(read_param(self, 0x19, stat), "inspLevel");
    Ref level;
    {
        Ref cls = framework_class("IoddMasterDriver");
        Ref levels = get_attr(cls, N("InspectionLevel"));
        Ref v = int_ref(insp);
        level = call(levels.handle(), v);
    }
    const Bytes vid = read_param(self, 0x1A, stat);
    const Bytes did = read_param(self, 0x1B, stat);
    const uint8_t active = first(read_param(self, 0x3C, stat), "dsActiveState");
    const uint8_t down = first(read_param(self, 0x3D, stat), "dsDownloadEnable");
    const uint8_t up = first(read_param(self, 0x3E, stat), "dsUploadEnable");
    Ref ds = ds_cfg(active, down, up);
    Ref mode = call_method(self, N("getPortMode"), port, flag(no_lock));
    Ref vid_v = Ref::from(int_be(vid)), did_v = Ref::from(int_be(did));
    call_method(self, N("_setCachedInspLevel"), port, level, vid_v, did_v);
    Ref rec = Ref::steal(PyDict_New());
    Ref rev = text_ref(ver == 0x11 ? "1.1" : "1.0");
    Ref ok = text_ref("ok");
    put(rec, "modeCQ", mode);
    put(rec, "modeDIO", Py_None);
    put(rec, "iolRev", rev);
    put(rec, "DS", ds);
    put(rec, "inspLevel", level);
    put(rec, "vid", vid_v);
    put(rec, "did", did_v);
    put(rec, "inBytes", Py_None);
    put(rec, "outBytes", Py_None);
    put(rec, "status", ok);
    return std::move(rec).object();
}

Bytes be_bytes(py::handle v, int width, const char* what) {
    const long long x = int_of(v, what);
    if (x < 0 || (width < 8 && x >= (1LL << (8 * width))))
        throw Error("OverflowError", std::string(what) + " does not fit " + std::to_string(width) + " unsigned bytes: " +
                                         std::to_string(x));
    Bytes b(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(width - 1 - i)] = static_cast<uint8_t>(x >> (8 * i));
    return b;
}

// setPortConfig(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort,
// noLock, check): every argument is checked before anything is sent.
py::object set_port_config(Args& a) {
    py::handle self = a[0], port = a[1], pin_cq = a[2], pin_dio = a[3], ds = a[6], ver = a[7], insp = a[8],
               vid = a[9], did = a[10], last = a[11];
    const bool no_lock = is_true(a[12]);
    if (!none(pin_dio)) throw Error("NotSupportedError", "IQ2 does not support DIO mode");
    int code = -1;
    if (!none(pin_cq)) {
        code = state_of_mode(pin_cq);
        if (code < 0) throw Error("NotSupportedError", "IQ2 not supporting this port mode: " + name_of(pin_cq));
    }
    Bytes ver_b, insp_b, vid_b, did_b;
    if (!none(ver)) ver_b = be_bytes(ver, 1, "iolVer");
    if (!none(insp)) {
        const long long lv = int_of(insp, "inspLevel");
        if (lv >= 3) throw Error("NotSupportedError", "IQ2 not supporting this inspection level: " + name_of(insp));
        insp_b = be_bytes(insp, 1, "inspLevel");
    }
    if (!none(vid)) vid_b = be_bytes(vid, 2, "vid");
    if (!none(did)) did_b = be_bytes(did, 3, "did");
    std::array<uint8_t, 3> ds_b{};
    if (!none(ds)) ds_b = ds_bytes(ds);
    if (!PyLong_Check(port.ptr())) throw Error("TypeError", "port must be an int, not " + std::string(Py_TYPE(port.ptr())->tp_name));

    Ref stat = stat_of(self, port);
    if (code >= 0) {
        const uint8_t d[] = {static_cast<uint8_t>(code)};
        iol_cmd(self, 0x21, d, stat, no_lock);
        {
            Ref modes = get_attr(self, N("_portModes"));
            if (PyObject_SetItem(modes.get(), port.ptr(), pin_cq.ptr()) < 0) throw py::error_already_set();
            Ref act = get_attr(self, N("_portsActivated"));
            if (PyObject_SetItem(act.get(), port.ptr(), flag(activated(pin_cq)).ptr()) < 0) throw py::error_already_set();
        }
        if (code == 0) {
            pause_seconds(0.5);
        } else {
            bool reached = false;
            for (int i = 0; i < 100 && !reached; ++i) {
                Ref got = call_method(self, N("getPortMode"), port, flag(no_lock));
                reached = got.is(pin_cq) || compare(got, pin_cq, Py_EQ);
                if (!reached) pause_seconds(0.05);
            }
            if (!reached) {
                Ref address = held(master_state(), self, kAddressSlot);
                iq2_log("warning", "%s, port %s: failed setting port mode", {address, port});
            }
        }
    }
    if (!ver_b.empty()) write_param(self, 0x18, ver_b, stat);
    if (!insp_b.empty()) write_param(self, 0x19, insp_b, stat);
    if (!vid_b.empty()) write_param(self, 0x1A, vid_b, stat);
    if (!did_b.empty()) write_param(self, 0x1B, did_b, stat);
    if (!none(ds)) {
        for (int i = 0; i < 3; ++i) {
            const uint8_t d[] = {ds_b[static_cast<std::size_t>(i)]};
            write_param(self, static_cast<uint8_t>(0x3C + i), d, stat);
        }
    }
    call_method(self, N("_updatePortCfg"), port, pin_cq, py::handle(Py_None), last, flag(no_lock), flag(true));
    call_method(self, N("_setCachedInspLevel"), port, insp, vid, did);
    return py::none();
}

}  // namespace port_ops

void add_iq2_port_ops(family::Bodies& b) {
    using namespace port_ops;
    b["isWrongDevice"] = [](Args& a) -> py::object {
        Ref wrong = call0(a[1], N("_checkInspectionLevelWrongDev"));
        if (!is_true(wrong)) return std::move(wrong).object();
        Ref lost = call0(a[1], N("_checkLostDev"));
        return py::bool_(!is_true(lost));
    };
    b["getPortMode"] = [](Args& a) -> py::object { return port_mode(a[0], a[1], is_true(a[2])).object(); };
    b["getPortConfig"] = get_port_config;
    b["setPortConfig"] = set_port_config;
    b["dataStorageCommand"] = [](Args& a) -> py::object {
        Ref cls = framework_class("IoddMasterDriver");
        Ref cmds = get_attr(cls, N("DataStorageCmd"));
        Ref upload = get_attr(cmds, N("UPLOAD"));
        if (!compare(a[2], upload, Py_EQ))
            throw Error("NotSupportedError", "Data Storage command not supported by Iq2 masters");
        Ref two = int_ref(2), zero = int_ref(0);
        const uint8_t cmd[] = {0x05};
        Ref data = bytes_ref(cmd);
        call_method(a[0], N("write"), a[1], two, zero, data, py::handle(Py_None));
        return py::none();
    };
    b["_readPortModes"] = [](Args&) -> py::object { return py::none(); };
    b["_getNumPorts"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref one = int_ref(1);
        set_attr(self, N("numPorts"), one);
        auto list_of = [](std::initializer_list<PyObject*> items) {
            Ref l = Ref::steal(PyList_New(0));
            for (PyObject* i : items)
                if (PyList_Append(l.get(), i) < 0) throw py::error_already_set();
            return l;
        };
        Ref zero = int_ref(0);
        Ref act = list_of({Py_False}), modes = list_of({Py_None}), dio = list_of({Py_None}),
            status = list_of({zero.get(), zero.get()}), insp = list_of({Py_None});
        set_attr(self, N("_portsActivated"), act);
        set_attr(self, N("_portModes"), modes);
        set_attr(self, N("_dioModes"), dio);
        set_attr(self, N("_status"), status);
        set_attr(self, N("_inspLevels"), insp);
        return py::none();
    };
    b["_checkAndReactivateIolinkMode"] = [](Args&) -> py::object { return py::int_(0); };
    b["_activatePorts"] = [](Args& a) -> py::object {
        Ref def = text_ref("auto");
        return call_method(a[0], N("_activatePortsEx"), a[1], a[2], def, flag(is_true(a[3]))).object();
    };
    b["_isPortActive"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], a[1]);
        const unsigned state = status_byte(a[0], stat, is_true(a[2])) & 0x07;
        if (state >= 3 && state <= 5) return py::make_tuple(true, state, "OK");
        return py::make_tuple(false, 0, "not connected");
    };
}

}  // namespace tv::iq2
