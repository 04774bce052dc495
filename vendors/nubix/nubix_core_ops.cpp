// The transport-independent Nubix master: frame checks, the fixed one-port model, device information,
// events and the refused operations.
#include "vendors/nubix/nubix_ops.hpp"

#include "common/pyutil.hpp"

#include <algorithm>

namespace tv::nubix {

namespace core_ops {

using namespace family;

// Shared body of the operations this master refuses: add_master_core_ops and add_base_mixin_ops
// file it under many names. The arguments are not looked at, so a refused call ends the same way
// whatever it is given.
py::object refuse(Args&) { raise_named("NotSupportedError"); }

// Looks the member up through the framework class at call time, so Python callers receive and
// compare the framework's own enum object rather than a number.
Ref enum_member(const char* cls, const char* enumeration, const char* member) {
    Ref e = get_attr(framework_class(cls), attr_name(enumeration));
    return get_attr(e, attr_name(member));
}

Ref operate() { return enum_member("IoddMasterDriver", "Mode", "OPERATE"); }

// Every slot refers to the same object, as in [0, 0] for n = 2. That suits the immutable values
// passed here; a mutable value would be shared by all slots.
Ref filled_list(Py_ssize_t n, py::handle v) {
    Ref l = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // PyList_SET_ITEM takes over a reference, so each slot needs one of its own; without this
        // the list would release references it never had.
        Py_INCREF(v.ptr());
        PyList_SET_ITEM(l.get(), i, v.ptr());
    }
    return l;
}

Ref callm(py::handle obj, const char* name) { return Ref::from(tv::call_method(obj, attr_name(name), {})); }

// Only None turns into "undefined". Other empty values, such as an empty dict, pass through
// unchanged.
Ref undef(Ref v) { return v.is_none() ? text_ref("undefined") : std::move(v); }

// ---------------------------------------------------------------- frames

py::object gen_cmd_body(Args& a) {
    // int_arg runs before bytes_of, so with two bad arguments the complaint is about the command.
    const long long code = int_arg(a[0], "cmd");
    const Bytes payload = bytes_of(a[1], "data");
    return bytes_ref(run_codec([&] { return nubix::gen_cmd(code, payload); })).object();
}

py::object check_cmd_ret_body(Args& a) {
    const Bytes reply = bytes_of(a[0], "ret");
    const long long code = int_arg(a[1], "idx");
    // The check has no result: a good reply ends in None, and a bad one leaves run_codec as an
    // exception. process_cmd_ret_body is the variant that also returns the payload.
    run_codec([&] { nubix::check_cmd_ret(reply, code); });
    return py::none();
}

py::object process_cmd_ret_body(Args& a) {
    const Bytes reply = bytes_of(a[0], "ret");
    const long long code = int_arg(a[1], "idx");
    return bytes_ref(run_codec([&] { return nubix::process_cmd_ret(reply, code); })).object();
}

py::object process_isdu_ret_body(Args& a) {
    const Bytes reply = bytes_of(a[0], "data");
    const long long index = int_arg(a[1], "index"), sub = int_arg(a[2], "subIdx");
    // The fourth argument goes along only so that isdu_data can attach it to the exception when
    // the device reports an error.
    return bytes_ref(isdu_data(reply, index, sub, a[3])).object();
}

// ---------------------------------------------------------------- construction and port model

// __init__(self, baseDrv, address, options, connect, numPorts)
py::object construct(Args& a) {
    py::handle self = a[0];
    // The address is checked before anything is stored, so a refused address leaves the object
    // without any of the attributes below.
    require_master_address(a[2]);
    set_attr(self, attr_name("_commAddr"), Py_None);
    {
        // These containers and _commAddr are in place before the inherited __init__ runs, so code
        // it calls on self already finds them. They are created per instance and not shared
        // between masters.
        Ref l = Ref::steal(PyList_New(0));
        set_attr(self, attr_name("_timerWithIntervals"), l);
        Ref e = Ref::steal(PyDict_New());
        set_attr(self, attr_name("_lastEvent"), e);
        Ref s = Ref::steal(PyDict_New());
        set_attr(self, attr_name("_statusEvents"), s);
    }
    Ref init = get_attr(framework_class("CommonMasterDriver"), attr_name("__init__"));
    call(init, {self, a[1], a[2], a[3], a[4], a[5]});
    Ref zero = int_ref(0);
    // A port count of 0 asks for the driver's own port model. The call goes through the object, so
    // a subclass can replace _getNumPorts; with numPorts = 1 it is not made here.
    if (compare(a[5], zero, Py_EQ)) callm(self, "_getNumPorts");
    return py::none();
}

// _getNumPorts(self, options=None)
py::object get_num_ports(Args& a) {
    // Sets the whole port model from constants, without asking the master. The lists are indexed
    // by port, so their lengths must stay in step with numPorts when this is changed.
    py::handle self = a[0];
    Ref one = int_ref(1), zero = int_ref(0);
    set_attr(self, attr_name("numPorts"), one);
    Ref activated = filled_list(1, Py_True);
    set_attr(self, attr_name("_portsActivated"), activated);
    Ref mode = operate();
    Ref modes = filled_list(1, mode);
    set_attr(self, attr_name("_portModes"), modes);
    Ref dio = enum_member("IoddMasterDriver", "DioMode", "DISABLED");
    Ref dios = filled_list(1, dio);
    set_attr(self, attr_name("_dioModes"), dios);
    // _status gets two zeros, while the other lists built here have one entry.
    Ref status = filled_list(2, zero);
    set_attr(self, attr_name("_status"), status);
    Ref level = enum_member("IoddMasterDriver", "InspectionLevel", "NO_CHECK");
    Ref levels = filled_list(1, level);
    set_attr(self, attr_name("_inspLevels"), levels);
    return py::none();
}

// getPortConfig(self, port, noLock=False)
py::object port_config(Args& a) {
    // The mode is the one value obtained by a call, so an override of getPortMode shows up here.
    // The rest is constant, and the DIO mode, data storage, inspection level, vid and did are the
    // same values that set_port_config accepts.
    Ref mode = call_kw(a[0], "getPortMode", {a[1]});
    Ref d = Ref::steal(PyDict_New());
    put(d, "modeCQ", mode);
    Ref dio = enum_member("IoddMasterDriver", "DioMode", "DISABLED");
    put(d, "modeDIO", dio);
    Ref rev = text_ref("1.1");
    put(d, "iolRev", rev);
    Ref ds = enum_member("IoddMasterDriver", "DataStorageCfg", "DISABLED");
    put(d, "DS", ds);
    Ref level = enum_member("IoddMasterDriver", "InspectionLevel", "NO_CHECK");
    put(d, "inspLevel", level);
    Ref zero = int_ref(0);
    put(d, "vid", zero);
    put(d, "did", zero);
    // None stands for a length that is not given; it is distinct from a length of 0.
    put(d, "inBytes", Py_None);
    put(d, "outBytes", Py_None);
    Ref ok = text_ref("ok");
    put(d, "status", ok);
    return std::move(d).object();
}

// setPortConfig(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, ...)
py::object set_port_config(Args& a) {
    // One argument position with the only value accepted there. A null enumeration means that the
    // argument is compared with the plain number 0.
    struct Pair {
        std::size_t arg;
        const char* enumeration;
        const char* member;
    };
    // Positions count self as 0, so 2 is pinCQ and 10 is did. Positions 4 and 5, inBytes and
    // outBytes, are left out and therefore accept any value.
    static const Pair pairs[] = {{2, "Mode", "OPERATE"},           {3, "DioMode", "DISABLED"},
                                 {6, "DataStorageCfg", "DISABLED"}, {7, "IolVersion", "IOL_11"},
                                 {8, "InspectionLevel", "NO_CHECK"}, {9, nullptr, nullptr},
                                 {10, nullptr, nullptr}};
    for (const Pair& p : pairs) {
        py::handle given = a[p.arg];
        // None means that the caller states no wish for this setting, so it passes.
        if (none(given)) continue;
        Ref wanted = p.enumeration ? enum_member("IoddMasterDriver", p.enumeration, p.member) : int_ref(0);
        // Nothing is written to the port or to self: the call either confirms the fixed
        // configuration or raises. For example vid = 0 passes, while vid = 310 raises
        // NotSupportedError.
        if (!compare(given, wanted, Py_EQ)) raise_named("NotSupportedError");
    }
    return py::none();
}

// __repr__(self)
py::object master_repr(Args& a) {
    py::handle self = a[0];
    bool locked;
    {
        // The lock state is sampled before the other calls, because those may use the lock
        // themselves and would blur the answer.
        Ref lock = get_attr(self, attr_name("_threadLock"));
        Ref state = callm(lock, "locked");
        locked = is_true(state);
    }
    bool connected;
    {
        Ref c = callm(self, "connected");
        connected = is_true(c);
    }
    Ref report = Ref::steal(PyDict_New());
    {
        Ref valid = callm(self, "isValid");
        // An invalid master yields just {"IoddMasterDriver": "invalid"}; the address, driver and
        // master information are not touched in that case.
        if (!is_true(valid)) {
            Ref invalid = text_ref("invalid");
            put(report, "IoddMasterDriver", invalid);
            return json_text(report).object();
        }
    }
    // Fetches missing master information only when connected and while nobody holds the lock.
    // Otherwise the text shows what is cached, so printing a busy master does not start another
    // request.
    if (connected && !locked) {
        Ref info = get_attr(self, attr_name("_masterInfo"));
        if (!is_true(info)) callm(self, "getMasterInfo");
    }
    Ref inner = Ref::steal(PyDict_New());
    Ref address = get_attr(self, attr_name("address"));
    put(inner, "address", address);
    Ref driver = undef(callm(self, "getDriverInfo"));
    put(inner, "driverInfo", driver);
    // Read again after the possible fetch above. If it is still None, the report says "undefined".
    Ref info = undef(get_attr(self, attr_name("_masterInfo")));
    put(inner, "masterInfo", info);
    Ref port = text_ref("OPERATE");
    put(inner, "portInfo", port);
    put(inner, "connected", flag(connected));
    put(report, "IoddMasterDriver", inner);
    return json_text(report).object();
}

// ---------------------------------------------------------------- device information

void log_to(py::handle logger, const char* level, const std::string& text) {
    if (!logger || logger.is_none()) return;
    // The text travels as an argument of a fixed "%s" format, so a percent sign inside it is not
    // taken for a placeholder.
    Ref fmt = text_ref("%s");
    Ref msg = text_ref(text);
    call_method(logger, attr_name(level), fmt, msg);
}

Ref api_object() { return get_attr(get_attr(halvix(), attr_name("CommonDriverManager")), attr_name("iodd")); }

// Tells whether an exception is an IOLinkException with code 0x8011 (32785). It is used while
// another failure is being handled, so lookups that go wrong are cleared and count as no, leaving
// no Python error pending.
bool is_iolink_8011(py::handle exc) {
    Ref cls = Ref::from(halvix_attr("IOLinkException"));
    // The result is 1 for yes, 0 for no and -1 for an error; comparing with 1 puts the last two on
    // the same path.
    if (PyObject_IsInstance(exc.ptr(), cls.get()) != 1) {
        PyErr_Clear();
        return false;
    }
    PyObject* code = PyObject_GetAttr(exc.ptr(), attr_name("code"));
    if (!code) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(code);
    Ref wanted = int_ref(0x8011);
    return compare(held, wanted, Py_EQ);
}

// getDeviceInfo(self, ports=None, identIndexes=(16..24), logger=None)
py::object device_info(Args& a) {
    py::handle self = a[0], ports = a[1];
    // Copied into a list because the loop below walks it by index, whatever kind of sequence
    // _parsePorts returns.
    Ref portList = Ref::steal(PySequence_List(call_kw(self, "_parsePorts", {ports}).get()));
    Ref api = api_object();
    Ref apiLogger = get_attr(api, attr_name("_logger"));
    // The caller's logger receives only the "reading index" lines. Failures go to the api's own
    // logger in either case.
    py::handle logger = is_true(a[3]) ? a[3] : py::handle(apiLogger);
    Ref indexes;
    // A single index is accepted as well: 16 is treated like [16].
    if (PyObject_HasAttr(a[2].ptr(), attr_name("__iter__"))) {
        indexes = Ref::steal(PySequence_List(a[2].ptr()));
    } else {
        indexes = Ref::steal(PyList_New(0));
        if (PyList_Append(indexes.get(), a[2].ptr()) < 0) throw py::error_already_set();
    }
    const std::string address = address_of(self);
    Ref out = Ref::steal(PyList_New(0));
    Ref identName = get_attr(framework_class("IoddMasterDriver"), attr_name("getIdentName"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(portList.get()); ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(portList.get(), i));
        Ref rec = Ref::steal(PyDict_New());
        Ref mode = call_kw(self, "getPortMode", {port});
        Ref active = get_attr(mode, attr_name("activated"));
        // An inactive port still adds its empty dict to the result, so the entries stay aligned
        // with the port list.
        if (is_true(active)) {
            bool found = false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(indexes.get()); ++j) {
                Ref index = Ref::borrow(PyList_GET_ITEM(indexes.get(), j));
                Ref var = family::host_index_var(api, index);
                // An index that yields no variable description is skipped: it is not read and gets
                // no key in the record.
                if (!is_true(var)) continue;
                Ref name = call(identName, index, var);
                Ref value = Ref::borrow(Py_None);
                bool stop = false;
                // Three states are kept apart: a null Ref means that the read worked, None means a
                // C++ Error whose text is in failure_text, and anything else is the Python
                // exception itself.
                Ref failure;
                std::string failure_text;
                try {
                    log_to(logger, "rw", "reading index " + loose_text(index));
                    Ref stat = call_method(self, attr_name("_getStat"), port);
                    Ref zero = int_ref(0);
                    Ref data = call_kw(self, "read", {port, index, zero, stat, api});
                    Bytes raw = bytes_of(data, "value");
                    // Judged before the zero bytes are removed, so a reply made only of zeros
                    // counts as an answer and yields an empty string.
                    if (!raw.empty()) found = true;
                    // Takes out every zero byte, not only the padding at the end: the bytes 'A',
                    // 'B', 0, 0 become "AB".
                    raw.erase(std::remove(raw.begin(), raw.end(), 0), raw.end());
                    value = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(raw.data()),
                                                            static_cast<Py_ssize_t>(raw.size()), "strict"));
                } catch (py::error_already_set& e) {
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave
                    // the loop instead of being recorded as a failed read.
                    if (!e.matches(PyExc_Exception)) throw;
                    // Holds its own reference, since the caught object goes away at the end of
                    // this handler while the failure is examined below.
                    failure = Ref::borrow(e.value());
                } catch (const Error& e) {
                    failure_text = e.what();
                    failure = Ref::borrow(Py_None);
                }
                if (failure) {
                    value = Ref::borrow(Py_None);
                    Ref c16 = int_ref(16), c18 = int_ref(18);
                    // Indexes 16 and 18 decide about the port: if one of them fails, the remaining
                    // indexes are not tried. Any other failing index is stored as None and the
                    // loop goes on.
                    const bool mandatory = compare(index, c16, Py_EQ) || compare(index, c18, Py_EQ);
                    // Code 0x8011 on any other index goes unlogged. For example index 20 failing
                    // this way just gives None, whereas index 16 with the same code is logged and
                    // ends the port.
                    const bool quiet = !mandatory && !failure.is_none() && is_iolink_8011(failure);
                    if (!quiet) {
                        if (!failure.is_none()) failure_text = loose_text(failure);
                        log_to(apiLogger, "debug", address + ", port " + loose_text(port) + ": read device info index " +
                                                       loose_text(index) + ": " + failure_text);
                    }
                    stop = mandatory;
                }
                if (stop) break;
                if (PyObject_SetItem(rec.get(), name.get(), value.get()) < 0) throw py::error_already_set();
            }
            // When no read brought any bytes, the record would hold only None values; an empty
            // dict makes that case easy to test.
            if (!found) rec = Ref::steal(PyDict_New());
        }
        if (PyList_Append(out.get(), rec.get()) < 0) throw py::error_already_set();
    }
    // The shape follows the request: with one parsed port, ports = 1 gives the dict itself, while
    // ports = [1] gives a list with one dict.
    if (PyList_GET_SIZE(out.get()) == 1 && !PyList_Check(ports.ptr()))
        return Ref::borrow(PyList_GET_ITEM(out.get(), 0)).object();
    return std::move(out).object();
}

