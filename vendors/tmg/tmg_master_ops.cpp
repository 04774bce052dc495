// Construction, port detection, device checks, master events, device information, streaming and
// multi-data requests.
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_ops.hpp"

#include <algorithm>
#include <chrono>

namespace tv::tmg {

// Callers here depend on the shape of the result: port detection takes its length as two records
// per port, and the stream parser returns it as it is.
py::object tmg_process_pd_in(py::handle self, py::handle ret, long long port, long long code);
// `read_all` calls this with None for the ports and expects a list holding the process data
// records first and the digital input records after them.
py::object tmg_read_pd(py::handle self, py::handle ports, py::handle stat, long long code, long long pdSel, bool noLock);
// `write_multi` treats 0 as success and an empty result as -1.
std::optional<int> tmg_write_all_result(py::handle self, py::handle portsPd, py::handle pdOut, py::handle portsDo,
                                        py::handle dOut, py::handle stat);

namespace misc_ops {

using namespace family;

// Looked up through the class at each call, so a replaced attribute takes effect at once.
Ref master_attr(const char* name) { return get_attr(framework_class("IoddMasterDriver"), attr_name(name)); }

// The result may be None; callers test for that before they read its logger.
Ref api_object() { return get_attr(get_attr(halvix(), attr_name("CommonDriverManager")), attr_name("iodd")); }

// A null or None logger makes this a no-op, so callers can pass on whatever they found.
void log_to(py::handle logger, const char* level, const std::string& text) {
    if (!logger || logger.is_none()) return;
    // The text travels as an argument of "%s", so a percent sign inside it is not read as a
    // format.
    Ref fmt = Ref::steal(PyUnicode_FromString("%s"));
    // Undecodable bytes are replaced, so bad text from a device cannot turn a log call into a
    // decoding error.
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    call_method(logger, attr_name(level), fmt, msg);
}

void log_registry(const char* level, const std::string& text) { log_to(family::registry_logger(), level, text); }

std::string text_of(py::handle v) { return loose_text(v); }

// A new list of `n` times `v`.
Ref filled_list(long long n, py::handle v) {
    // A negative count gives an empty list.
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::max(0LL, n))));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.get()); ++i) {
        // PyList_SET_ITEM takes over a reference, so each slot needs its own. The slots share one
        // object, which suits the immutable values used here.
        Py_INCREF(v.ptr());
        PyList_SET_ITEM(l.get(), i, v.ptr());
    }
    return l;
}

// list[i] = v, for a list of this code's own.
void list_put(const Ref& list, Py_ssize_t i, py::handle v) {
    // PyList_SetItem consumes the reference even when it fails, so the count stays balanced on
    // both paths.
    Py_INCREF(v.ptr());
    if (PyList_SetItem(list.get(), i, v.ptr()) < 0) throw py::error_already_set();
}

void list_add(const Ref& list, py::handle v) {
    // Appending takes its own reference, so none is added here as `list_put` does.
    if (PyList_Append(list.get(), v.ptr()) < 0) throw py::error_already_set();
}

// Constructor (self, baseDrv, address, options, connect, numPorts).
py::object construct(Args& a) {
    py::handle self = a[0];
    // The address is checked before anything is stored on the object.
    require_master_address(a[2]);
    // None becomes a fresh dict, so the lookup below and the base constructor both get a mapping.
    Ref options = none(a[3]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[3]);
    Ref retries = call_kw(options, "get", {attr_name("connectRetries"), int_ref(5)}, {});
    // Conversion by Python's int rules accepts "3" or 3.7 as 3, and raises for text that is no
    // number.
    Ref count = Ref::steal(PyNumber_Long(retries.get()));
    const long long r = int_of(count, "connectRetries");
    // Zero or a negative setting becomes 1. The attribute is set first so that it exists while the
    // base constructor runs.
    set_attr(self, attr_name("_retries"), int_ref(std::max(1LL, r)));
    Ref init = get_attr(framework_class("CommonMasterDriver"), attr_name("__init__"));
    // The function comes from the class, not from an instance, so self is passed explicitly.
    call(init, {self, a[1], a[2], options, a[4], a[5]});
    // Set after the base constructor, so this value stands whatever that constructor stored.
    set_attr(self, attr_name("_pdByteLenSupport"), Py_True);
    return py::none();
}

