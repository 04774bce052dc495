// The Nubix masters over Bluetooth LE: base driver, master driver (connection, command exchange,
// notifications, ISDU, page 1, process data, master information, streaming) and the per-port driver.
// Everything that talks to the radio runs as a coroutine on the shared event loop.
#include "vendors/nubix/nubix_ble_ops.hpp"
#include "vendors/nubix/nubix_ble_link.hpp"

#include "common/coroutine.hpp"
#include "common/stat_hook.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"

#include <algorithm>
#include <optional>

namespace tv::nubix {

namespace ble_ops {

using namespace family;

// `_processDiscoverAdv` accepts an advertisement only if this string is among its `service_uuids`.
// It is a plain membership test on text, so the spelling here has to match what the scanner
// reports, letter case included.
constexpr const char* kService = "82d3bd6c-e61e-4c82-f343-77126cdcf903";

// Makes an owned reference out of a borrowed argument. The entry functions pass their arguments
// through it because a coroutine body goes on running after the call that supplied `Args` has
// returned.
py::object obj(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
py::object fwc(const char* name) { return framework_class(name).object(); }
py::object vcls(const char* name) { return vendors::vm().attr(name); }
py::object asyncio() { return py::module_::import("asyncio"); }
// Looked up on the Python class at each use and not cached here, so the class attribute stays the
// single source of the UUID.
py::object rw_uuid() { return vcls("NubixBleBaseDriver").attr("RW_UUID"); }
py::object pd_uuid() { return vcls("NubixBleBaseDriver").attr("R_PD_IN_UUID"); }

[[noreturn]] void raise_named(const char* name) { raise(halvix_attr(name)); }

std::string text(py::handle v) { return loose_text(v); }

py::object bytes_obj(ByteSpan b) { return bytes_ref(b).object(); }

// The connected client, or MasterNotConnectedException.
py::object client_of(py::handle self) {
    // The caller gets its own reference, so the client object stays alive across an await even if
    // `_devDisconnectedCb` sets `_client` to None in the meantime.
    py::object client = getattr(self, attr_name("_client"));
    if (client.is_none()) raise_named("MasterNotConnectedException");
    return client;
}

// Adds one duration to the named series of `stat`. A None or falsy `stat` means that nothing is
// recorded, which `read_body` uses to keep its single page commands out of the statistics. The
// direct route is tried first; the Python method `add` is called only when that route declines the
// series.
void add_sample(py::handle stat, const char* field, double seconds) {
    if (none(stat) || !is_true(stat)) return;
    Ref series = get_attr(stat, attr_name(field));
    if (stat_add_direct(series.get(), seconds)) return;
    Ref value = float_ref(seconds);
    call_method(series, attr_name("add"), value);
}

// ---------------------------------------------------------------- command exchange

// At most this many reply notifications wait for an exchange; beyond them the oldest goes.
constexpr Py_ssize_t kMaxWaiting = 64;

// The master's queue of reply notifications (`_replies`), as the link reads it.
struct ReplyQueue {
    // Borrowed, and used only to label log lines. The coroutine that builds this queue view holds
    // the owning reference for as long as the view exists.
    py::handle self;
    Ref queue;

    // Takes the oldest frame off the list, or gives nullopt when the list is empty. The reference
    // is taken before the slice is deleted, because the list may hold the only other one and the
    // frame could be freed with it.
    std::optional<Ref> next() {
        if (PyList_GET_SIZE(queue.get()) == 0) return std::nullopt;
        Ref note = Ref::borrow(PyList_GET_ITEM(queue.get(), 0));
        if (PyList_SetSlice(queue.get(), 0, 1, nullptr) < 0) throw py::error_already_set();
        return note;
    }
    // A view into the bytes object without a copy, valid only while `n` is alive. The macros check
    // no type, so the list may hold nothing but bytes objects; `rw_handler` appends only those.
    ByteSpan bytes(const Ref& n) const {
        return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(n.get())), static_cast<size_t>(PyBytes_GET_SIZE(n.get()))};
    }
    void dropped(const Ref& n, bool stale) const {
        log_debug("nubix-BLE " + address_of(self) + (stale ? ": stale reply dropped before a request: " : ": reply dropped: ") +
                  hex_dotted(bytes(n)));
    }
};

// Fetches `_replies` and insists on a plain list, not a subclass, because `ReplyQueue::next` reads
// it with list macros that do no checking of their own.
Ref reply_queue(py::handle self) {
    Ref q = get_attr(self, attr_name("_replies"));
    if (!PyList_CheckExact(q.get())) throw Error("TypeError", "_replies must be a list");
    return q;
}

// `asyncio.wait_for`, looked up once.
PyObject* wait_for_fn() {
    // The reference is kept for the life of the process and never released; callers get it
    // borrowed. If the look-up fails, `fn` stays null and the next call tries again.
    static PyObject* fn = nullptr;
    if (!fn) {
        Ref module = Ref::steal(PyImport_ImportModule("asyncio"));
        fn = PyObject_GetAttrString(module.get(), "wait_for");
        if (!fn) throw py::error_already_set();
    }
    return fn;
}

// The names one exchange uses, interned once.
struct ExchangeNames {
    PyObject* lock = interned("_exchangeLock");
    PyObject* acquire = interned("acquire");
    PyObject* release = interned("release");
    PyObject* event = interned("_write_received");
    PyObject* clear = interned("clear");
    PyObject* wait = interned("wait");
    PyObject* base = interned("baseDrv");
    PyObject* timeout = interned("_bleTimeout");
    PyObject* driver_class = interned("NubixBleBaseDriver");
    PyObject* rw_uuid = interned("RW_UUID");
    PyObject* write = interned("write_gatt_char");
    // The vectorcall protocol wants keyword names as a tuple, so this is the one-element tuple
    // ("response",) and not a bare string.
    PyObject* response = Py_BuildValue("(s)", "response");
    PyObject* conn_err = interned("_hasConnErr");
};

const ExchangeNames& exchange_names() {
    // Allocated once and never deleted, so the interned names stay valid for as long as the
    // process runs and no destructor touches Python objects at exit.
    static const ExchangeNames* k = new ExchangeNames();
    return *k;
}

// client.write_gatt_char(RW_UUID, frame, response=True): the awaitable of the write.
py::object write_request(py::handle client, ByteSpan frame) {
    const ExchangeNames& k = exchange_names();
    Ref cls = get_attr(vendors::vm(), k.driver_class);
    Ref uuid = get_attr(cls, k.rw_uuid);
    Ref data = bytes_ref(frame);
    // In this call form the object itself is the first argument. The count of 3 covers client,
    // UUID and data; the value after them, True, belongs to the one name in `k.response`. Adding a
    // positional argument means raising the count, adding a keyword means extending the tuple.
    PyObject* argv[] = {client.ptr(), uuid.get(), data.get(), Py_True};
    return Ref::steal(PyObject_VectorcallMethod(k.write, argv, 3, k.response)).object();
}

// One exchange: drop the replies already waiting, write the frame, then take the first reply that answers
// it within the deadline, which starts when the write is confirmed.
CoTask exchange(py::object self, long long code, py::object stat, Bytes frame, std::optional<IsduIds> isdu) {
    using Step = ExchangeSteps::Step;
    const ExchangeNames& k = exchange_names();
    py::object lock = getattr(self, k.lock);
    // One exchange at a time per master: the reply queue and the wake-up event are shared, so a
    // second exchange running alongside would drain or take the first one's reply. An asyncio lock
    // is not re-entrant, so nothing awaited while it is held may start another exchange on the
    // same master; it would wait for itself.
    co_await await_py(call_method(lock, k.acquire));
    py::object result;
    // A failure in the steps below is kept here and rethrown only after the lock has been
    // released. Without this detour a timeout or a lost client would leave the lock taken, and the
    // next exchange would wait forever.
    std::exception_ptr failed;
    try {
        py::object event = getattr(self, k.event);
        ExchangePlan plan;
        // The frame is written once and not repeated. The time allowed is read from the base
        // driver's `_bleTimeout` for each exchange, so a changed option takes effect from the next
        // one; a Python int is accepted as well as a float.
        plan.attempts = 1;
        {
            Ref base = get_attr(self, k.base);
            Ref seconds = Ref::steal(PyNumber_Float(get_attr(base, k.timeout).get()));
            plan.attempt_seconds = PyFloat_AS_DOUBLE(seconds.get());
        }
        ReplyQueue io{self, reply_queue(self)};
        // The link keeps a reference to `io`, so `io` must be declared first and outlive it.
        // `isdu` is copied in; when it holds no value, `judge` matches replies by the command code
        // alone.
        NotifyLink<ReplyQueue> link{io, code, isdu};
        ExchangeSteps steps(plan);
        std::optional<Ref> reply;
        double t0 = wall_seconds(), t1 = t0;
        // `steps` decides what comes next and this loop does the work, reporting back with
        // `drained`, `sent` or `received`. A plain exchange runs Drain, Send, Receive, Done; a
        // reply that answers something else is reported as Dropped, and the step object then says
        // whether to listen again.
        while (steps.step() != Step::Done) {
            switch (steps.step()) {
                case Step::Drain:
                    link.drain(steps.overall());
                    steps.drained();
                    break;
                case Step::Send: {
                    // Fetched only now, after the wait for the lock, so a client lost during that
                    // wait gives MasterNotConnectedException. There is no await between the drain
                    // and this write, hence no other task of the loop can queue a reply in
                    // between.
                    py::object client = client_of(self);
                    t0 = wall_seconds();
                    co_await await_py(write_request(client, frame));
                    t1 = wall_seconds();
                    steps.sent();
                    break;
                }
                case Step::Receive: {
                    // The queue is looked at before any waiting, because the reply may have
                    // arrived while the write was still waiting for its confirmation. Waiting
                    // first would then lose time or end in a timeout with the answer already at
                    // hand.
                    std::optional<Ref> note = io.next();
                    if (!note) {
                        // The event may still be set from an earlier notification, and `wait`
                        // would return at once. Clearing it here loses nothing: the queue was just
                        // found empty and there is no await in between, so a frame that comes
                        // later sets the event again.
                        call_method(event, k.clear);
                        bool woken = true;
                        try {
                            Ref waiting = Ref::from(call_method(event, k.wait));
                            // Each wait gets only what is left of the one deadline, so unrelated
                            // replies cannot stretch it. With 2.0 s allowed and a stray reply
                            // after 0.5 s, the next wait gets about 1.5 s.
                            Ref left = float_ref(steps.reply_by().left());
                            Ref wait = call(py::handle(wait_for_fn()), waiting, left);
                            co_await await_py(std::move(wait).object());
                        } catch (py::error_already_set& e) {
                            // Only the timeout turns into "no reply". Other errors, cancellation
                            // among them, go to the outer handler, which keeps them until the lock
                            // is free.
                            if (!e.matches(PyExc_TimeoutError)) throw;
                            woken = false;
                        }
                        if (woken) note = io.next();
                    }
                    if (!note) {
                        steps.received(std::nullopt);
                        break;
                    }
                    const Verdict v = link.judge(*note);
                    // A dropped note leaves `reply` empty. That is how the code after the loop
                    // tells an answered exchange from one that ran out of time.
                    if (v == Verdict::Reply) reply = link.reply(*note);
                    steps.received(v);
                    break;
                }
                case Step::Done:
                    break;
            }
        }
        // Running out of time marks the connection as faulty and raises Python's TimeoutError.
        // When this happens while a master is being opened, `get_master_body` reports it as
        // CouldNotOpenMasterException.
        if (!reply) {
            setattr(self, k.conn_err, py::handle(Py_True));
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
        setattr(self, k.conn_err, py::handle(Py_False));
        const double now = wall_seconds();
        // Two spans end at the reply: `receiveDuration` starts at the confirmed write,
        // `sendReceiveDuration` just before the write. With the write begun at 10.00 s, confirmed
        // at 10.03 s and answered at 10.08 s they are about 0.05 s and 0.08 s. Time spent waiting
        // for the lock is in neither.
        add_sample(stat, "receiveDuration", now - t1);
        add_sample(stat, "sendReceiveDuration", wall_seconds() - t0);
        result = std::move(*reply).object();
    } catch (...) {
        failed = std::current_exception();
    }
    call_method(lock, k.release);
    if (failed) std::rethrow_exception(failed);
    co_return result;
}

Bytes frame_of(py::handle cmd, py::handle value) {
    // Both arguments are converted before the codec runs, so a value of the wrong type is reported
    // under its own argument name and not as a codec failure.
    const long long code = int_arg(cmd, "cmd");
    const Bytes payload = bytes_of(value, "value");
    return run_codec([&] { return gen_cmd(code, payload); });
}

// _writeCmdEx(self, cmd, stat, value=b"")
py::object write_cmd_ex(Args& a) {
    // The frame is built before the coroutine is made, so a bad command or value fails in the call
    // itself, without touching the lock or the radio. No ISDU ids are passed on, so the reply is
    // matched by its command code.
    const long long code = int_arg(a[1], "cmd");
    Bytes frame = frame_of(a[1], a[3]);
    return make_coroutine(exchange(obj(a[0]), code, obj(a[2]), std::move(frame), std::nullopt));
}

CoTask write_cmd_body(py::object self, py::object cmd, py::object stat, py::object value) {
    const long long code = int_arg(cmd, "cmd");
    // Goes through the Python attribute and not straight to `exchange`, so a subclass that
    // overrides `_writeCmdEx` is honoured. That method gives the raw reply frame;
    // `process_cmd_ret` then checks it against the command and yields what this method returns.
    py::object reply = co_await await_py(self.attr("_writeCmdEx")(cmd, stat, value));
    const Bytes r = bytes_of(reply, "reply");
    co_return bytes_obj(run_codec([&] { return process_cmd_ret(r, code); }));
}

// _writeCmd(self, cmd, stat, value=b"")
py::object write_cmd(Args& a) { return make_coroutine(write_cmd_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]))); }