// getLostDeviceInfo(self, port)
py::object lost_device_info(Args& a) {
    Ref lost = get_attr(a[0], attr_name("_lostDevice"));
    // A port without an entry gives False, and get adds no entry for it.
    Ref value = call_method(lost, attr_name("get"), a[1], py::handle(Py_False));
    return std::move(value).object();
}

// ---------------------------------------------------------------- streaming

py::object streaming_spec(Args&) {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = callm(platform, "system");
    Ref windows = text_ref("Windows");
    // Only the fourth number depends on the platform: 50 on Windows and 10 on any other system.
    const long long timed = compare(name, windows, Py_EQ) ? 50 : 10;
    Ref t1 = int_ref(1), t2 = int_ref(250), t3 = int_ref(1000), t4 = int_ref(timed);
    return Ref::steal(PyTuple_Pack(4, t1.get(), t2.get(), t3.get(), t4.get())).object();
}

// parseStreamProcessDataCmd(self, data, finish)
py::object parse_stream(Args& a) {
    // Hands the very object back when it holds data. None and empty bytes both become None, which
    // covers the empty sample the IP link returns for a thinned-out datagram.
    if (!none(a[1]) && is_true(a[1])) return py::reinterpret_borrow<py::object>(a[1]);
    return py::none();
}