// _getNumPorts(self, options=None)
py::object get_num_ports(Args& a) {
    // Asks for the process data of all ports and derives the port count from the number of records
    // that come back.
    py::handle self = a[0];
    py::handle options = a.size() > 1 ? a[1] : py::handle(Py_None);
    Ref stat = stat_of(self, -1);
    const Bytes t = codec([&] { return pd_read(code::PD_IN, ALL_PORTS); });
    // With `raiseErr` off, a missing payload is dealt with below, where the options decide between
    // an exception and a default.
    Reply r = process_tmg(self, t, stat, {{"raiseErr", flag(false)}, {"retPort", flag(true)}});
    long long count = 0;
    if (!none(r.payload)) {  // a reply with another code counts as no records
        Ref recs = Ref::from(tmg_process_pd_in(self, r.payload, ALL_PORTS, code::PD_IN));
        const Py_ssize_t n = PyObject_Length(recs.get());
        if (n < 0) throw py::error_already_set();
        // There are two records per port, one for process data and one for digital input: 16
        // records mean 8 ports.
        count = static_cast<long long>(n) / 2;
    }
    if (count == 0) {
        if (!none(options) && is_true(options)) {
            // Without the option the choice is "warning"; the text "exception" raises instead of
            // assuming a number.
            Ref how = call_kw(options, "get", {attr_name("portDetectionFailure"), attr_name("warning")}, {});
            Ref exception = text_ref("exception");
            if (compare(exception, how, Py_EQ)) {
                Ref cls = Ref::from(halvix_attr("MasterMalfunctionException"));
                Ref exc = call(cls, self);
                // The ready-made instance is set together with its own type, so Python code
                // catches the very object built with this driver.
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
                throw py::error_already_set();
            }
        }
        std::string master;
        // The information may be missing or empty; the warning then goes out with no master name.
        Ref info = Ref::from(getattr_or_null(self, "_masterInfo"));
        if (info && !info.is_none() && is_true(info)) {
            Ref product = Ref::steal(PyObject_GetItem(info.get(), attr_name("Product Name")));
            master = text_of(product);
            Ref firmware = Ref::steal(PyObject_GetItem(info.get(), attr_name("Firmware Version")));
            master += ", fw " + text_of(firmware);
        }
        count = 16;
        log_registry("warning",
                     "Failed to detect number of ports. Either a master firmware not supporting port number detection "
                     "or master is malfunctioning. In case of a malfunction (function failure), please restart the "
                     "master. Otherwise please report Master: " +
                         master + ". Setting ports to default number: 16.");
    }
    log_registry("debug", address_of(self) + ": " + std::to_string(count) + " ports detected");
    // The per-port lists are rebuilt only when the count differs from the current one, so a
    // repeated detection with the same result keeps the recorded modes.
    if (count != num_ports(self)) {
        set_attr(self, attr_name("numPorts"), int_ref(count));
        Ref zero = int_ref(0);
        // Each attribute gets a list of its own; sharing one would make a change to one table show
        // up in another.
        auto put = [&](const char* name, long long n, py::handle v) {
            Ref l = filled_list(n, v);
            set_attr(self, attr_name(name), l);
        };
        put("_portsActivated", count, Py_False);
        put("_portModes", count, Py_None);
        put("_dioModes", count, Py_None);
        // Status has two entries per port, so 8 ports give 16 here and 8 in the other lists.
        put("_status", 2 * count, zero);
        put("_inspLevels", count, Py_None);
    }
    return py::none();
}

py::object event_def() {
    // Read from the common base class; a missing "TMG" entry raises.
    Ref events = get_attr(framework_class("CommonMasterDriver"), attr_name("_masterEvents"));
    return Ref::steal(PyObject_GetItem(events.get(), attr_name("TMG"))).object();
}

// A private copy of the list `value` (TypeError naming `what` for another type), safe to walk while Python
// code runs.
Ref list_copy(py::handle value, const char* what) {
    if (!PyList_Check(value.ptr())) wrong_type(what, "list", value);
    return Ref::steal(PyList_GetSlice(value.ptr(), 0, PyList_GET_SIZE(value.ptr())));
}

// The item `key` of a mapping, as a Ref.
Ref item_of(py::handle mapping, const char* key) {
    return Ref::steal(PyObject_GetItem(mapping.ptr(), attr_name(key)));
}

// getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)
py::object device_info(Args& a) {
    // Gives one dict per port in the order of the parsed ports. A port without a device, or one
    // from which no index returned data, contributes an empty dict, so positions still match the
    // ports.
    py::handle self = a[0], ports = a[1];
    Ref portList = list_copy(call_kw(self, "_parsePorts", {ports}), "_parsePorts result");
    Ref api = api_object();
    Ref apiLogger;
    if (!api.is_none()) {
        PyObject* l = PyObject_GetAttr(api.get(), attr_name("_logger"));
        // Only a missing `_logger` is tolerated; another error from the lookup is passed on.
        if (l) apiLogger = Ref::steal(l);
        else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        else throw py::error_already_set();
    }
    // The caller's logger gets the progress messages, while failed reads below go to the API's
    // logger in either case.
    py::handle logger = a.size() > 3 && !none(a[3]) ? a[3] : py::handle(apiLogger);
    // A value that is not taken as a list is wrapped as a single index, so the loop below has one
    // form to handle.
    Ref indexes = is_list(a[2]) ? Ref::steal(PySequence_List(a[2].ptr())) : Ref::steal(PyList_New(0));
    if (!is_list(a[2]) && PyList_Append(indexes.get(), a[2].ptr()) < 0) throw py::error_already_set();
    const std::string address = address_of(self);
    Ref out = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(portList.get()); ++i) {
        py::handle port = PyList_GET_ITEM(portList.get(), i);
        Ref rec = Ref::steal(PyDict_New());
        Ref state = call_kw(self, "getMode", {port});
        Ref deviceId = item_of(state, "DeviceID");
        Ref cycle = item_of(state, "MasterCycleTime");
        Ref noneText = Ref::steal(PyUnicode_FromString("none"));
        // Both conditions are needed: a DeviceID above 0 and a cycle time other than the text
        // "none".
        const bool device = int_of(deviceId, "DeviceID") > 0 && !compare(noneText, cycle, Py_EQ);
        if (device) {
            bool read = false;
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(indexes.get()); ++j) {
                py::handle index = PyList_GET_ITEM(indexes.get(), j);
                Ref var = family::host_index_var(api, index);
                // An index with no variable is left out of the record altogether, unlike one whose
                // read fails.
                if (!is_true(var)) continue;
                Ref name = call(master_attr("getIdentName"), index, var);
                // Stays None if the read or the decoding fails, so the name still appears in the
                // record.
                Ref value = Ref::borrow(Py_None);
                try {
                    log_to(logger, "rw", "reading index " + text_of(index));
                    Ref stat = stat_of(self, int_of(port, "port"));
                    Ref zero = int_ref(0);
                    Ref data = call_kw(self, "read", {port, index, zero, stat, api});
                    Bytes raw = bytes_of(data, "value");
                    // Noted before zeros are removed: a value of zero bytes only counts as read
                    // and becomes an empty text.
                    if (!raw.empty()) read = true;
                    // Removes zeros anywhere, not just padding at the end: 41 00 42 becomes "AB".
                    raw.erase(std::remove(raw.begin(), raw.end(), 0), raw.end());
                    // Strict decoding raises for invalid UTF-8; the handler below logs it and the
                    // value stays None.
                    value = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(raw.data()), raw.size(), "strict"));
                } catch (py::error_already_set& e) {
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still
                    // stop the loop.
                    if (!e.matches(PyExc_Exception)) throw;
                    const std::string text = text_of(e.value());
                    log_to(apiLogger, "debug", address + ", port " + text_of(port) + ": read device info index " +
                                                   text_of(index) + ": " + text);
                } catch (const Error& e) {
                    log_to(apiLogger, "debug", address + ", port " + text_of(port) + ": read device info index " +
                                                   text_of(index) + ": " + e.what());
                }
                if (PyObject_SetItem(rec.get(), name.get(), value.get()) < 0) throw py::error_already_set();
            }
            // Drops a record that would hold None under each name.
            if (!read) rec = Ref::steal(PyDict_New());
        }
        if (PyList_Append(out.get(), rec.get()) < 0) throw py::error_already_set();
    }
    // Asking for port 2 returns its dict, while asking for [2] returns a list with that dict.
    if (PyList_GET_SIZE(out.get()) == 1 && !is_list(ports)) return Ref::borrow(PyList_GET_ITEM(out.get(), 0)).object();
    return std::move(out).object();
}

// ---- streaming ----