CoTask read_cmd_str_body(py::object self, py::object cmd, py::object stat) {
    // Sent without a value, so the command goes out with the empty default payload. The decoding
    // is strict: bytes that are not valid UTF-8 raise UnicodeDecodeError, while an empty payload
    // gives an empty string.
    py::object payload = co_await await_py(self.attr("_writeCmd")(cmd, stat));
    co_return payload.attr("decode")("utf-8");
}

// _readCmdStr(self, cmd, stat)
py::object read_cmd_str(Args& a) { return make_coroutine(read_cmd_str_body(obj(a[0]), obj(a[1]), obj(a[2]))); }

// _rwHandler(self, characteristic, data)
py::object rw_handler(Args& a) {
    // Sorts what arrives on the command characteristic. Events are processed on the spot and never
    // queued, so they cannot be taken for a reply; every other non-empty frame is queued for the
    // running exchange, which is then woken.
    py::handle self = a[0];
    const Bytes data = bytes_of(a[2], "data");
    if (data.empty()) {
        log_debug("nubix-BLE " + address_of(self) + ": empty notification dropped");
        return py::none();
    }
    Ref frame = bytes_ref(data);
    if (is_event_frame(data)) {
        // A cut-off event is logged and dropped without an exception, because the parser needs the
        // whole frame. It is not passed on as a reply either.
        if (!event_whole(data)) {
            log_debug("nubix-BLE " + address_of(self) + ": short event dropped: " + hex_dotted(data));
            return py::none();
        }
        Ref address = get_attr(self, attr_name("address"));
        Ref core = Ref::from(vcls("NubixMasterDriver"));
        // The parser comes from the `NubixMasterDriver` class, the state hook from this instance,
        // so overriding the hook in a subclass has an effect here while overriding the parser has
        // none.
        Ref parser = get_attr(core, attr_name("_parseNubixRawEvent"));
        Ref hook = get_attr(self, attr_name("_processMasterEventsState"));
        Ref zero = int_ref(0);
        call_method(self, attr_name("_processEvent"), zero, frame, address, parser, hook, py::handle(Py_False));
        return py::none();
    }
    set_attr(self, attr_name("_ret"), frame);
    {
        Ref queue = get_attr(self, attr_name("_replies"));
        if (PyList_CheckExact(queue.get())) {
            // Room is made before the append, so the list never grows past the limit: with 64
            // frames waiting, the oldest goes and the new one becomes the 64th. Frames pile up
            // only while no exchange is reading, and the next exchange drains them. Anything but a
            // plain list is left alone here; `reply_queue` raises for it.
            if (PyList_GET_SIZE(queue.get()) >= kMaxWaiting && PyList_SetSlice(queue.get(), 0, 1, nullptr) < 0)
                throw py::error_already_set();
            if (PyList_Append(queue.get(), frame.get()) < 0) throw py::error_already_set();
        }
    }
    // Set after the frame has been queued, so an exchange that wakes up finds it in the list.
    Ref event = get_attr(self, attr_name("_write_received"));
    call_method(event, attr_name("set"));
    return py::none();
}