// ---------------------------------------------------------------- events

// _parseNubixRawEvent(ret, port, address, eventCounters)
py::object parse_raw_event(Args& a) {
    const Bytes frame = bytes_of(a[0], "ret");
    // Parsing comes first, so a frame that cannot be parsed raises before the port's event counter
    // moves.
    const RawEvent e = run_codec([&] { return parse_event(frame); });
    py::handle port = a[1], counters = a[3];
    Ref kavrel = framework_class("Kavrel");
    Ref code, type, mode, source, master;
    // The master's own events have no type or mode bits to translate, so they get fixed ones, and
    // their code is the payload read as a little-endian number.
    if (e.master) {
        code = Ref::from(int_le(e.payload));
        type = get_attr(get_attr(kavrel, attr_name("EventType")), attr_name("NOTIFICATION"));
        mode = get_attr(get_attr(kavrel, attr_name("EventMode")), attr_name("SINGLE_SHOT"));
        master = Ref::borrow(Py_True);
    } else {
        Ref cmd = framework_class("CommonMasterDriver");
        // The decoded bits are shifted back to their place in the raw byte, because the shared
        // helpers expect that form: mode bits 3 become 192, and type bits 2 become 32 below.
        Ref m = int_ref(e.mode_bits << 6);
        mode = call_method(cmd, attr_name("_evModeFromRaw"), m);
        Ref t = int_ref(e.type_bits << 4);
        type = call_method(cmd, attr_name("_evTypeFromRaw"), t);
        master = int_ref(e.source);
        code = int_ref(e.code);
    }
    const int has = PySequence_Contains(counters.ptr(), port.ptr());
    if (has < 0) throw py::error_already_set();
    // A port seen for the first time starts at 0 and is raised right away, so its first event
    // carries counter 1. The caller's mapping is changed in place and so carries the count on to
    // the next event.
    if (!has) {
        Ref zero = int_ref(0);
        if (PyObject_SetItem(counters.ptr(), port.ptr(), zero.get()) < 0) throw py::error_already_set();
    }
    {
        Ref now = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
        Ref one = int_ref(1);
        Ref next = Ref::steal(PyNumber_Add(now.get(), one.get()));
        if (PyObject_SetItem(counters.ptr(), port.ptr(), next.get()) < 0) throw py::error_already_set();
    }
    {
        Ref sources = get_attr(kavrel, attr_name("EventSource"));
        // `master` is True for the master's own events and the source number otherwise; fromSimple
        // takes both, and the same value is returned as the third item below.
        source = call_method(sources, attr_name("fromSimple"), master);
    }
    Ref counter = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
    Ref time = float_ref(wall_seconds());
    Ref event = Ref::steal(PyTuple_Pack(7, code.get(), type.get(), mode.get(), source.get(), counter.get(), time.get(), Py_None));
    Ref instance = int_ref(e.instance);
    Ref zero = int_ref(0);
    // The result is nested: the event tuple first, then instance, master and 0. Callers unpack by
    // position, so the order of both tuples matters.
    return Ref::steal(PyTuple_Pack(4, event.get(), instance.get(), master.get(), zero.get())).object();
}