bool is_ip_master(py::handle self) {
    // The class is looked up at call time. If the module has no such class, no driver counts as an
    // IP master.
    py::object mod = steal_or_throw(PyImport_ImportModule("tarnvik.base._Kavrel"));
    py::object cls = getattr_or_null(mod, "TmgIpMasterDriver");
    if (!cls) return false;
    const int r = PyObject_IsInstance(self.ptr(), cls.ptr());
    // A negative result means the instance check itself raised.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

// (minimum, scale, maximum, timed minimum) of the stream's sample time.
Ref streaming_spec(py::handle self) {
    const bool ip = is_ip_master(self);
    // Minimum and maximum count steps of `scale`. Over IP 50 / 10 gives a minimum of 5 steps and
    // 255 steps are 2550 ms; over USB the range is 10 to 255 ms.
    const long long scale = ip ? 10 : 1, base = ip ? 50 : 10;
    // Windows uses 50 ms for timed sampling on both transports.
    const double timed = WINDOWS ? 50.0 : (ip ? 10.0 : 0.5);
    return Ref::from(py::make_tuple(py::int_(base / scale), py::int_(scale), py::int_(255), py::float_(timed)));
}

// Item `i` of a tuple this code checked, borrowed from it.
py::handle tuple_at(const Ref& t, Py_ssize_t i) { return PyTuple_GET_ITEM(t.get(), i); }

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start_op(Args& a) {
    // Returns a status and the sample time in effect. Status -1 means that the caller has to
    // sample by timer; otherwise it is the first payload byte of the master's reply.
    py::handle self = a[0];
    const long long port = int_of(a[1], "port");
    py::handle sample = a[2], timedSampling = a[3];
    Ref spec = streaming_spec(self);
    auto setup = [&](py::handle timed) {
        // The argument order differs from the tuple's: scale comes first, then minimum, maximum
        // and timed minimum.
        Ref r = call_kw(self, "_checkStreamSetup",
                        {sample, tuple_at(spec, 1), tuple_at(spec, 0), tuple_at(spec, 2), tuple_at(spec, 3), timed});
        if (!PyTuple_Check(r.get())) wrong_type("_checkStreamSetup result", "tuple", r);
        // Members 0 to 2 are read later without a bounds check of their own, so a shorter tuple is
        // refused here.
        if (PyTuple_GET_SIZE(r.get()) < 3) throw Error("IndexError", "tuple index out of range");
        return r;
    };
    Ref s = setup(timedSampling);
    // The queue and the end flag are reset before the start is sent, because the parser reads
    // queued samples first and would hand out those of an earlier stream.
    call_kw(self, "clearStreamBuffer", {});
    set_attr(self, attr_name("_pdStreamEnd"), Py_False);
    auto product = [](py::handle x, py::handle y) { return Ref::steal(PyNumber_Multiply(x.ptr(), y.ptr())).object(); };
    // Timed sampling needs no telegram. 10 steps of scale 10 return (-1, 100).
    if (is_true(tuple_at(s, 2))) return py::make_tuple(py::int_(-1), product(tuple_at(s, 0), tuple_at(s, 1)));
    const long long count = int_of(tuple_at(s, 0), "count");
    const Bytes t = codec([&] { return stream_start(port, count); });
    Ref stat = stat_of(self, port);
    // The start holds the master's lock. Over USB that is the transport lock; over IP the transport lock is the
    // base driver's, which the exchange takes, or it would run beside another thread's exchange on the socket.
    const bool ip = is_ip_master(self);
    if (ip) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        Ref address = get_attr(self, attr_name("address"));
        ip_link_note_stream_stop(base, address, false);
    }
    Reply r = process_tmg(self, t, stat, {{"retPort", flag(true)}, {"noLock", flag(!ip)}});
    // A missing payload becomes an empty one, so both cases end in the same error.
    const Bytes payload = none(r.payload) ? Bytes{} : bytes_of(r.payload, "reply payload");
    if (payload.empty()) throw Error("DriverException", unexpected_response(address_of(self), payload));
    // Falls back only when the caller left the choice open. With an explicit `timedSampling`, a
    // non-zero status is returned for the caller to judge.
    if (none(timedSampling) && payload[0] != 0) {
        // The setup is computed again because the timed minimum may lead to another count than the
        // one just tried.
        Ref t2 = setup(Py_True);
        Ref api = api_object();
        Ref logger;
        if (!api.is_none()) {
            PyObject* l = PyObject_GetAttr(api.get(), attr_name("_logger"));
            if (l) logger = Ref::steal(l);
            else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            else throw py::error_already_set();
        }
        log_to(logger, "info", address_of(self) + ": PD streaming failed, switch to timed sampling");
        return py::make_tuple(py::int_(-1), product(tuple_at(t2, 0), tuple_at(t2, 1)));
    }
    // The second payload byte, if present, replaces the requested count. Over IP a payload of 00
    // 0A returns (0, 100).
    Ref used = payload.size() >= 2 ? int_ref(payload[1]) : Ref::borrow(tuple_at(s, 0));
    return py::make_tuple(py::int_(payload[0]), product(used, tuple_at(s, 1)));
}