// _pdHandler(self, characteristic, data): thinned to the sample time; dropped before a stream started.
py::object pd_handler(Args& a) {
    py::handle self = a[0];
    const Bytes data = bytes_of(a[2], "data");
    // No buffer means that no stream has been set up, and the notification is ignored without an
    // error.
    Ref buffer = Ref::from(tv::call_method(self, attr_name("getStreamBuffer"), {}));
    if (buffer.is_none()) return py::none();
    Ref discard = get_attr(self, attr_name("_streamDiscard"));
    // Counts the notifications still to be skipped. Each skipped one lowers it by one; at 0 the
    // next notification is stored and the count is set anew below.
    const long long left = int_of(discard, "_streamDiscard");
    if (left > 0) {
        set_attr(self, attr_name("_streamDiscard"), int_ref(left - 1));
        return py::none();
    }
    Ref sample = bytes_ref(data);
    call_method(buffer, attr_name("put"), sample);
    Ref ms = get_attr(self, attr_name("_pdSampleTimeMs"));
    Ref quarter = int_ref(250);
    // Keeps one notification out of every `_pdSampleTimeMs // 250`. For 1000 ms the quotient is 4,
    // so 3 are skipped after each stored one; for 100 ms it is 0, and `max` turns the resulting -1
    // into 0, so each notification is stored. The sample time is read anew after each stored
    // sample, so a change applies from the next count on.
    Ref steps = Ref::steal(PyNumber_FloorDivide(ms.get(), quarter.get()));
    const long long skip = std::max(0LL, int_of(steps, "_pdSampleTimeMs") - 1);
    set_attr(self, attr_name("_streamDiscard"), int_ref(skip));
    return py::none();
}

// _hasData(self)
py::object has_data(Args& a) {
    // Gives a pair of length and sample. No buffer, an empty buffer and a buffer emptied by
    // someone else in the meantime all give (0, b""), so the caller needs no exception handling
    // for "nothing there".
    Ref buffer = Ref::from(tv::call_method(a[0], attr_name("getStreamBuffer"), {}));
    Ref empty = bytes_ref({});
    Ref zero = int_ref(0);
    if (buffer.is_none()) return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    Ref is_empty = Ref::from(tv::call_method(buffer, attr_name("empty"), {}));
    if (is_true(is_empty)) return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    // The check above does not reserve the sample: another reader may take it before this call.
    // `queue.Empty` is therefore treated like an empty buffer, while other errors are passed on.
    PyObject* got = PyObject_CallMethodNoArgs(buffer.get(), attr_name("get_nowait"));
    if (!got) {
        Ref queue = Ref::steal(PyImport_ImportModule("queue"));
        Ref empty_error = get_attr(queue, attr_name("Empty"));
        if (!PyErr_ExceptionMatches(empty_error.get())) throw py::error_already_set();
        PyErr_Clear();
        return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    }
    Ref sample = Ref::steal(got);
    const Py_ssize_t n = PyObject_Length(sample.get());
    if (n < 0) throw py::error_already_set();
    Ref len = int_ref(n);
    return Ref::steal(PyTuple_Pack(2, len.get(), sample.get())).object();
}

// ---------------------------------------------------------------- ISDU and page 1

py::object stat_or_own(py::handle self, py::handle port, py::handle stat) {
    // Uses the caller's statistics object if there is one, otherwise the one the master keeps for
    // this port. A falsy object counts as missing, just like None.
    static PyObject* const get_stat = interned("_getStat");
    if (!none(stat) && is_true(stat)) return obj(stat);
    return call_method(self, get_stat, {port});
}

CoTask read_body(py::object self, py::object port, py::object index, py::object sub, py::object stat,
                 py::object iodd) {
    // The port only selects the statistics; neither the page command nor the ISDU payload built
    // below carries it.
    stat = stat_or_own(self, port, stat);
    const long long idx = int_arg(index, "index");
    const long long subIdx = int_arg(sub, "subIdx");
    // Index 0 stands for page 1 and is read with plain commands, not with an ISDU. `Page1Reader`
    // names an address, one command fetches the data for it, and `add` takes the data in until the
    // reader is done.
    if (idx == 0) {
        Page1Reader page(subIdx);
        const double t0 = wall_seconds();
        while (!page.done()) {
            const uint8_t at = run_codec([&] { return page.next_address(); });
            const Bytes payload = {at};
            // None is passed as `stat` so that the single commands record nothing; their total is
            // added once after the loop. Each command is an exchange of its own, so the lock is
            // free between two addresses and another request may run in between.
            py::object got = co_await await_py(self.attr("_writeCmd")(1, py::none(), bytes_obj(payload)));
            const Bytes data = bytes_of(got, "reply");
            run_codec([&] { page.add(data); });
        }
        add_sample(stat, "sendReceiveDuration", wall_seconds() - t0);
        co_return bytes_obj(page.result());
    }
    // Calls `exchange` directly and not `_writeCmd`, because the index and subindex have to reach
    // `judge`. Matching by the command code alone would accept a late reply to a read of another
    // index.
    const Bytes payload = run_codec([&] { return isdu_read_payload(idx, subIdx); });
    Bytes frame = run_codec([&] { return gen_cmd(cmd::ISDU, payload); });
    py::object reply = co_await await_py(
        make_coroutine(exchange(self, cmd::ISDU, stat, std::move(frame), IsduIds{idx, subIdx})));
    const Bytes r = bytes_of(reply, "reply");
    co_return bytes_obj(isdu_data(r, idx, subIdx, iodd));
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object read(Args& a) {
    return make_coroutine(read_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]), obj(a[4]), obj(a[5])));
}