// _processMasterNubixEventsState(mode, code, instance, address, port, wrongDevice, lostDevice)
py::object nubix_events_state(Args& a) {
    py::handle code = a[1], port = a[4], lost = a[6];
    const int has = PySequence_Contains(lost.ptr(), port.ptr());
    if (has < 0) throw py::error_already_set();
    // The port is entered as False before the code is looked at, so after any event the table has
    // an entry for it.
    if (!has && PyObject_SetItem(lost.ptr(), port.ptr(), Py_False) < 0) throw py::error_already_set();
    Ref c5 = int_ref(5), c153 = int_ref(153), c154 = int_ref(154);
    // Code 5 sets the flag, 153 and 154 clear it, and any other code leaves it as it was. After
    // the codes 5, 20, 154 the flag reads True, True, False.
    if (compare(code, c5, Py_EQ)) {
        if (PyObject_SetItem(lost.ptr(), port.ptr(), Py_True) < 0) throw py::error_already_set();
    } else if (compare(code, c154, Py_EQ) || compare(code, c153, Py_EQ)) {
        if (PyObject_SetItem(lost.ptr(), port.ptr(), Py_False) < 0) throw py::error_already_set();
    }
    return py::none();
}

// _processMasterEventsState(self, mode, code, instance, address, port)
py::object events_state(Args& a) {
    py::handle self = a[0];
    Ref wrong = get_attr(self, attr_name("_wrongDevice"));
    Ref lost = get_attr(self, attr_name("_lostDevice"));
    // Called through the object, so an override is honoured. Both tables are passed by reference,
    // which is how the flag change reaches _lostDevice and then getLostDeviceInfo.
    return call_method(self, attr_name("_processMasterNubixEventsState"), a[1], a[2], a[3], a[4], a[5], wrong, lost)
        .object();
}