// parseStreamProcessDataCmd(self, data, finish)
py::object stream_parse_op(Args& a) {
    // Turns one stream telegram into process data, or returns None once the stop has been
    // confirmed. Samples that arrive while a stop is pending are still delivered.
    py::handle self = a[0];
    Ref data = Ref::borrow(a[1]);
    bool finish = is_true(a[2]);
    // The next telegram of the stream: from the queue the exchanges file samples into, else from the line.
    auto next = [&] {
        Ref buf = call_kw(self, "getStreamBuffer", {}, {});
        // Queued samples are older than anything still on the line, so taking them first keeps the
        // order.
        if (!is_true(call_kw(buf, "empty", {}, {}))) return call_kw(buf, "get_nowait", {}, {});
        Ref stat = stat_of(self, int_of(getattr(self, attr_name("_pdPort")), "_pdPort"));
        return call_kw(self, "_recvTMG", {stat}, {{"readStream", flag(true)}});
    };
    // A telegram passed in by the caller is used before the queue is touched.
    if (none(data) || !is_true(data)) data = next();
    if (!finish) {
        Ref timer = Ref::from(getattr_or_null(self, "_pdTimer"));
        if (timer && !timer.is_none()) {
            Ref cancelled = get_attr(timer, attr_name("cancelled"));
            // A cancelled timer asks for the end just as `finish` does, even if the caller passed
            // false.
            if (is_true(cancelled)) finish = true;
        }
    }
    Bytes frame = bytes_of(data, "stream data");
    const bool ip = is_ip_master(self);
    // The confirmation has a different code on each transport, so the loop below must compare with
    // the right one.
    const uint8_t end_code = ip ? code::STREAM_START : code::STREAM_STOP_USB;
    // Only the stop's own reply ends the stream: a reply of another request that comes meanwhile (a late one, or
    // one that nobody waits for) is dropped, and the samples behind it are still read.
    while (finish && is_stream_end(frame) && frame[3] != end_code) {
        log_debug(address_of(self) + ": dropped telegram that ends no stream: " + hex(frame, " "));
        // `data` and `frame` must change together, since the message check below gets `data` while
        // the tests look at `frame`.
        data = next();
        frame = bytes_of(data, "stream data");
    }
    if (finish && is_stream_end(frame)) {
        // The confirmation passes the ordinary reply check before the flag is set, so a reply that
        // raises there leaves the stream marked as running.
        call_kw(self, "_processTMGmsg", {data, int_ref(end_code)}, {{"retPort", flag(true)}});
        set_attr(self, attr_name("_pdStreamEnd"), Py_True);
        return py::none();
    }
    const std::string failed = "Failed reading stream data: " + hex(frame, " ");
    // Byte 4 holds the port, so a shorter frame cannot be a sample.
    if (frame.size() < 5) throw Error("DriverException", failed);
    Ref sample = int_ref(code::STREAM_SAMPLE);
    Ref res = call_kw(self, "_processTMGmsg", {data, sample}, {{"retPort", flag(true)}});
    if (!PyTuple_Check(res.get())) wrong_type("_processTMGmsg result", "tuple", res);
    // Members 0 and 2 are the payload and the port; None in either means that the telegram gave no
    // usable sample.
    if (PyTuple_GET_SIZE(res.get()) != 3 || none(tuple_at(res, 0)) || none(tuple_at(res, 2)))
        throw Error("DriverException", failed);
    const Bytes payload = bytes_of(tuple_at(res, 0), "stream payload");
    const long long port = int_of(tuple_at(res, 2), "port");
    Bytes pd;
    if (ip) {
        // Over IP the payload consists of the records alone, with no length byte in front.
        pd = payload;
    } else {
        // Over USB byte 1 is the data length and the data starts at byte 2: 00 03 AA BB CC gives
        // AA BB CC. Anything after the stated length is ignored.
        if (payload.size() < 2 || payload.size() < 2u + payload[1]) throw Error("DriverException", failed);
        pd.assign(payload.begin() + 2, payload.begin() + 2 + payload[1]);
    }
    if (pd.empty()) throw Error("DriverException", failed);
    Ref records = bytes_ref(pd);
    // Samples take the same path as a normal process data reply, so both yield the same form of
    // value.
    return tmg_process_pd_in(self, records, port, code::PD_IN);
}

// ---- multi-data ----

constexpr long long MD_DEVICE = 1, MD_RAW = 2, MD_PROCESS_DATA = 16, MD_DIGITAL_IO = 32, MD_READ_PD = 20,
                     MD_WRITE_PD = 24, MD_READ_DI = 36, MD_WRITE_DO = 40, MD_RW_MASK = 252;

[[noreturn]] void not_implemented_yet() {
    PyErr_SetNone(halvix_attr("NotImplementedYet").ptr());
    throw py::error_already_set();
}

Ref device_port(py::handle device) {
    // The device's `port` is a sequence whose member 1 is the port number.
    Ref port = get_attr(device, attr_name("port"));
    return Ref::from(item(port, 1));
}

// The entry as a tuple of at least three members.
Ref entry_of(py::handle e) {
    Ref t = Ref::steal(PySequence_Tuple(e.ptr()));
    // Copying into a tuple fixes the entry's size, so members 0 to 2 can be read without further
    // checks.
    if (PyTuple_GET_SIZE(t.get()) < 3) throw Error("DriverException", "Invalid multi data entry");
    return t;
}

// prepareMultiData(self, func, globalColl, *args)
py::object prepare_multi(Args& a) {
    // Adds the ports of one request to a shared collection, which `read_multi` or `write_multi`
    // later serves in a single exchange.
    py::handle self = a[0];
    const long long func = int_of(a[1], "func");
    // At least one of the two kinds must be requested. If both bits are set, process data wins in
    // the choice of set below.
    if (!(func & (MD_PROCESS_DATA | MD_DIGITAL_IO)))
        throw Error("DriverException", "Function not supported for multi data by this master");
    if (a.nvarargs() < 1) throw Error("TypeError", "prepareMultiData needs the ports or the device");
    Ref ports;
    if (func & MD_DEVICE) {
        ports = Ref::steal(PyList_New(0));
        // With the device flag the first extra argument is the device itself, and its port is
        // taken from it.
        Ref port = device_port(a.vararg(0));
        list_add(ports, port);
    } else {
        ports = Ref::borrow(a.vararg(0));
    }
    Ref parsed = list_copy(call_kw(self, "_parsePorts", {ports}), "_parsePorts result");
    Ref coll = Ref::borrow(a[2]);
    // Set 0 holds process data ports and set 2 digital ones. Set 1 is not filled here but keeps
    // the positions fixed.
    if (coll.is_none()) coll = Ref::from(py::make_tuple(py::set(), py::set(), py::set()));
    Ref target = Ref::from(item(coll, (func & MD_PROCESS_DATA) ? 0 : 2));
    // Sets absorb repeats, so a port requested twice is held once.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i)
        call_kw(target, "add", {PyList_GET_ITEM(parsed.get(), i)});
    // The collection is returned so that the caller can pass it to the next call and gather more
    // ports.
    return py::make_tuple(py::list(), coll.handle());
}