CoTask write_body(py::object self, py::object port, py::object index, py::object sub, py::object data,
                  py::object stat, py::object iodd) {
    stat = stat_or_own(self, port, stat);
    const long long idx = int_arg(index, "index");
    const long long subIdx = int_arg(sub, "subIdx");
    const Bytes value = bytes_of(data, "data");
    // Payload and frame are built before the exchange starts, so data the codec refuses is
    // reported without anything being sent.
    const Bytes payload = run_codec([&] { return isdu_write_payload(idx, subIdx, value); });
    Bytes frame = run_codec([&] { return gen_cmd(cmd::ISDU, payload); });
    py::object reply = co_await await_py(
        make_coroutine(exchange(self, cmd::ISDU, stat, std::move(frame), IsduIds{idx, subIdx})));
    const Bytes r = bytes_of(reply, "reply");
    // The result says whether the reply carried data: 1 if it did, 0 if it was empty. A reply that
    // `isdu_data` rejects raises and does not give 0.
    co_return py::int_(isdu_data(r, idx, subIdx, iodd).empty() ? 0 : 1);
}

// write(self, port, index, subIdx, data, stat, iodd=None)
py::object write(Args& a) {
    return make_coroutine(write_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]), obj(a[4]), obj(a[5]), obj(a[6])));
}

CoTask read_page1_body(py::object self, py::object port, py::object iodd, bool none_if_error, py::object no_lock) {
    py::object page;
    std::string failure;
    bool failed = false;
    try {
        py::object stat = self.attr("_getStat")(port);
        page = co_await await_py(self.attr("read")(port, 0, 0, stat, iodd, no_lock));
    } catch (py::error_already_set& e) {
        // Cancellation derives from BaseException and not from Exception, so it passes through
        // here. Otherwise a cancelled task would look like a missing device, or with
        // `none_if_error` like a successful empty read.
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
        failure = text(e.value());
    } catch (const Error& e) {
        // Errors raised by the native code itself arrive as `Error`, not as a Python exception,
        // and need their own handler to be treated alike.
        failed = true;
        failure = e.what();
    }
    if (failed) {
        if (!none_if_error) throw Error("DriverException", "Device not found: " + failure);
        // Four values, to match the four that callers such as `dev_connect_body` unpack from a
        // parsed page.
        co_return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    }
    co_return fwc("Kavrel").attr("parseDirectParameterPage")(page);
}

// readPage1(self, port, iodd=None, noneIfException=False, noLock=False)
py::object read_page1(Args& a) {
    return make_coroutine(read_page1_body(obj(a[0]), obj(a[1]), obj(a[2]), is_true(a[3]), obj(a[4])));
}

// ---------------------------------------------------------------- process data, information, streaming

CoTask read_pd_body(py::object self, py::object stat) {
    py::object client = client_of(self);
    const double t0 = wall_seconds();
    // Reads the characteristic directly. No command frame and no reply queue are involved, so it
    // needs no exchange lock and can run while a command is waiting for its answer.
    py::object value = co_await await_py(client.attr("read_gatt_char")(pd_uuid()));
    add_sample(stat, "sendReceiveDuration", wall_seconds() - t0);
    co_return value;
}

// readProcessData(self, ports, stat, noLock=False)
py::object read_pd(Args& a) { return make_coroutine(read_pd_body(obj(a[0]), obj(a[2]))); }

CoTask write_pd_body(py::object self, py::object pd, py::object stat) {
    const Bytes data = bytes_of(pd, "pdOut");
    const Bytes payload = run_codec([&] { return pd_out_payload(data); });
    // Only the codec's verdict matters here and the frame is discarded: an output the codec
    // refuses fails at this point, and `_writeCmd` builds the frame again when it sends.
    run_codec([&] { return gen_cmd(cmd::PD_OUT, payload); });
    py::object got = co_await await_py(self.attr("_writeCmd")(cmd::PD_OUT, stat, bytes_obj(payload)));
    // 1 when the reply carried a payload, 0 when it was empty. A missing reply raises TimeoutError
    // in the exchange and never shows up as 0.
    co_return py::int_(truthy(got) ? 1 : 0);
}

// writeProcessData(self, ports, pdOut, stat)
py::object write_pd(Args& a) { return make_coroutine(write_pd_body(obj(a[0]), obj(a[2]), obj(a[3]))); }

CoTask transfer_pd_body(py::object self, py::object ports, py::object pd, py::object stat) {
    // Read first, then write, so the returned input was taken before the new output went out. If
    // the read fails nothing is written; if the write fails the caller gets the error and not the
    // value read.
    py::object value = co_await await_py(self.attr("readProcessData")(ports, stat));
    co_await await_py(self.attr("writeProcessData")(ports, pd, stat));
    co_return value;
}

// transferProcessData(self, ports, pdOut, stat)
py::object transfer_pd(Args& a) {
    return make_coroutine(transfer_pd_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3])));
}

CoTask pd_valid_body(py::object self, py::object port, bool valid) {
    py::object stat = self.attr("_getStat")(port);
    const Bytes payload = {static_cast<uint8_t>(valid ? 0x98 : 0x99)};
    // Sent as a normal command exchange with a one-byte payload. The answer is reduced to 1 or 0
    // in the same way as in `write_pd_body`.
    py::object got = co_await await_py(self.attr("_writeCmd")(cmd::PD_VALID, stat, bytes_obj(payload)));
    co_return py::int_(truthy(got) ? 1 : 0);
}

// setWriteProcessDataValid(self, port, pdValid)
py::object pd_valid(Args& a) { return make_coroutine(pd_valid_body(obj(a[0]), obj(a[1]), is_true(a[2]))); }