Ref event_table() {
    Ref events = get_attr(framework_class("CommonMasterDriver"), attr_name("_masterEvents"));
    // The attribute-name helper serves here to make the dictionary key "nubix"; nothing is read as
    // an attribute in this step.
    return Ref::steal(PyObject_GetItem(events.get(), attr_name("nubix")));
}

py::object is_master_event_code(Args& a) {
    Ref table = event_table();
    // A plain membership test, with -1 meaning that the lookup itself raised, for example for an
    // unhashable code.
    const int has = PySequence_Contains(table.get(), a[0].ptr());
    if (has < 0) throw py::error_already_set();
    return py::bool_(has != 0);
}

py::object master_event_name(Args& a) {
    Ref table = event_table();
    Ref master = framework_class("IoddMasterDriver");
    return call_method(master, attr_name("getMasterEventNameEx"), table, a[0], a[1]).object();
}

}  // namespace core_ops

// Accepts whatever Python can use as an index, so floats and strings are refused while True passes
// as 1. A value such as 300 is returned unchanged, as only numbers beyond 64 bits overflow here.
long long int_arg(py::handle v, const char* what) {
    if (family::none(v) || !PyIndex_Check(v.ptr())) throw Error("TypeError", std::string(what) + " must be an integer");
    Ref index = Ref::steal(PyNumber_Index(v.ptr()));
    int overflow = 0;
    const long long r = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a legal value, so only the pending Python error tells a failure from the number
    // -1.
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) throw Error("OverflowError", std::string(what) + " does not fit in one byte");
    return r;
}