// The collection's groups, as a list of this code's own.
Ref groups_of(py::handle globalColl) {
    if (none(globalColl)) throw Error("DriverException", "Multi data collection missing");
    Ref groups = Ref::steal(PySequence_List(globalColl.ptr()));
    // Results have three slots, one per group; a fourth group would have nowhere to go.
    if (PyList_GET_SIZE(groups.get()) > 3) throw Error("ValueError", "Multi data collection has more than three groups");
    return groups;
}

[[noreturn]] void invalid_port() { throw Error("DriverException", "Invalid port data. Please send report!"); }

// readAllPDin(self, stat, pdPorts)
Ref read_all(py::handle self, py::handle stat, py::handle pdPorts) {
    // Reads the whole process image once and sorts it into one list per group, indexed by port.
    // Ports outside a group stay None in its list.
    Ref groups = groups_of(pdPorts);
    const double t0 = wall_seconds();
    Ref data = Ref::from(tmg_read_pd(self, Py_None, stat, code::PD_IN, 0, false));
    if (!PyList_Check(data.get())) wrong_type("records", "list", data);
    if (!none(stat)) {
        // Measured around the exchange alone, so sorting the records does not count as transfer
        // time.
        const double secs = wall_seconds() - t0;
        Ref dur = get_attr(stat, attr_name("sendReceiveDuration"));
        Ref took = float_ref(secs);
        call_kw(dur, "add", {took}, {});
    }
    const long long n = num_ports(self);
    // Groups absent from the collection leave None in their slot, which `read_multi` tests for.
    Ref result = filled_list(3, Py_None);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.get()); ++i) {
        Ref res = filled_list(n, Py_None);
        Ref members = Ref::steal(PySequence_List(PyList_GET_ITEM(groups.get(), i)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(members.get()); ++j) {
            Ref ph = Ref::borrow(PyList_GET_ITEM(members.get(), j));
            const long long p = int_of(ph, "port");
            // Digital input records follow those of process data: with 8 ports, port 3 of group 2
            // is record 11.
            const long long rec = i == 2 ? n + p : p;
            // Port and record are checked separately, because a reply may hold fewer records than
            // the port count implies.
            if (p < 0 || p >= n || rec >= static_cast<long long>(PyList_GET_SIZE(data.get()))) invalid_port();
            Ref v = Ref::borrow(PyList_GET_ITEM(data.get(), rec));
            // Groups 1 and 2 become True or False by the first byte of the record; group 0 keeps
            // the record unchanged.
            if (i >= 1) {
                const Bytes b = bytes_of(v, "record");
                if (b.empty()) invalid_port();
                v = Ref::borrow(b[0] != 0 ? Py_True : Py_False);
            }
            list_put(res, p, v);
        }
        list_put(result, i, res);
    }
    return result;
}

// result[name].append(value), the list made on first use; `result` is a dict of this code's own.
void append_result(const Ref& result, const char* name, py::handle value) {
    // The dict lends this reference, so it is borrowed, while a new list is owned from the start.
    PyObject* found = PyDict_GetItemString(result.get(), name);
    Ref list = found ? Ref::borrow(found) : Ref::steal(PyList_New(0));
    if (!found && PyDict_SetItemString(result.get(), name, list.get()) < 0) throw py::error_already_set();
    list_add(list, value);
}