CoTask master_info_body(py::object self) {
    py::object stat = self.attr("_getStat")(-1);
    py::object client = client_of(self);
    py::object tag;
    py::object table = client.attr("services").attr("characteristics");
    py::object handle = py::int_(21);
    // The tag is read from the characteristic with this handle if the master has one; otherwise
    // the client's name takes its place. The table is keyed by the integer handle, so a UUID would
    // not be found in it.
    if (contains(table, handle)) {
        py::object value = co_await await_py(client.attr("read_gatt_char")(table[handle]));
        const Bytes raw = bytes_of(value, "application tag");
        tag = bytes_obj(raw).attr("decode")("utf-8");
    } else {
        tag = py::str(client.attr("name"));
    }
    // The commands go out one after another, each as a complete exchange with its own timeout. If
    // one fails, the error leaves before `_masterInfo` is assigned, so the information from an
    // earlier call stays in place.
    py::object serial = co_await await_py(self.attr("_writeCmd")(cmd::SERIAL, stat));
    const Bytes serial_bytes = bytes_of(serial, "serial number");
    const std::string serial_text = family::hex(serial_bytes, "", true);
    py::object product = co_await await_py(self.attr("_readCmdStr")(cmd::PRODUCT, stat));
    py::object vendor = co_await await_py(self.attr("_readCmdStr")(cmd::VENDOR, stat));
    py::object stack = co_await await_py(self.attr("_readCmdStr")(cmd::STACK, stat));
    py::object firmware = co_await await_py(self.attr("_readCmdStr")(cmd::FIRMWARE, stat));
    // Entries with no value for this kind of master are set to None and not left out, so code that
    // looks a key up finds it. `connect_body` takes a None or empty result as "no master here".
    py::dict info;
    info["Address"] = self.attr("address");
    info["MAC Address"] = py::none();
    info["Vendor ID"] = py::none();
    info["Device ID"] = py::none();
    info["Serial Number"] = py::str(serial_text);
    info["Vendor Name"] = vendor;
    info["Product Name"] = product;
    info["Product Code"] = py::none();
    info["Firmware Version"] = firmware;
    info["Stack Version"] = stack;
    info["Hardware-Revision"] = py::none();
    info["Application Tag"] = tag;
    setattr(self, attr_name("_masterInfo"), info);
    co_return getattr(self, attr_name("_masterInfo"));
}

// getMasterInfo(self)
py::object master_info(Args& a) { return make_coroutine(master_info_body(obj(a[0]))); }

CoTask stream_start_body(py::object self, py::object sample_ms, py::object timed_sampling) {
    py::tuple spec = py::tuple(self.attr("getStreamingSpec")());
    py::tuple setup = py::tuple(self.attr("_checkStreamSetup")(sample_ms, spec[1], spec[0], spec[2], spec[3],
                                                                 timed_sampling));
    py::object sample = setup[0] * setup[1];
    // A refused set-up returns -1 with the computed sample time before anything is changed, so the
    // buffer and a stream already running are left as they were.
    if (truthy(setup[2])) co_return py::make_tuple(-1, sample);
    // The state is reset before the notifications are switched on, since `_pdHandler` may run as
    // soon as they are. A skip count left from an earlier stream would swallow the first samples,
    // and an old sample time would thin them wrongly.
    self.attr("clearStreamBuffer")();
    setattr(self, attr_name("_streamDiscard"), py::int_(0));
    setattr(self, attr_name("_pdSampleTimeMs"), sample);
    py::object client = client_of(self);
    co_await await_py(client.attr("start_notify")(pd_uuid(), self.attr("_pdHandler")));
    co_return py::make_tuple(0, sample);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) { return make_coroutine(stream_start_body(obj(a[0]), obj(a[2]), obj(a[3]))); }

CoTask stream_stop_body(py::object self) {
    py::object client = client_of(self);
    // Only the notifications are stopped. The buffer is not cleared, so samples already stored can
    // still be fetched through `_hasData`.
    co_await await_py(client.attr("stop_notify")(pd_uuid()));
    co_return py::none();
}

py::object stream_stop(Args& a) { return make_coroutine(stream_stop_body(obj(a[0]))); }

// ---------------------------------------------------------------- connection

// NubixBleMasterDriver(baseDrv, address, options=None, connect=False)
py::object master_init(Args& a) {
    py::handle self = a[0];
    require_master_address(a[2]);
    py::object address = obj(a[2]);
    // The target may be a string or a device object with an `address` attribute. From here on only
    // the string is used, which is also the key under which the master is registered.
    if (!PyUnicode_Check(address.ptr())) address = address.attr("address");
    // The base classes are initialised explicitly, one by one. The fields of this driver are set
    // afterwards, so their starting values hold whatever those initialisers assign.
    call(vcls("NubixMasterDriver").attr("__init__"), {self, a[1], address, a[3], a[4], py::int_(0)});
    call(fwc("BleMasterDriver").attr("__init__"), {self, a[1], address, a[3], a[4]});
    call(fwc("UsbCommDriver").attr("__init__"), {self});
    setattr(self, attr_name("_write_received"), asyncio().attr("Event")());
    setattr(self, attr_name("_exchangeLock"), asyncio().attr("Lock")());
    setattr(self, attr_name("_ret"), py::none());
    setattr(self, attr_name("_replies"), py::list());
    setattr(self, attr_name("_streamDiscard"), py::int_(0));
    getattr(self, attr_name("eventCounters"))[py::int_(0)] = py::int_(0);
    return py::none();
}

py::object connect_timeout(py::handle self) {
    // The larger of the two values: 3 against a minimum of 10 gives 10, 20 against it gives 20.
    // `disconnect_body` also uses it to limit how long it waits for a running reconnect.
    py::object discover = getattr(self, attr_name("baseDrv")).attr("_discoverTimeout");
    py::object minimum = fwc("BleMasterDriver").attr("_minConnectTimeout");
    return compare(discover, minimum, Py_GT) ? discover : minimum;
}

// Disconnects a client that must not stay open, keeping the error that brought us here.
CoTask drop_client(py::object self, py::object client) {
    // Cleared before the await. The disconnect can trigger `_devDisconnectedCb`, which then finds
    // that its client is no longer the current one and starts no reconnect.
    setattr(self, attr_name("_client"), py::none());
    try {
        co_await await_py(client.attr("disconnect")());
    } catch (py::error_already_set& e) {
        // An ordinary failure to disconnect is only logged, so the caller can still raise the
        // error that made it drop the client. Cancellation is passed on.
        if (!e.matches(PyExc_Exception)) throw;
        log_warning("Failed to disconnect BLE client: " + text(e.value()));
    }
    co_return py::none();
}

