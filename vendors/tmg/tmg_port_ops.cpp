// Port configuration and port state: reading, writing, revival and reactivation.
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ops.hpp"

#include <cstdio>

#include <cctype>

namespace tv::tmg {

// Defined in another source file. It serves the revival in set_port_config and the valid flag of
// the output data.
py::object tmg_set_command(py::handle self, long long port, long long cmd, bool noLock);

namespace port_ops {

using namespace family;

// Looks the enumeration up on the framework class at each call, so nothing is cached between
// calls.
py::object master_enum(const char* name) {
    return get_attr(framework_class("IoddMasterDriver"), attr_name(name)).object();
}

// The member of a master enumeration for a byte of a reply; a byte that names no member is invalid data
// of the master, not the caller's ValueError.
py::object reply_member(const char* name, long long raw, const char* field) {
    Ref cls = get_attr(framework_class("IoddMasterDriver"), attr_name(name));
    Ref value = int_ref(raw);
    PyObject* member = PyObject_CallOneArg(cls.get(), value.get());
    if (member) return Ref::steal(member).object();
    // Only ValueError means that the byte names no member. Other exceptions, for instance from a
    // missing class, are passed on as they are.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    // The Python error must be cleared before a C++ error is thrown, or it would stay pending
    // beside the new one.
    PyErr_Clear();
    char text[96];
    // The mask keeps the number to two digits: a raw value of 7 is shown as 0x07. snprintf cuts a
    // long text to the buffer.
    std::snprintf(text, sizeof text, "Invalid data: %s 0x%02llX in the port configuration", field, raw & 0xFF);
    throw Error("DriverException", text);
}


py::object mode_of(Pin pin, long long raw, long long detail, const std::string& address, long long port) {
    const FromRaw r = from_raw(pin, raw, detail, address, std::to_string(port));
    log_warning(r.warning);
    // An unrecognised raw value gives Mode.UNKNOWN for the DIO pin as well, not a member of
    // DioMode. Code that compares DIO modes has to allow for that.
    if (r.mode == MODE_UNKNOWN) {
        Ref modes = Ref::from(master_enum("Mode"));
        return get_attr(modes, attr_name("UNKNOWN")).object();
    }
    Ref cls = Ref::from(master_enum(pin == Pin::CQ ? "Mode" : "DioMode"));
    Ref value = int_ref(r.mode);
    return call(cls, value).object();
}

// The entry `key` of a dict of this code's own.
Ref port_entry(const Ref& d, const char* key) {
    PyObject* v = PyDict_GetItemString(d.get(), key);
    if (!v) throw Error("KeyError", key);
    // PyDict_GetItemString returns a borrowed reference; the Ref takes its own, so the entry stays
    // valid after the dict is gone.
    return Ref::borrow(v);
}

// A value that is no string compares as unequal instead of raising, which lets callers test a
// cycle time of any type against "none".
bool text_is(py::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// One entry of a per-port cache list of the master.
void set_cache(py::handle self, const char* name, long long port, py::handle value) {
    Ref cache = get_attr(self, attr_name(name));
    if (!PyList_Check(cache.get())) wrong_type(name, "list", cache);
    // The check also stops negative ports, which Python would otherwise count from the end of the
    // list, changing another port's entry.
    if (port < 0 || port >= static_cast<long long>(PyList_GET_SIZE(cache.get())))
        throw Error("IndexError", std::string(name) + " has no entry for port " + std::to_string(port));
    if (PySequence_SetItem(cache.get(), static_cast<Py_ssize_t>(port), value.ptr()) < 0) throw py::error_already_set();
}

// Runs before the first telegram, so a bad port number fails as a ValueError with nothing sent.
// set_cache would notice it only after an exchange.
void check_cache_port(py::handle self, long long port) {
    Ref cache = get_attr(self, attr_name("_portModes"));
    if (!PyList_Check(cache.get())) wrong_type("_portModes", "list", cache);
    if (port < 0 || port >= static_cast<long long>(PyList_GET_SIZE(cache.get())))
        throw Error("ValueError", "port " + std::to_string(port) + " out of range");
}

Bytes config_payload(py::handle self, long long port, py::handle stat, bool noLock) {
    const Bytes t = codec([&] { return port_config_read(port); });
    Reply r = process_tmg(self, t, stat, {{"retPort", flag(true)}, {"noLock", flag(noLock)}});
    check_reply_port(port, r.port);
    // A missing payload becomes an empty one, so the decoders have one case to judge instead of
    // two.
    return none(r.payload) ? Bytes{} : bytes_of(r.payload, "reply payload");
}

// getMode(self, port, noLock=False)
Ref get_mode(py::handle self, long long port, bool noLock) {
    // Condenses the state reply into a record of four entries. ActualMode is "io-link" only for an
    // activated mode with a cycle time in the reply; otherwise it is the lower-case mode name or
    // "unknown". The configuration, revival and reactivation steps below all decide on this
    // record.
    const Bytes t = codec([&] { return port_state_read(port); });
    Ref stat = stat_of(self, port);
    Reply r = process_tmg(self, t, stat, {{"retPort", flag(true)}, {"noLock", flag(noLock)}});
    check_reply_port(port, r.port);
    const Bytes p = none(r.payload) ? Bytes{} : bytes_of(r.payload, "reply payload");
    const PortState s = decode_port_state(p);
    // These two values remain when the reply carries no raw mode, and also when an activated port
    // reports no cycle time yet.
    Ref cycle = text_ref("none");
    std::string actual = "unknown";
    if (s.rawMode) {
        const FromRaw m = from_raw(Pin::CQ, *s.rawMode, 0, address_of(self), std::to_string(port));
        log_warning(m.warning);
        if (mode_activated(m.mode)) {
            if (s.cycle) {
                Ref parse = get_attr(framework_class("Kavrel"), attr_name("parseCycleTime"));
                Ref raw = int_ref(*s.cycle);
                cycle = call(parse, raw);
                actual = "io-link";
            }
        } else {
            std::string name = mode_name(Pin::CQ, m.mode);
            // The cast is needed because tolower is undefined for negative char values.
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            actual = name;
        }
    }
    // An inactive port reports 0 for both IDs, whatever the reply holds, so old values of a device
    // are not shown as present.
    const bool inactive = actual == "inactive";
    Ref device = inactive ? int_ref(0) : Ref::from(int_be(s.device));
    Ref vendor = inactive ? int_ref(0) : Ref::from(int_be(s.vendor));
    Ref mode = text_ref(actual);
    Ref rec = Ref::steal(PyDict_New());
    put(rec, "DeviceID", device);
    put(rec, "VendorID", vendor);
    put(rec, "MasterCycleTime", cycle);
    put(rec, "ActualMode", mode);
    return rec;
}

// getPortConfig(self, port, noLock=False, cqModeOnly=False)
Ref get_port_config(py::handle self, long long port, bool noLock, bool cqModeOnly) {
    // Reads the C/Q configuration first, then the DIO configuration and the live state unless
    // cqModeOnly is set. That makes three exchanges for a full record and one for the short form.
    // The mode and inspection caches of the master are updated on the way.
    check_cache_port(self, port);
    Ref stat = stat_of(self, port);
    const Bytes p = config_payload(self, port, stat, noLock);
    const PortConfig c = codec([&] { return decode_port_config(p); });
    const std::string address = address_of(self);
    Ref cq = Ref::from(mode_of(Pin::CQ, c.rawMode, c.detail, address, port));
    // Stored before the DIO read, so an error in a later exchange leaves the C/Q mode already up
    // to date.
    set_cache(self, "_portModes", port, cq);
    Ref dio = Ref::borrow(Py_None);
    if (!cqModeOnly) {
        // The DIO settings are a separate configuration behind the C/Q ports: with 8 ports, port 2
        // has its DIO part at number 10. The cache entry below still uses the plain port.
        const long long dport = num_ports(self) + port;
        const Bytes d = config_payload(self, dport, stat, noLock);
        const auto [detail, raw] = codec([&] { return decode_dio_config(d); });
        dio = Ref::from(mode_of(Pin::DIO, raw, detail, address, port));
        set_cache(self, "_dioModes", port, dio);
    }
    // An unknown level throws here, before the inspection cache is touched.
    Ref insp = Ref::from(reply_member("InspectionLevel", c.insp, "validation level"));
    Ref vid = int_ref(c.vid), did = int_ref(c.did), port_ref = int_ref(port);
    call_kw(self, "_setCachedInspLevel", {port_ref, insp, vid, did}, {});
    Ref status = Ref::borrow(Py_None);
    if (!cqModeOnly) {
        // The scope releases the state record as soon as the flag is known.
        bool up;
        {
            Ref state = get_mode(self, port, noLock);
            Ref device = port_entry(state, "DeviceID");
            Ref cycle = port_entry(state, "MasterCycleTime");
            // Both conditions are needed: a device counts as connected with a nonzero ID and a
            // cycle time other than "none".
            up = int_of(device, "DeviceID") > 0 && !text_is(cycle, "none");
        }
        // "failed" applies only to an activated mode without a connected device. An inactive port
        // with nothing attached is "ok".
        status = text_ref(mode_activated(static_cast<int>(int_of(cq, "mode"))) && !up ? "failed" : "ok");
    }
    // The revision is stored as text, unlike the other numbers; set_port_config has to parse it
    // back when it reuses the record.
    Ref rev = text_ref(iol_rev_text(c.iolRev));
    Ref ds = Ref::from(reply_member("DataStorageCfg", c.ds, "data storage setting"));
    Ref in_bytes = int_ref(c.inBytes), out_bytes = int_ref(c.outBytes);
    Ref rec = Ref::steal(PyDict_New());
    put(rec, "modeCQ", cq);
    put(rec, "modeDIO", dio);
    put(rec, "iolRev", rev);
    put(rec, "DS", ds);
    put(rec, "inspLevel", insp);
    put(rec, "vid", vid);
    put(rec, "did", did);
    put(rec, "inBytes", in_bytes);
    put(rec, "outBytes", out_bytes);
    // With cqModeOnly both status and modeDIO are None, which means not read.
    put(rec, "status", status);
    return rec;
}

// _setPortConfig(self, port, stat, noLock, detail, mode, iolRevID=0, dsCfg=0, inspLevel=0, vid=0, did=0,
// inBytes=0, outBytes=0)
void set_port_config_raw(py::handle self, const PortConfigFields& f, py::handle stat, bool noLock) {
    // Sends one configuration telegram. For the DIO part f.port is already the shifted number, and
    // the reply must name that same number.
    const Bytes t = codec([&] { return port_config_write(f); });
    Reply r = process_tmg(self, t, stat,
                       {{"errStr", attr_name("Failed to set port mode.")}, {"retPort", flag(true)},
                        {"noLock", flag(noLock)}});
    check_reply_port(f.port, r.port);
}

// The arguments of setPortConfig, held as Refs across the exchanges and calls of the operation.
struct SetArgs {
    // The order of these fields is binding: copy, defaults and the setPortConfig body fill them by
    // position. The Refs share one type, so a swapped pair would compile without an error.
    long long port;
    Ref pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did;
    bool lastPort = true, noLock = false, check = true;

    SetArgs copy() const {
        // Takes a further reference to the same Python object; the values are shared, not
        // duplicated.
        auto dup = [](const Ref& r) { return Ref::borrow(r.handle()); };
        SetArgs c{port,         dup(pinCQ),     dup(pinDIO), dup(inBytes), dup(outBytes), dup(dsCfg),
                  dup(iolVer),  dup(inspLevel), dup(vid),    dup(did)};
        c.lastPort = lastPort;
        c.noLock = noLock;
        c.check = check;
        return c;
    }
};

Ref enum_member(const char* cls, const char* member) {
    Ref e = get_attr(framework_class("IoddMasterDriver"), attr_name(cls));
    return get_attr(e, attr_name(member));
}

SetArgs defaults(long long port) {
    // Matches the default arguments of setPortConfig. Both pins start as None: pinCQ is to be set
    // by the caller, or else the current mode is kept, and pinDIO left at None means the DIO part
    // is not written.
    return {port,
            Ref::borrow(Py_None),
            Ref::borrow(Py_None),
            int_ref(32),
            int_ref(32),
            enum_member("DataStorageCfg", "DISABLED"),
            enum_member("IolVersion", "IOL_11"),
            enum_member("InspectionLevel", "NO_CHECK"),
            int_ref(0),
            int_ref(0)};
}

// setPortConfig
void set_port_config(py::handle self, SetArgs s) {
    // None in a field means keep the current setting. The missing values are read first, then
    // checked, converted and written, C/Q before DIO. After that an IO-Link port is revived if
    // needed, and the Python side is informed last.
    Ref cur;
    // pinDIO is left out on purpose of the result, since None there asks for no write. A field
    // that fill below can request must be in this list, or cur would be empty when it is read.
    for (py::handle v : {s.pinCQ.handle(), s.inBytes.handle(), s.outBytes.handle(), s.dsCfg.handle(),
                         s.iolVer.handle(), s.inspLevel.handle(), s.vid.handle(), s.did.handle()})
        if (none(v)) {
            // One full read serves all missing fields, hence the break.
            cur = get_port_config(self, s.port, s.noLock, false);
            break;
        }
    auto current = [&](const char* key) { return Ref::steal(PyObject_GetItem(cur.get(), attr_name(key))); };
    long long rev;
    if (none(s.iolVer)) {
        // The record holds the revision as text, so it is turned back into a number here, while
        // the other fields are taken over as they are.
        const std::string text = loose_text(current("iolRev"));
        rev = codec([&] { return iol_rev_from_text(text); });
    } else {
        rev = int_of(s.iolVer, "iolVer");
    }
    auto fill = [&](Ref& v, const char* key) {
        if (none(v)) v = current(key);
    };
    fill(s.pinCQ, "modeCQ");
    fill(s.inBytes, "inBytes");
    fill(s.outBytes, "outBytes");
    fill(s.dsCfg, "DS");
    fill(s.inspLevel, "inspLevel");
    fill(s.vid, "vid");
    fill(s.did, "did");
    // Runs before the first write, so a rejected combination of level and IDs leaves the port
    // unchanged.
    call_kw(self, "checkValidationCfg", {s.inspLevel, s.vid, s.did}, {});
    const int cqMode = static_cast<int>(int_of(s.pinCQ, "pinCQ"));
    const RawPair cq = to_raw(Pin::CQ, cqMode);
    // A mode without a raw code cannot be put into a telegram and is refused before the write.
    if (!cq.code) throw Error("ValueError", "no raw mode for " + loose_text(s.pinCQ));
    long long inBytes = int_of(s.inBytes, "inBytes"), outBytes = int_of(s.outBytes, "outBytes");
    const bool iolink = mode_activated(cqMode);
    if (iolink) {
        // Applies only when both lengths are 0, as values taken over from the current
        // configuration may be. With 0 in and 8 out the lengths stay 0 and 8.
        if (inBytes == 0 && outBytes == 0) inBytes = outBytes = 32;
        // A revision of 0 is replaced for an activated mode; other modes send it unchanged.
        if (rev == 0) rev = 17;
    }
    Ref stat = stat_of(self, s.port);
    // The values follow the field order of PortConfigFields, the same order as in the
    // _setPortConfig body: port, detail, mode, revision, then the checks and the lengths.
    set_port_config_raw(self,
                        {s.port, cq.detail, *cq.code, rev, int_of(s.dsCfg, "dsCfg"), int_of(s.inspLevel, "inspLevel"),
                         int_of(s.vid, "vid"), int_of(s.did, "did"), inBytes, outBytes},
                        stat, s.noLock);
    if (!none(s.pinDIO)) {
        const long long dport = num_ports(self) + s.port;
        const RawPair dio = to_raw(Pin::DIO, static_cast<int>(int_of(s.pinDIO, "pinDIO")));
        if (!dio.code) throw Error("ValueError", "no raw mode for " + loose_text(s.pinDIO));
        // Only port, detail and mode matter for the DIO part; the remaining fields keep their
        // defaults. The stat of the C/Q write is used again.
        set_port_config_raw(self, {.port = dport, .detail = dio.detail, .mode = *dio.code}, stat, s.noLock);
    }
    if (iolink) {
        bool linked;
        {
            Ref state = get_mode(self, s.port, s.noLock);
            // The record is asked for its live mode, as an accepted write does not yet mean that
            // the link is up.
            linked = text_is(port_entry(state, "ActualMode"), "io-link");
        }
        if (!linked) {
            log_warning(address_of(self) + " port " + std::to_string(s.port) + " IO-Link failed, try to revive");
            // The port is switched off and then on again, in this order, to restart the link. The
            // outcome is not read back here; reactivate does that with its own check.
            tmg_set_command(self, s.port, static_cast<long long>(PortCommand::INACTIVE), s.noLock);
            tmg_set_command(self, s.port, static_cast<long long>(PortCommand::IO_LINK), s.noLock);
        }
    }
    // Called after the telegrams were accepted, so a failed write does not reach the bookkeeping
    // of the master. The values handed over are the completed ones, not the None values of the
    // caller.
    call_kw(self, "_updatePortCfg",
            {int_ref(s.port), s.pinCQ, none(s.pinDIO) ? py::handle(Py_None) : s.pinDIO.handle(), flag(s.lastPort),
             flag(s.noLock), flag(s.check)});
    call_kw(self, "_setCachedInspLevel", {int_ref(s.port), s.inspLevel, s.vid, s.did}, {});
}

// An index past the end of the arguments gives None instead of an error.
Ref arg_obj(Args& a, std::size_t i) { return Ref::borrow(a.size() > i ? a[i] : py::handle(Py_None)); }

// _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=DISABLED, outBytes=32, checkConn=False, noLock=False)
py::object reactivate(Args& a) {
    py::handle self = a[0];
    const long long port = int_of(a[1], "port");
    Ref portMode = arg_obj(a, 2);
    // A missing argument and an explicit None both mean DISABLED, and likewise 32 for the output
    // length below.
    Ref dsCfg = a.size() > 3 && !none(a[3]) ? arg_obj(a, 3) : enum_member("DataStorageCfg", "DISABLED");
    Ref outBytes = a.size() > 4 && !none(a[4]) ? arg_obj(a, 4) : int_ref(32);
    const bool checkConn = flag_arg(a, 5, false), noLock = flag_arg(a, 6, false);
    const std::string address = address_of(self);
    Ref inactive = enum_member("Mode", "INACTIVE");
    // The loop runs at most twice. If the port is up at the first check the result is 0. If not,
    // it is switched off and on and checked again: up then gives 1, and otherwise the port is
    // switched off for good and the result is 0.
    for (int retry = 0;; ++retry) {
        bool up;
        {
            Ref state = get_mode(self, port, noLock);
            // With checkConn the mode alone is not enough; a cycle time other than "none" is
            // required too.
            up = text_is(port_entry(state, "ActualMode"), "io-link") &&
                 (!checkConn || !text_is(port_entry(state, "MasterCycleTime"), "none"));
        }
        if (up) return py::int_(retry);
        SetArgs off = defaults(port);
        off.pinCQ = Ref::borrow(inactive);
        // The flag travels through set_port_config to _updatePortCfg, so these inner steps are not
        // announced as the last port of a series.
        off.lastPort = false;
        off.noLock = noLock;
        if (retry == 0) {
            log_warning(address + ", port " + std::to_string(port) + ": set port mode failed. Retrying...");
            set_port_config(self, off.copy());
            SetArgs on = defaults(port);
            on.pinCQ = Ref::borrow(portMode);
            on.dsCfg = Ref::borrow(dsCfg);
            on.outBytes = Ref::borrow(outBytes);
            on.lastPort = false;
            on.noLock = noLock;
            // For an activated portMode this call already includes the revival in set_port_config,
            // so the next check comes after both attempts.
            set_port_config(self, std::move(on));
            continue;
        }
        log_warning(address + ", port " + std::to_string(port) + ": port activation failed. Deactivating it.");
        set_port_config(self, std::move(off));
        // Without the connection check the given-up port is entered in _dioPorts; with it the list
        // stays as it is.
        if (!checkConn) {
            Ref dioPorts = get_attr(self, attr_name("_dioPorts"));
            if (!PyList_Check(dioPorts.get())) wrong_type("_dioPorts", "list", dioPorts);
            Ref p = int_ref(port);
            // The test keeps a port from being listed twice when activation fails repeatedly.
            if (!contains(dioPorts, p) && PyList_Append(dioPorts.get(), p.get()) < 0) throw py::error_already_set();
        }
        return py::int_(0);
    }
}

}  // namespace port_ops

void add_tmg_port_ops(family::Bodies& b) {
    using namespace port_ops;
    // getPortConfig(self, port, noLock=False, cqModeOnly=False)
    b["getPortConfig"] = [](Args& a) {
        return get_port_config(a[0], int_of(a[1], "port"), flag_arg(a, 2, false), flag_arg(a, 3, false)).object();
    };
    // getPortMode(self, port, noLock=False)
    b["getPortMode"] = [](Args& a) {
        // The short form needs one exchange and still refreshes the cached C/Q mode. The DIO cache
        // is not touched.
        Ref cfg = get_port_config(a[0], int_of(a[1], "port"), flag_arg(a, 2, false), true);
        return port_entry(cfg, "modeCQ").object();
    };
    // getMode(self, port, noLock=False)
    b["getMode"] = [](Args& a) { return get_mode(a[0], int_of(a[1], "port"), flag_arg(a, 2, false)).object(); };
    // _readPortModes(self)
    b["_readPortModes"] = [](Args& a) {
        py::handle self = a[0];
        bool any = false;
        Ref modes = Ref::from(master_enum("Mode"));
        Ref operate = get_attr(modes, attr_name("OPERATE"));
        // Ports are read in rising order with three exchanges each. An error ends the loop and
        // leaves the caches of the earlier ports updated.
        for (long long p = 0, n = num_ports(self); p < n; ++p) {
            Ref cfg = get_port_config(self, p, false, false);
            Ref cq = port_entry(cfg, "modeCQ"), dio = port_entry(cfg, "modeDIO");
            set_cache(self, "_portModes", p, cq);
            set_cache(self, "_dioModes", p, dio);
            // Compared with Python equality against Mode.OPERATE; other modes, including unknown
            // ones, count as not activated.
            const bool op = compare(operate, cq, Py_EQ);
            any = any || op;
            set_cache(self, "_portsActivated", p, op ? Py_True : Py_False);
        }
        // True as soon as one port is in OPERATE; the state of each single port is in
        // _portsActivated.
        return py::object(py::bool_(any));
    };
    // _isPortActive(self, port, noLock=False)
    b["_isPortActive"] = [](Args& a) {
        Ref s = get_mode(a[0], int_of(a[1], "port"), flag_arg(a, 2, false));
        Ref mode = port_entry(s, "ActualMode"), device = port_entry(s, "DeviceID");
        // The first entry is derived from the third: it is true exactly when the mode text is
        // "io-link".
        return py::object(py::make_tuple(py::bool_(text_is(mode, "io-link")), device.handle(), mode.handle()));
    };
    // setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=DISABLED, iolVer=IOL_11,
    // inspLevel=NO_CHECK, vid=0, did=0, lastPort=True, noLock=False, check=True)
    b["setPortConfig"] = [](Args& a) {
        // The arguments from index 2 to 10 go into the fields by position, so this list has to
        // follow the declaration order of SetArgs. The three flags come after them and are set by
        // name.
        SetArgs s{int_of(a[1], "port"), arg_obj(a, 2), arg_obj(a, 3), arg_obj(a, 4), arg_obj(a, 5), arg_obj(a, 6),
                  arg_obj(a, 7),        arg_obj(a, 8), arg_obj(a, 9), arg_obj(a, 10)};
        s.lastPort = flag_arg(a, 11, true);
        s.noLock = flag_arg(a, 12, false);
        s.check = flag_arg(a, 13, true);
        set_port_config(a[0], std::move(s));
        return py::object(py::none());
    };
    // _setPortConfig(self, port, stat, noLock, detail, mode, iolRevID=0, dsCfg=0, inspLevel=0, vid=0, did=0,
    // inBytes=0, outBytes=0)
    b["_setPortConfig"] = [](Args& a) {
        // Indexes 2 and 3 are skipped because they hold stat and noLock, which are passed
        // separately below.
        PortConfigFields f{int_of(a[1], "port"), int_of(a[4], "detail"), int_of(a[5], "mode"), int_arg(a, 6, 0),
                           int_arg(a, 7, 0),      int_arg(a, 8, 0),        int_arg(a, 9, 0),      int_arg(a, 10, 0),
                           int_arg(a, 11, 0),     int_arg(a, 12, 0)};
        set_port_config_raw(a[0], f, a[2], is_true(a[3]));
        return py::object(py::none());
    };
    b["_checkAndReactivateIolinkMode"] = reactivate;
    // setWriteProcessDataValid(self, port, pdValid)
    b["setWriteProcessDataValid"] = [](Args& a) {
        // The Python truth value of the argument selects the command, so 0, None and an empty
        // container all mean invalid.
        const auto cmd = is_true(a[2]) ? PortCommand::PD_OUT_VALID : PortCommand::PD_OUT_INVALID;
        return tmg_set_command(a[0], int_of(a[1], "port"), static_cast<long long>(cmd), false);
    };
}

}  // namespace tv::tmg