// A list of one value becomes the value.
void collapse(const Ref& result) {
    // Works on a copy of the keys because the values are replaced during the walk.
    Ref keys = Ref::steal(PyDict_Keys(result.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        PyObject* l = PyDict_GetItem(result.get(), key);
        // Only one level is removed: [[v]] from a single entry with one port becomes [v], not v.
        if (!l || !PyList_Check(l) || PyList_GET_SIZE(l) != 1) continue;
        Ref only = Ref::borrow(PyList_GET_ITEM(l, 0));
        if (PyDict_SetItem(result.get(), key, only.get()) < 0) throw py::error_already_set();
    }
}

// The entry's ports, as a list of this code's own.
Ref entry_ports(py::handle self, long long func, py::handle first) {
    Ref l;
    // A device stands for exactly one port, so no port parsing is needed.
    if (func & MD_DEVICE) {
        l = Ref::steal(PyList_New(0));
        Ref port = device_port(first);
        list_add(l, port);
        return l;
    }
    Ref parsed = call_kw(self, "_parsePorts", {first}, {});
    if (!PyList_Check(parsed.get())) wrong_type("_parsePorts result", "list", parsed);
    // Copied, so Python code that runs later cannot change the list while it is being walked.
    return Ref::steal(PySequence_List(parsed.get()));
}

// readMultiData(self, coll, globalColl)
py::object read_multi(Args& a) {
    // Serves the entries from one reading of all ports, so their values belong to the same moment.
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Ref all = read_all(self, stat, a[2]);
    // Taken by position: 0 is process data and 2 is digital input, matching the sets filled by
    // `prepare_multi`.
    Ref pdin = Ref::borrow(PyList_GET_ITEM(all.get(), 0)), din = Ref::borrow(PyList_GET_ITEM(all.get(), 2));
    Ref result = Ref::steal(PyDict_New());
    Ref entries = Ref::steal(PySequence_List(a[1].ptr()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(entries.get()); ++k) {
        Ref t = entry_of(PyList_GET_ITEM(entries.get(), k));
        // The mask 252 clears the two lowest bits, the device and raw flags: 21 becomes 20, a
        // process data read.
        const long long func = int_of(tuple_at(t, 0), "func"), function = func & MD_RW_MASK;
        Ref ports = entry_ports(self, func, tuple_at(t, 2));
        const char* name;
        Ref group;
        if (function == MD_READ_PD) name = "processData", group = Ref::borrow(pdin);
        else if (function == MD_READ_DI) name = "digitalInput", group = Ref::borrow(din);
        else not_implemented_yet();
        Ref data = Ref::steal(PyList_New(0));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(ports.get()); ++j) {
            // If the group was not collected, each requested port gets None and the list keeps its
            // length.
            if (group.is_none()) {
                list_add(data, Py_None);
                continue;
            }
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), j));
            const long long i = int_of(p, "port");
            // A port within range that was not collected passes and yields None from the filled
            // list.
            if (i < 0 || i >= static_cast<long long>(PyList_GET_SIZE(group.get()))) invalid_port();
            list_add(data, PyList_GET_ITEM(group.get(), i));
        }
        Ref value = Ref::borrow(data);
        // The device converts its own data unless raw was requested: 21 is converted, 23 is not.
        // Digital input is never converted.
        if ((func & MD_DEVICE) && !(func & MD_RAW) && function == MD_READ_PD) {
            Ref device = Ref::borrow(tuple_at(t, 2));
            value = call_kw(device, "_readProcessData", {}, {{"data", data}});
        }
        append_result(result, name, value);
    }
    collapse(result);
    return std::move(result).object();
}

Py_ssize_t length_of(py::handle v) {
    const Py_ssize_t n = PyObject_Length(v.ptr());
    // A negative length means that a Python exception is already set.
    if (n < 0) throw py::error_already_set();
    return n;
}

// writeMultiData(self, coll, globalColl, values, mode)
py::object write_multi(Args& a) {
    // Checks and converts the values first and writes once at the end, so a missing value or an
    // unsupported function raises before anything is sent.
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Ref groups = groups_of(a[2]);
    // Sets have no fixed order, so sorting defines which value belongs to which port: values are
    // given in ascending port order.
    auto sorted = [](py::handle s) {
        Ref l = Ref::steal(PySequence_List(s.ptr()));
        if (PyList_Sort(l.get()) != 0) throw py::error_already_set();
        return l;
    };
    const Py_ssize_t count = PyList_GET_SIZE(groups.get());
    Ref portsPd = count > 0 ? sorted(PyList_GET_ITEM(groups.get(), 0)) : Ref::steal(PyList_New(0));
    Ref portsDo = count > 2 ? sorted(PyList_GET_ITEM(groups.get(), 2)) : Ref::steal(PyList_New(0));
    if (!PyDict_Check(a[3].ptr())) wrong_type("values", "dict", a[3]);
    Ref values = Ref::borrow(a[3]);
    auto member = [&](const char* key) {
        Ref k = text_ref(key);
        const int has = PySequence_Contains(values.get(), k.get());
        if (has < 0) throw py::error_already_set();
        // An absent key and a stored None are treated alike, as no values.
        return has ? Ref::steal(PyObject_GetItem(values.get(), k.get())) : Ref::borrow(Py_None);
    };
    Ref pdOut = member("processData");
    // A single value is wrapped so that it can be addressed by position.
    if (!none(pdOut) && is_true(pdOut) && !is_list(pdOut)) {
        Ref l = Ref::steal(PyList_New(0));
        list_add(l, pdOut);
        pdOut = std::move(l);
    } else if (is_list(pdOut)) {
        // Converted values are written back below; the copy keeps the caller's own list unchanged.
        pdOut = Ref::steal(PySequence_List(pdOut.get()));
    }
    Ref dOut = member("digitalOutput");
    // Missing values matter only when ports were collected for that kind.
    if (PyList_GET_SIZE(portsPd.get()) && none(pdOut)) throw Error("DriverException", "Multi data values missing: processData");
    if (PyList_GET_SIZE(portsDo.get()) && none(dOut)) throw Error("DriverException", "Multi data values missing: digitalOutput");
    std::vector<const char*> names;
    std::vector<Py_ssize_t> converted;  // positions of pdOut a device has converted already
    Ref entries = Ref::steal(PySequence_List(a[1].ptr()));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(entries.get()); ++k) {
        Ref t = entry_of(PyList_GET_ITEM(entries.get(), k));
        const long long func = int_of(tuple_at(t, 0), "func"), function = func & MD_RW_MASK;
        if (function == MD_WRITE_PD) {
            names.push_back("processData");
            if ((func & MD_DEVICE) && !(func & MD_RAW)) {
                Ref dev = Ref::borrow(tuple_at(t, 2));
                Ref sel = call_kw(dev, "getProcessDataSelection", {}, {});
                // A device with no selection yet gets its default one, before it is asked to
                // convert the value.
                if (!is_true(sel)) call_kw(dev, "selectProcessData", {}, {});
                // The value at the device's own port in the ascending ports of set 0.
                Ref port = device_port(dev);
                // With ports 5 and 2 collected the order is [2, 5], so the device at port 5 uses
                // value 1. A port that was not collected raises.
                const Py_ssize_t pos = PySequence_Index(portsPd.get(), port.get());
                if (pos < 0) throw py::error_already_set();
                if (none(pdOut) || pos >= length_of(pdOut))
                    throw Error("DriverException", "Multi data values missing: processData");
                // A second entry of the same port would convert the converted bytes again.
                if (std::find(converted.begin(), converted.end(), pos) != converted.end()) continue;
                converted.push_back(pos);
                Ref raw = Ref::steal(PySequence_GetItem(pdOut.get(), pos));
                Ref parsed = call_kw(dev, "_parseProcessDataOut", {raw});
                // The converted bytes take the place of the value, so the write below handles raw
                // and converted entries alike.
                if (PySequence_SetItem(pdOut.get(), pos, parsed.get()) < 0) throw py::error_already_set();
            }
        } else if (function == MD_WRITE_DO) {
            names.push_back("digitalOutput");
        } else {
            not_implemented_yet();
        }
    }
    const std::optional<int> r = tmg_write_all_result(self, portsPd, pdOut, portsDo, dOut, stat);
    const bool fail = int_of(a[4], "mode") == 1;  // MDW_ERR_FAIL
    // Mode 1 turns a failed or missing result into an exception; in other modes it is reported per
    // entry.
    if (fail && (!r || *r != 0))
        throw Error("DriverException", "Multi data write failed: " + address_of(self) + ": " +
                                           (r ? std::to_string(*r) : std::string("no result")));
    // -1 stands for no result, which keeps it apart from 0 for success.
    const long long each = r ? *r : -1;
    Ref result = Ref::steal(PyDict_New());
    Ref code = int_ref(r && *r == 0 ? 0 : each);
    // One write serves all entries, so they share its code. Two process data entries give [0, 0],
    // a single one is reduced to 0.
    for (const char* name : names) append_result(result, name, code);
    collapse(result);
    return std::move(result).object();
}

}  // namespace misc_ops