CoTask connect_body(py::object self, bool check) {
    if (truthy(self.attr("connected")()))
        throw Error("DriverException", "Master " + text(self.attr("address")) + " already connected.");
    const double t0 = wall_seconds();
    py::object address = self.attr("address");
    py::object client = py::module_::import("bleak").attr("BleakClient")(
        address, py::arg("disconnected_callback") = self.attr("_devDisconnectedCb"),
        py::arg("timeout") = connect_timeout(self));
    // `_client` is not yet set at this point, so a failed connection attempt leaves the driver
    // without a client and nothing has to be undone.
    co_await await_py(client.attr("connect")());
    bool found;
    try {
        py::object services = client.attr("services");
        // Both the command and the process-data characteristic must be there. A device that lacks
        // either of them is treated as not being a master of this kind.
        found = truthy(services.attr("get_characteristic")(rw_uuid())) &&
                truthy(services.attr("get_characteristic")(pd_uuid()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Closed without waiting: the look-up's error is what the caller must see.
        asyncio().attr("ensure_future")(client.attr("disconnect")());
        throw;
    }
    bool has_info = false;
    if (found) {
        // Has to come before the two calls below: `getMasterInfo` finds its connection through
        // `client_of`, which raises as long as `_client` is None.
        setattr(self, attr_name("_client"), client);
        Ref failed;
        try {
            // Subscribes to the notifications first, because the replies to the commands in
            // `getMasterInfo` arrive through `_rwHandler`. In the reverse order each of those
            // commands would time out.
            co_await await_py(self.attr("_initAfterConnect")(client));
            py::object info = co_await await_py(self.attr("getMasterInfo")());
            has_info = !info.is_none() && truthy(info);
        } TV_PASS_THREAD_EXIT catch (...) {
            // Only stored here, because C++ does not allow `co_await` inside a catch handler. The
            // client is dropped after the handler, and then the error is raised again.
            failed = family::caught_exception();
        }
        if (failed) {
            co_await await_py(make_coroutine(drop_client(self, client)));
            family::raise_caught(std::move(failed));
        }
    }
    // Reached when a characteristic is missing, or when the master answered but gave no
    // information. In both cases the link is closed before the error is raised, so the device is
    // free for others.
    if (!found || !has_info) {
        co_await await_py(client.attr("disconnect")());
        setattr(self, attr_name("_client"), py::none());
        throw Error("DriverException", text(self.attr("driverName")()) + " master not found at " + text(address));
    }
    Ref failed;
    // The master has answered, but a failure in these last steps still counts as a failed connect.
    // The client is dropped then as well, so no open link stays behind.
    try {
        family::finish_master_connect(self, address, check, t0, {}, false);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    if (failed) {
        co_await await_py(make_coroutine(drop_client(self, client)));
        family::raise_caught(std::move(failed));
    }
    co_return py::none();
}

// connect(self, options=None, check=False, activatePorts=True)
py::object connect(Args& a) { return make_coroutine(connect_body(obj(a[0]), is_true(a[2]))); }

CoTask disconnect_body(py::object self, py::object options, py::object force, py::object remove, py::object check) {
    const bool connected = truthy(self.attr("connected")());
    // Disconnecting twice is an error, except with `remove`: a master that is already disconnected
    // may still be taken out through this path.
    if (!connected && !truthy(remove))
        throw Error("DriverException", "Master " + text(self.attr("address")) + " already disconnected.");
    // This first call always passes false for removal. The caller's `remove` goes only with the
    // second call, once the notifications are stopped and `_connected` is false.
    self.attr("_disconnectMaster")(options, force, py::bool_(false), py::bool_(true));
    py::object client = getattr(self, attr_name("_client"));
    // Stopping the notifications needs the live client, so this comes before the client is dropped
    // at the end.
    if (!client.is_none()) co_await await_py(self.attr("_cleanupBeforeDisonnect")(client));
    self.attr("_disconnectDefault")(py::none(), options, check);
    // Set before the link is closed: `_devDisconnectedCb` ignores a master that is not connected,
    // so a deliberate disconnect does not start a reconnect.
    setattr(self, attr_name("_connected"), py::bool_(false));
    self.attr("_disconnectMaster")(options, force, remove);
    if (truthy(getattr(self, attr_name("_reconnectRunning")))) {
        Ref logger = registry_logger();
        if (logger) {
            Ref fmt = text_ref("%s: Disconnecting: waiting for reconnect to stop...");
            Ref address = get_attr(self, attr_name("address"));
            call_method(logger, attr_name("info"), fmt, address);
        }
        // The number of one-second waits, with the fraction cut off: 10.7 gives 10. The loop ends
        // early when the reconnect has stopped; once the waits are used up, the disconnect goes on
        // regardless.
        const long waits = py::int_(py::module_::import("builtins").attr("int")(connect_timeout(self))).cast<long>();
        for (long i = 0; i < waits && truthy(getattr(self, attr_name("_reconnectRunning"))); ++i)
            co_await await_py(asyncio().attr("sleep")(1.0));
    }
    // Read again because the awaits above let other tasks run: a reconnect may have set a new
    // client, or a lost link may have cleared it.
    client = getattr(self, attr_name("_client"));
    if (!client.is_none()) co_await await_py(make_coroutine(drop_client(self, client)));
    co_return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object disconnect(Args& a) {
    return make_coroutine(disconnect_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]), obj(a[4])));
}

CoTask create_body(py::object cls, py::object base, py::object address, py::object options, bool connect) {
    py::object master = cls(base, address, options);
    Ref failed;
    try {
        // The master is connected even when the caller wants it closed, since this is what proves
        // that it is there and fills `_masterInfo`. `check` tells the connect that it is only such
        // a test.
        co_await await_py(master.attr("connect")(options, py::arg("check") = !connect));
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = family::caught_exception();
    }
    // Without `connect` the link is closed again, but only if the connect got as far as setting
    // `_connected`. With `connect` true the open master is handed over as it is.
    if (!connect && truthy(getattr(master, attr_name("_connected")))) {
        // After a failed connect, a failing clean-up does not replace the failure.
        try {
            co_await await_py(master.attr("disconnect")(options, py::arg("check") = true));
        } catch (py::error_already_set& e) {
            if (!failed || !e.matches(PyExc_Exception)) throw;
        } catch (Error&) {
            if (!failed) throw;
        }
    }
    // A failed connect leaves here, before the registration, so only masters that were reached are
    // entered in the registry.
    if (failed) family::raise_caught(std::move(failed));
    family::driver_registry().object().attr("addMasterDriver")(master.attr("address"), master);
    co_return master;
}

// create(cls, baseDrv, address, options=None, connect=False)
py::object create(Args& a) {
    return make_coroutine(create_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3]), is_true(a[4])));
}

// _devDisconnectedCb(self, client): on the loop thread; a report from another thread is handed to it.
py::object disconnected_cb(Args& a) {
    py::handle self = a[0];
    py::object base_cls = fwc("IoddBaseDriver");
    py::object loop = base_cls.attr("_loop");
    py::object thread = base_cls.attr("_thread");
    // On a foreign thread the method schedules itself on the loop and returns. The second run is
    // on the loop's own thread, takes the path below, and can read and change the driver's state
    // without racing the coroutines.
    if (!loop.is_none() && !thread.is(py::module_::import("threading").attr("current_thread")())) {
        loop.attr("call_soon_threadsafe")(self.attr("_devDisconnectedCb"), a[1]);
        return py::none();
    }
    // Nothing to do while a reconnect is already at work, or when the master is not marked
    // connected, as after a deliberate disconnect.
    if (truthy(getattr(self, attr_name("_reconnectRunning"))) || !truthy(getattr(self, attr_name("_connected"))))
        return py::none();
    // One report per lost client: a second one, or one of a client already replaced, starts nothing.
    if (!getattr(self, attr_name("_client")).is(a[1])) return py::none();
    // From now on commands fail at once with MasterNotConnectedException and do not write to a
    // dead link. `_hasConnErr` stays true until an exchange succeeds again.
    setattr(self, attr_name("_client"), py::none());
    setattr(self, attr_name("_hasConnErr"), py::bool_(true));
    {
        Ref logger = registry_logger();
        if (logger) {
            Ref fmt = text_ref("%s: Connection lost: master out of range or no power. Try reconnecting...");
            Ref address = get_attr(self, attr_name("address"));
            call_method(logger, attr_name("warning"), fmt, address);
        }
    }
    if (!truthy(getattr(self, attr_name("_reconnectRunning"))) && !loop.is_none()) {
        // The coroutine object is created only once a loop is known to exist, so none is left
        // without ever being awaited. It is merely scheduled: waiting for the result here would
        // block the loop that has to run it.
        py::object coro = self.attr("reconnect")(py::arg("retries") = -1);
        asyncio().attr("run_coroutine_threadsafe")(coro, loop);
    }
    return py::none();
}