// Turns the codec's IolinkError into the Python IOLinkException with the same code. Both
// _processIsduRet and the IP link come through here, so a device error looks the same on either
// path; other errors pass unchanged.
Bytes isdu_data(ByteSpan reply, long long index, long long sub, py::handle iodd) {
    try {
        return run_codec([&] { return process_isdu_ret(reply, index, sub); });
    } catch (const IolinkError& e) {
        Ref cls = Ref::from(halvix_attr("IOLinkException"));
        Ref code = family::int_ref(e.code);
        // The exception constructor needs a real object, so a null handle is replaced by None.
        Ref exc = call(cls, code, iodd ? iodd : py::handle(Py_None));
        raise(exc);
    }
}

// Maps Python method names to their bodies. Assigning a name again replaces the earlier body, so a
// transport that fills the same table later can override an entry from here.
void add_master_core_ops(family::Bodies& b) {
    using namespace core_ops;
    b["__init__"] = construct;
    b["getStatusEventAvailable"] = refuse;
    b["getStatusPdInvalid"] = refuse;
    b["isWrongDevice"] = refuse;
    // Answers without looking at the port; port_config and the active check in device_info both
    // rest on this.
    b["getPortMode"] = [](Args&) -> py::object { return operate().object(); };
    b["getPortConfig"] = port_config;
    b["setPortConfig"] = set_port_config;
    b["getDeviceInfo"] = device_info;
    b["_getWrongDeviceInfo"] = [](Args&) -> py::object { return py::bool_(false); };
    b["getLostDeviceInfo"] = lost_device_info;
    for (const char* name : {"prepareMultiData", "readMultiData", "getWriteProcessData", "readDigitalInput",
                             "writeDigitalOutput", "getWriteDigitalOutput", "readSioInput", "writeSioOutput",
                             "getWriteSioOutput", "getDataStorage", "setDataStorage", "dataStorageCommand"})
        b[name] = refuse;
    b["readEvent"] = [](Args&) -> py::object { throw Error("NotImplementedYet", "Not implemented yet"); };
    b["getStreamingSpec"] = streaming_spec;
    b["parseStreamProcessDataCmd"] = parse_stream;
    b["_processMasterEventsState"] = events_state;
    b["_parseNubixRawEvent"] = parse_raw_event;
    // Nothing to read back, since _getNumPorts has already set the modes to constants.
    b["_readPortModes"] = [](Args&) -> py::object { return py::none(); };
    b["_getNumPorts"] = get_num_ports;
    // Builds a fresh list [0] on each call, so a caller may change it.
    b["_activatePorts"] = [](Args&) -> py::object { return Ref::steal(Py_BuildValue("[i]", 0)).object(); };
    b["_checkAndReactivateIolinkMode"] = [](Args&) -> py::object { return py::int_(0); };
    b["__repr__"] = master_repr;
    b["isMasterEventCode"] = is_master_event_code;
    b["getMasterEventName"] = master_event_name;
    b["_processMasterNubixEventsState"] = nubix_events_state;
    b["_genCmd"] = gen_cmd_body;
    b["_checkCmdRet"] = check_cmd_ret_body;
    b["_processCmdRet"] = process_cmd_ret_body;
    b["_processIsduRet"] = process_isdu_ret_body;
}

void add_base_mixin_ops(family::Bodies& b) { b["discoveryBlink"] = core_ops::refuse; }

}  // namespace tv::nubix