void add_tmg_misc_ops(family::Bodies& b) {
    using namespace misc_ops;
    // Each key must equal the method name in the class table, as the body is found by that name.
    b["__init__"] = construct;
    b["_getNumPorts"] = get_num_ports;
    // isWrongDevice(self, iodd)
    b["isWrongDevice"] = [](Args& a) -> py::object {
        Ref wrong = call_kw(a[1], "_checkInspectionLevelWrongDev", {}, {});
        // A false result is returned as it came. Otherwise the device counts as wrong only if it
        // is not simply lost.
        if (!is_true(wrong)) return std::move(wrong).object();
        return py::bool_(!is_true(call_kw(a[1], "_checkLostDev", {}, {})));
    };
    // Class-level, without cls: getMasterEventDef(), isMasterEventCode(code), getMasterEventName(code, mode=None)
    b["getMasterEventDef"] = [](Args&) { return event_def(); };
    b["isMasterEventCode"] = [](Args& a) {
        // The definitions are fetched at each call, so later changes to the table are seen.
        Ref defs = Ref::from(event_def());
        return py::object(py::bool_(contains(defs, a[0])));
    };
    b["getMasterEventName"] = [](Args& a) {
        Ref defs = Ref::from(event_def());
        // `mode` is optional, and None is passed on when the call has no second argument.
        return call(master_attr("getMasterEventNameEx"), defs, a[0], a.size() > 1 ? a[1] : py::handle(Py_None)).object();
    };
    b["multiDataCapabilities"] = [](Args&) {
        Ref caps = master_attr("MultiDataCapabilities");
        Ref l = Ref::steal(PyList_New(0));
        // The names are resolved on the host's own capability type, so a name missing there raises
        // instead of being skipped.
        for (const char* n : {"READ_PROCESSDATA", "READ_DIGITAL_INPUT", "WRITE_PROCESSDATA", "WRITE_DIGITAL_OUTPUT", "MULTI_PORT"}) {
            Ref cap = get_attr(caps, attr_name(n));
            list_add(l, cap);
        }
        return std::move(l).object();
    };
    b["getDeviceInfo"] = device_info;
    b["getStreamingSpec"] = [](Args& a) { return streaming_spec(a[0]).object(); };
    b["streamProcessDataStartCmd"] = stream_start_op;
    b["parseStreamProcessDataCmd"] = stream_parse_op;
    b["prepareMultiData"] = prepare_multi;
    // readAllPDin(self, stat, pdPorts)
    b["readAllPDin"] = [](Args& a) { return read_all(a[0], a[1], a[2]).object(); };
    b["readMultiData"] = read_multi;
    b["writeMultiData"] = write_multi;
}

}  // namespace tv::tmg