CoTask notify_body(py::object self, py::object client, bool on) {
    if (on) {
        co_await await_py(client.attr("start_notify")(rw_uuid(), self.attr("_rwHandler")));
        // A new client starts with no subscriptions. If a stream is still marked active, as after
        // a reconnect, its notifications are switched on again here, so the caller need not
        // restart it.
        if (truthy(self.attr("isStreamingActive")()))
            co_await await_py(client.attr("start_notify")(pd_uuid(), self.attr("_pdHandler")));
    } else {
        co_await await_py(client.attr("stop_notify")(rw_uuid()));
        // The counterpart of the branch above: process data is unsubscribed only while a stream is
        // active, because otherwise this client was not subscribed to it.
        if (truthy(self.attr("isStreamingActive")())) co_await await_py(client.attr("stop_notify")(pd_uuid()));
    }
    co_return py::none();
}

// ---------------------------------------------------------------- base driver

// NubixBleBaseDriver(driverPaths=None, options=None, portNumbering=0)
py::object base_init(Args& a) {
    py::handle self = a[0];
    // Given a value before anything that can fail, and set to true only after the check for
    // another active driver has passed. An instance whose construction is refused is thus never
    // marked active.
    setattr(self, attr_name("_active"), py::bool_(false));
    call(fwc("BleBaseDriver").attr("__init__"), {self, a[1], a[2], a[3]});
    py::object cls = obj(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    // Made before this instance is registered further down, so the check cannot come across the
    // new driver itself.
    if (truthy(family::driver_registry().object().attr("checkBaseDriverActive")(vcls("NubixBleBaseDriver")))) {
        // Gives its use of the shared loop back at once, so the loop stops with its last real user.
        call(fwc("BleBaseDriver").attr("close"), {self});
        throw Error("DriverException", "nubix-BLE already active.");
    }
    setattr(self, attr_name("_version"), py::str("1.9.2"));
    setattr(self, attr_name("_build"), py::str("0001"));
    setattr(self, attr_name("_datum"), py::str("2026/02/01"));
    setattr(self, attr_name("_active"), py::bool_(true));
    self.attr("refreshOptions")(a[2]);
    family::driver_registry().object().attr("addBaseDriver")(self);
    return py::none();
}

CoTask get_master_body(py::object self, py::object target, py::object options, py::object connect) {
    py::object reduced = self.attr("getOptions")(options);
    // The exception class is looked up at run time. If bleak or this name in it is missing, the
    // value stays None and only TimeoutError is translated below.
    py::object not_found = py::none();
    try {
        not_found = py::module_::import("bleak.exc").attr("BleakDeviceNotFoundError");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    py::object master;
    std::string failure;
    bool could_not_open = false;
    try {
        master = co_await await_py(vcls("NubixBleMasterDriver").attr("create")(self, target, reduced, connect));
    } catch (py::error_already_set& e) {
        // Two failures mean that the master could not be reached: a timeout and, where bleak has
        // it, "device not found". The rest, such as a DriverException from the connect, reaches
        // the caller unchanged.
        if (!e.matches(PyExc_TimeoutError) && (not_found.is_none() || !e.matches(not_found))) throw;
        could_not_open = true;
        failure = text(e.value());
    }
    if (could_not_open) throw Error("CouldNotOpenMasterException", failure);
    co_return master;
}

// getMaster(self, target, options=None, connect=False)
py::object get_master(Args& a) {
    return make_coroutine(get_master_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3])));
}

CoTask inner_info_body(py::object self, py::object address, py::object options) {
    py::object reg = family::driver_registry().object();
    py::object info, master;
    // Three cases. A registered, connected master is asked directly; a registered but closed one
    // is opened, read and closed again; an unknown one is created through `getMaster`, which
    // registers it. The caller gets the master object along with the information.
    if (truthy(reg.attr("checkMasterDriver")(address))) {
        master = reg.attr("getMasterDriver")(address);
        // Compared by identity: a master that belongs to another base driver must not be opened or
        // closed from here.
        if (!py::object(master.attr("baseDrv")).is(self)) throw Error("CouldNotOpenMasterException", "Occupied by another driver");
        if (truthy(master.attr("connected")())) {
            info = co_await await_py(master.attr("getMasterInfo")());
        } else {
            co_await await_py(master.attr("connect")(options, py::arg("check") = true));
            // `connect` has already run `getMasterInfo`, which stored its result here, so no
            // second round of commands is needed.
            info = master.attr("_masterInfo");
            co_await await_py(master.attr("disconnect")());
        }
    } else {
        master = co_await await_py(self.attr("getMaster")(address, options));
        self.attr("_registerMasterIp")(address);
        info = master.attr("_masterInfo");
    }
    co_return py::make_tuple(info, master);
}

// _getMasterInfo(self, address, options=None, noLock=False)
py::object inner_info(Args& a) { return make_coroutine(inner_info_body(obj(a[0]), obj(a[1]), obj(a[2]))); }

CoTask outer_info_body(py::object self, py::object address, py::object stat, py::object no_lock) {
    py::object pair = co_await await_py(self.attr("_getMasterInfo")(address, stat, no_lock));
    co_return py::tuple(pair)[0];
}

// getMasterInfo(self, address, stat, noLock=False)
py::object outer_info(Args& a) {
    return make_coroutine(outer_info_body(obj(a[0]), obj(a[1]), obj(a[2]), obj(a[3])));
}

// discover(self, address=None, options=None, match=None): blocks its caller until the loop has scanned.
py::object discover(Args& a) {
    // Must be called from a thread other than the loop's own. On the loop thread `result` would
    // block the very loop that has to run the scan, and neither would ever finish.
    Ref future;
    {
        Ref loop = get_attr(framework_class("IoddBaseDriver"), attr_name("_loop"));
        if (loop.is_none()) throw Error("RuntimeError", "No shared event loop is running");
        Ref coro = Ref::from(tv::call_method(a[0], attr_name("_bleDiscover"), {a[1], a[2], a[3]}));
        Ref aio = Ref::steal(PyImport_ImportModule("asyncio"));
        future = Ref::from(tv::call_method(aio, attr_name("run_coroutine_threadsafe"), {coro, loop}));
    }
    // Only the future is held while this thread waits for the loop.
    Ref result = Ref::from(tv::call_method(future, attr_name("result"), {}));
    return std::move(result).object();
}

// ---------------------------------------------------------------- device driver

CoTask dev_connect_body(py::object self, py::object iodd) {
    py::object master = self.attr("master");
    family::require_master_connected(master);
    const double t0 = wall_seconds();
    // Called without `noneIfException`, so a device that does not answer raises DriverException
    // here and the connect ends before the driver's state is touched.
    py::object page = co_await await_py(master.attr("readPage1")(self.attr("port"), self.attr("iodd")));
    py::tuple values = py::tuple(page);
    call(self.attr("_connectReadPage1"), {values[0], values[1], values[2], values[3]});
    family::finish_device_connect(self, iodd, t0);
    co_return getattr(self, attr_name("_connected"));
}

py::object dev_connect(Args& a) { return make_coroutine(dev_connect_body(obj(a[0]), obj(a[2]))); }

void require_connected(py::handle self) { family::require_device_connected(self); }

// Refuses a process-data operation without data in the needed direction (the checks of the facade).
void require_pd(py::handle self, bool in, bool out, bool always) {
    // The connection is checked first, so a closed device is reported as not connected and not as
    // lacking process data.
    if (!truthy(self.attr("connected")())) raise_named("NotConnectedException");
    // Unless `always` is set, a device whose `hasIolink()` is not above 0 skips the length checks
    // and the operation goes ahead.
    if (!always && !compare(self.attr("hasIolink")(), py::int_(0), Py_GT)) return;
    const char* message = always ? "Process data in/out is not available." : in ? "Process data in is not available."
                                                                               : "Process data out is not available.";
    py::object zero = py::int_(0);
    // Only the requested directions count. With 2 input bytes and 0 output bytes a read passes,
    // while a write or a transfer is refused.
    if ((in && !compare(self.attr("pdInByteLength"), zero, Py_GT)) ||
        (out && !compare(self.attr("pdOutByteLength"), zero, Py_GT)))
        throw Error("DriverException", message);
}

// Selects the branch of `dev_forward_body`. One coroutine serves all these operations, so a new
// one needs an entry here, a branch there and a line in `add_ble_device_ops`.
enum class DevOp { Read, Write, PdValid, PdIn, PdOut, PdTransfer, Event };

CoTask dev_forward_body(py::object self, DevOp op, py::object x, py::object y, py::object z) {
    // Each branch does its own check and then asks the master for an awaitable; the single await
    // at the end serves them all. `x`, `y` and `z` are the caller's arguments in order: index,
    // subindex and data for a write, the output data for process data.
    py::object master = self.attr("master");
    py::object port = self.attr("port");
    py::object pending;
    switch (op) {
        case DevOp::Read:
            require_connected(self);
            pending = master.attr("read")(port, x, y, self.attr("stat"), self.attr("iodd"));
            break;
        case DevOp::Write:
            require_connected(self);
            pending = master.attr("write")(port, x, y, z, self.attr("stat"), self.attr("iodd"));
            break;
        case DevOp::PdValid:
            require_connected(self);
            pending = master.attr("setWriteProcessDataValid")(port, x);
            break;
        case DevOp::PdIn:
            require_pd(self, true, false, false);
            pending = master.attr("readProcessData")(port, self.attr("stat"));
            break;
        case DevOp::PdOut:
            require_pd(self, false, true, false);
            pending = master.attr("writeProcessData")(port, x, self.attr("stat"));
            break;
        case DevOp::PdTransfer:
            require_pd(self, true, true, true);
            pending = master.attr("transferProcessData")(port, x, self.attr("stat"));
            break;
        case DevOp::Event:
            // The only branch without a check of the device's connection; the request goes
            // straight to the master.
            pending = master.attr("readEvent")(port);
            break;
    }
    py::object result = co_await await_py(pending);
    co_return result;
}

Impl dev_forward(DevOp op) {
    return [op](Args& a) -> py::object {
        // The operations take different numbers of arguments, so missing ones become None and the
        // branch in question ignores them. Owned references are made here because the coroutine
        // outlives `Args`.
        py::object x = a.size() > 1 ? obj(a[1]) : py::none();
        py::object y = a.size() > 2 ? obj(a[2]) : py::none();
        py::object z = a.size() > 3 ? obj(a[3]) : py::none();
        return make_coroutine(dev_forward_body(obj(a[0]), op, x, y, z));
    };
}

}  // namespace ble_ops

// Enters the native bodies under the names of the Python methods they serve. The names are looked
// up as text from Python and from the coroutines above, so a misspelt one shows up only when it is
// called.
void add_ble_base_ops(family::Bodies& b) {
    using namespace ble_ops;
    b["__init__"] = base_init;
    b["getMaster"] = get_master;
    b["getMasterInfo"] = outer_info;
    b["discover"] = discover;
    b["refreshOptions"] = [](Args& a) -> py::object {
        // Calls the framework class by name and not through the instance, where the look-up would
        // lead back to this same body.
        return call(fwc("BleBaseDriver").attr("refreshOptions"), {a[0], a[1]});
    };
    b["_getMasterInfo"] = inner_info;
    b["_processDiscoverAdv"] = [](Args& a) -> py::object {
        py::object uuids = getattr(a[1], family::attr_name("service_uuids"));
        return py::bool_(contains(uuids, py::str(kService)));
    };
    b["_checkAndStopStreaming"] = [](Args&) -> py::object { return py::none(); };
}

void add_ble_master_ops(family::Bodies& b) {
    using namespace ble_ops;
    b["__init__"] = master_init;
    b["create"] = create;
    b["connect"] = connect;
    b["disconnect"] = disconnect;
    b["read"] = read;
    b["write"] = write;
    b["readPage1"] = read_page1;
    b["readProcessData"] = read_pd;
    b["writeProcessData"] = write_pd;
    b["transferProcessData"] = transfer_pd;
    b["setWriteProcessDataValid"] = pd_valid;
    b["getMasterInfo"] = master_info;
    b["streamProcessDataStartCmd"] = stream_start;
    b["streamProcessDataStopCmd"] = stream_stop;
    // Events reach `_rwHandler` as notifications without being asked for, so these two bodies have
    // nothing to switch and return None.
    b["disableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["enableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["_hasData"] = has_data;
    b["_pdHandler"] = pd_handler;
    b["_rwHandler"] = rw_handler;
    b["_readCmdStr"] = read_cmd_str;
    b["_writeCmd"] = write_cmd;
    b["_writeCmdEx"] = write_cmd_ex;
    b["_devDisconnectedCb"] = disconnected_cb;
    // Called by `connect_body` and `disconnect_body` through their Python names, with the client
    // as argument. The second name must keep exactly this spelling, since `disconnect_body` looks
    // it up that way.
    b["_initAfterConnect"] = [](Args& a) { return make_coroutine(notify_body(obj(a[0]), obj(a[1]), true)); };
    b["_cleanupBeforeDisonnect"] = [](Args& a) { return make_coroutine(notify_body(obj(a[0]), obj(a[1]), false)); };
}

// Except for `connect`, the device methods are thin: `dev_forward` binds the operation, and the
// work is done by the master driver's method of the same purpose.
void add_ble_device_ops(family::Bodies& b) {
    using namespace ble_ops;
    b["connect"] = dev_connect;
    b["read"] = dev_forward(DevOp::Read);
    b["write"] = dev_forward(DevOp::Write);
    b["readProcessData"] = dev_forward(DevOp::PdIn);
    b["writeProcessData"] = dev_forward(DevOp::PdOut);
    b["transferProcessData"] = dev_forward(DevOp::PdTransfer);
    b["setWriteProcessDataValid"] = dev_forward(DevOp::PdValid);
    b["readEvent"] = dev_forward(DevOp::Event);
}

}  // namespace tv::nubix
