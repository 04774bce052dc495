// The command exchange of a Nubix master over Bluetooth LE: commands written to the command characteristic,
// the notifications that answer them, and the look-ups the master's operations share.
#include "vendors/nubix/nubix_ble_link.hpp"
#include "vendors/nubix/nubix_ble_parts.hpp"
#include "vendors/nubix/nubix_state.hpp"

#include "common/py_compat.hpp"
#include "common/stat_hook.hpp"

namespace tv::nubix::ble_ops {

Ref vendor_class(const char* name) {
    Ref module = Ref::from(vendors::vm());
    return get_attr(module, attr_name(name));
}

Ref import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref rw_uuid() { return get_attr(vendor_class("NubixBleBaseDriver"), attr_name("RW_UUID")); }
Ref pd_uuid() { return get_attr(vendor_class("NubixBleBaseDriver"), attr_name("R_PD_IN_UUID")); }

Ref client_of(py::handle self) {
    Ref client = held::ble_master().read(self, held::kClient);
    if (client.is_none()) raise_named("MasterNotConnectedException");
    return client;
}

void add_to_series(py::handle stat, PyObject* field, double seconds) {
    static PyObject* const add = interned("add");
    Ref series = get_attr(stat, field);
    if (stat_add_direct(series.get(), seconds)) return;
    Ref value = float_ref(seconds);
    call_method(series, add, value);
}

void add_sample(py::handle stat, PyObject* field, double seconds) {
    if (!none(stat) && is_true(stat)) add_to_series(stat, field, seconds);
}

void add_sample(py::handle stat, const char* field, double seconds) { add_sample(stat, attr_name(field), seconds); }

namespace ble_exchange {

// At most this many reply notifications wait for an exchange; beyond them the oldest goes.
constexpr Py_ssize_t kMaxWaiting = 64;

// The master's queue of reply notifications (`_replies`), as the link reads it.
struct ReplyQueue {
    py::handle self;
    Ref queue;

    std::optional<Ref> next() {
        if (PyList_GET_SIZE(queue.get()) == 0) return std::nullopt;
        Ref note = Ref::borrow(PyList_GET_ITEM(queue.get(), 0));
        if (PyList_SetSlice(queue.get(), 0, 1, nullptr) < 0) throw py::error_already_set();
        return note;
    }
    ByteSpan bytes(const Ref& n) const {
        return {reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(n.get())), static_cast<size_t>(PyBytes_GET_SIZE(n.get()))};
    }
    void dropped(const Ref& n, bool stale) const {
        log_debug("nubix-BLE " + address_of(self) + (stale ? ": stale reply dropped before a request: " : ": reply dropped: ") +
                  hex_dotted(bytes(n)));
    }
};

Ref reply_queue(py::handle self) {
    Ref q = held::ble_master().read(self, held::kReplies);
    if (!PyList_CheckExact(q.get())) throw Error("TypeError", "_replies must be a list");
    return q;
}

// `asyncio`, imported once.
PyObject* asyncio_module() {
    static PyObject* module = nullptr;
    if (!module) module = import("asyncio").object().release().ptr();
    return module;
}

// `asyncio.wait_for`, looked up once.
PyObject* wait_for_fn() {
    static PyObject* fn = nullptr;
    if (!fn) {
        fn = PyObject_GetAttrString(asyncio_module(), "wait_for");
        if (!fn) throw py::error_already_set();
    }
    return fn;
}

// The names one exchange uses, interned once.
struct ExchangeNames {
    PyObject* acquire = interned("acquire");
    PyObject* locked = interned("locked");
    PyObject* close = interned("close");
    PyObject* release = interned("release");
    PyObject* clear = interned("clear");
    PyObject* wait = interned("wait");
    PyObject* driver_class = interned("NubixBleBaseDriver");
    ClassAttrSite rw_uuid{"RW_UUID"};
    PyObject* write = interned("write_gatt_char");
    PyObject* response = family::kw_names({"response"});
    PyObject* conn_err = interned("_hasConnErr");
    PyObject* write_cmd_ex = interned("_writeCmdEx");
    PyObject* write_cmd = interned("_writeCmd");
    PyObject* get_running_loop = interned("get_running_loop");
    PyObject* create_future = interned("create_future");
};

const ExchangeNames& exchange_names() {
    static const ExchangeNames* k = new ExchangeNames();
    return *k;
}

// An exchange waiting for a reply: its master, the future its reply resolves and the loop it runs on, borrowed
// from the exchange, which holds them; its deadline on the steady clock. The master's own `_rwHandler` resolves
// the future with True once it queued a reply, the loop's timer with False at the deadline.
struct Waiter {
    PyObject* master;
    PyObject* future;
    PyObject* loop;
    double deadline;
};

// Used under the GIL only, as the rest of this waiting.
std::vector<Waiter>& waiting_replies() {
    static auto* v = new std::vector<Waiter>();
    return *v;
}

// The timer that each loop has for the waiting exchanges: when it is due. One timer serves the exchanges that
// follow one another: an exchange over before it is due leaves it, and it finds the next one's deadline later.
struct Armed {
    PyObject* loop;  // owned while the timer is pending
    double when;
};

std::vector<Armed>& armed_timers() {
    static auto* v = new std::vector<Armed>();
    return *v;
}

// Resolves a waiting exchange's future, unless it is over already (resolved, or cancelled with its task).
void wake(PyObject* future, PyObject* value) {
    static PyObject* const done = interned("done");
    static PyObject* const set_result = interned("set_result");
    Ref over = Ref::steal(PyObject_CallMethodNoArgs(future, done));
    if (is_true(over)) return;
    Ref ignored = Ref::steal(PyObject_CallMethodOneArg(future, set_result, value));
}

void arm(PyObject* loop, double deadline);

// The loop's timer: the exchanges whose deadline passed get False; the timer is set again for the others.
PyObject* reply_timer(PyObject*, PyObject* loop) {
    try {
        Ref keep = Ref::borrow(loop);
        auto& armed = armed_timers();
        for (auto it = armed.begin(); it != armed.end(); ++it)
            if (it->loop == loop) {
                Py_DECREF(it->loop);
                armed.erase(it);
                break;
            }
        const double now = steady_seconds();
        std::vector<Ref> due;
        double next = 0;
        bool more = false;
        for (const Waiter& w : waiting_replies()) {
            if (w.loop != loop) continue;
            if (w.deadline <= now) {
                due.push_back(Ref::borrow(w.future));
            } else if (!more || w.deadline < next) {
                next = w.deadline;
                more = true;
            }
        }
        if (more) arm(loop, next);
        for (const Ref& future : due) wake(future.get(), Py_False);
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef reply_timer_def = {"_reply_timer", reply_timer, METH_O, nullptr};

PyObject* reply_timer_fn() {
    static PyObject* fn = nullptr;
    if (!fn) {
        fn = PyCFunction_New(&reply_timer_def, nullptr);
        if (!fn) throw py::error_already_set();
    }
    return fn;
}

// Makes sure `loop` has its timer due by `deadline`.
void arm(PyObject* loop, double deadline) {
    static PyObject* const call_later = interned("call_later");
    static PyObject* const is_closed = interned("is_closed");
    auto& armed = armed_timers();
    for (Armed& a : armed)
        if (a.loop == loop) {
            if (a.when <= deadline) return;
            break;
        }
    // A loop closed with its timer pending never calls it.
    for (auto it = armed.begin(); it != armed.end();) {
        if (it->loop != loop && is_true(Ref::steal(PyObject_CallMethodNoArgs(it->loop, is_closed)))) {
            Py_DECREF(it->loop);
            it = armed.erase(it);
        } else {
            ++it;
        }
    }
    Ref delay = float_ref(std::max(0.0, deadline - steady_seconds()));
    Ref timer =
        Ref::from(call_method(py::handle(loop), call_later, {delay, py::handle(reply_timer_fn()), py::handle(loop)}));
    for (Armed& a : armed)
        if (a.loop == loop) {
            a.when = deadline;
            return;
        }
    armed.push_back({Py_NewRef(loop), deadline});
}

// An exchange's place among the waiting ones, given up however the wait ends.
struct WaitingReply {
    PyObject* future;
    WaitingReply(PyObject* master, PyObject* f, PyObject* loop, double deadline) : future(f) {
        waiting_replies().push_back({master, f, loop, deadline});
    }
    ~WaitingReply() {
        auto& v = waiting_replies();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it->future == future) {
                v.erase(it);
                break;
            }
    }
    WaitingReply(const WaitingReply&) = delete;
    WaitingReply& operator=(const WaitingReply&) = delete;
};

// Whether the master's `_rwHandler` is its own, which wakes the waiting exchange directly; a handler of a
// subclass or of the instance is left the event it sets.
bool own_handler_now(py::handle self) {
    static OwnSite site("_rwHandler");
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* own = nullptr;
    if (!own) own = own_function(vendor_class("NubixBleMasterDriver"), site.name());
    return site.is_own(self, own);
}

// Whether the notifications reach the master's own `_rwHandler`: the handler the client was given at connect
// decides, not the master's as it is now (an override taken away since is still the one the client calls).
bool own_handler(py::handle self) {
    const held::BleNotes* notes = held::ble_notes(self.ptr());
    if (notes && notes->own_rw_handler >= 0) return notes->own_rw_handler == 1;
    return own_handler_now(self);
}

// client.write_gatt_char(RW_UUID, frame, response=True): the awaitable of the write.
Ref write_request(py::handle client, ByteSpan frame) {
    const ExchangeNames& k = exchange_names();
    Ref module = Ref::from(vendors::vm());
    Ref cls = get_attr(module, k.driver_class);
    Ref uuid = k.rw_uuid.get(cls);
    Ref data = bytes_ref(frame);
    PyObject* argv[] = {client.ptr(), uuid.get(), data.get(), Py_True};
    return Ref::steal(PyObject_VectorcallMethod(k.write, argv, 3, k.response));
}

Bytes frame_of(py::handle cmd, py::handle value) {
    const long long code = int_arg(cmd, "cmd");
    const Bytes payload = bytes_of(value, "value");
    return run_codec([&] { return gen_cmd(code, payload); });
}

// _writeCmdEx(self, cmd, stat, value=b"")
py::object write_cmd_ex(Args& a) {
    const long long code = int_arg(a[1], "cmd");
    auto job = std::make_unique<ExchangeJob>();
    job->frame = frame_of(a[1], a[3]);
    job->self = borrow(a[0]);
    job->code = code;
    job->stat = borrow(a[2]);
    return make_coroutine(exchange(std::move(job)));
}

CoTask write_cmd_body(Ref self, Ref cmd, Ref stat, Ref value) {
    const long long code = int_arg(cmd, "cmd");
    Ref reply = co_await await_ref(call_method(self, exchange_names().write_cmd_ex, cmd, stat, value));
    const Bytes r = bytes_of(reply, "reply");
    co_return to_bytes(run_codec([&] { return process_cmd_ret(r, code); }));
}

// _writeCmd(self, cmd, stat, value=b"")
py::object write_cmd(Args& a) {
    return make_coroutine(write_cmd_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3])));
}

CoTask read_cmd_str_body(Ref self, Ref cmd, Ref stat) {
    Ref payload = co_await await_ref(call_method(self, exchange_names().write_cmd, cmd, stat));
    Ref utf8 = text_ref("utf-8");
    co_return std::move(call_method(payload, attr_name("decode"), utf8)).object();
}

// _readCmdStr(self, cmd, stat)
py::object read_cmd_str(Args& a) { return make_coroutine(read_cmd_str_body(borrow(a[0]), borrow(a[1]), borrow(a[2]))); }

// _rwHandler(self, characteristic, data)
py::object rw_handler(Args& a) {
    static PyObject* const ret_name = interned("_ret");
    static PyObject* const set_name = interned("set");
    py::handle self = a[0];
    Bytes copied;
    const ByteSpan data = bytes_view(a[2], copied, "data");
    if (data.empty()) {
        log_debug("nubix-BLE " + address_of(self) + ": empty notification dropped");
        return py::none();
    }
    // A notification that came as bytes is kept as it came.
    Ref frame = PyBytes_CheckExact(a[2].ptr()) ? borrow(a[2]) : bytes_ref(data);
    if (is_event_frame(data)) {
        if (!event_whole(data)) {
            log_debug("nubix-BLE " + address_of(self) + ": short event dropped: " + hex_dotted(data));
            return py::none();
        }
        Ref address = held::ble_master().read(self, held::kBleAddress);
        Ref core = vendor_class("NubixMasterDriver");
        Ref parser = get_attr(core, attr_name("_parseNubixRawEvent"));
        Ref hook = get_attr(self, attr_name("_processMasterEventsState"));
        Ref zero = int_ref(0);
        call_method(self, attr_name("_processEvent"), zero, frame, address, parser, hook, py::handle(Py_False));
        return py::none();
    }
    set_attr(self, ret_name, frame);
    {
        Ref queue = held::ble_master().read(self, held::kReplies);
        if (PyList_CheckExact(queue.get())) {
            if (PyList_GET_SIZE(queue.get()) >= kMaxWaiting && PyList_SetSlice(queue.get(), 0, 1, nullptr) < 0)
                throw py::error_already_set();
            if (PyList_Append(queue.get(), frame.get()) < 0) throw py::error_already_set();
        }
    }
    Ref event = held::ble_master().read(self, held::kWriteReceived);
    call_method(event, set_name);
    // Taken as a copy: a wake may run code that changes the waiting ones.
    if (!waiting_replies().empty()) {
        std::vector<Ref> woken;
        for (const Waiter& w : waiting_replies())
            if (w.master == self.ptr()) woken.push_back(Ref::borrow(w.future));
        for (const Ref& future : woken) wake(future.get(), Py_True);
    }
    return py::none();
}

// Takes a free `lock` at once: its `acquire()` coroutine run to its end here, without a task (on the loop's
// thread nothing else takes it meanwhile). Otherwise false, and `acquiring` the awaitable of an `acquire()` that
// has to wait: the lock is taken, or others still wait for it (a release woke one that has not run yet).
bool take_free_lock(py::handle lock, Ref& acquiring) {
    const ExchangeNames& k = exchange_names();
    if (!is_true(Ref::from(call_method(lock, k.locked, {})))) {
        Ref coro = Ref::from(call_method(lock, k.acquire, {}));
        if (!PyCoro_CheckExact(coro.get())) {
            acquiring = std::move(coro);
            return false;
        }
        PyObject* out = nullptr;
        const PySendResult st = PyIter_Send(coro.get(), Py_None, &out);
        if (st == PYGEN_ERROR) throw py::error_already_set();
        Ref ended = Ref::steal(out);
        if (st == PYGEN_RETURN) return true;
        // Waits behind others: given up before anything woke it, it leaves their queue as it was.
        Ref closed = Ref::steal(PyObject_CallMethodNoArgs(coro.get(), k.close));
    }
    acquiring = Ref::from(call_method(lock, k.acquire, {}));
    return false;
}

// The exchange's hold on its lock, given back however the exchange ends; also when its coroutine is closed or
// dropped unfinished, which ends the body without its handlers. A wait for the lock left behind is cancelled,
// and a lock that wait took is given back.
struct LockHold {
    PyObject* lock;  // borrowed from the exchange
    Ref task;        // the acquire waited for, while it is
    bool held = false;

    explicit LockHold(PyObject* l) : lock(l) {}
    void release() {
        held = false;
        call_method(py::handle(lock), exchange_names().release, {});
    }
    void drop_wait() {
        Ref t = std::move(task);
        Ref done = Ref::steal(PyObject_CallMethod(t.get(), "done", nullptr));
        Ref cancelled = Ref::steal(PyObject_CallMethod(t.get(), "cancelled", nullptr));
        if (is_true(done) && !is_true(cancelled)) {
            Ref failure = Ref::steal(PyObject_CallMethod(t.get(), "exception", nullptr));
            if (failure.is_none()) release();
        } else {
            Ref::steal(PyObject_CallMethod(t.get(), "cancel", nullptr));
        }
    }
    ~LockHold() {
        if ((!held && !task) || !python_usable()) return;
        PyObject* pending = PyErr_GetRaisedException();
        try {
            if (held)
                release();
            else
                drop_wait();
        } catch (py::error_already_set& e) {
            e.restore();
            PyErr_WriteUnraisable(lock);
        } catch (...) {
        }
        PyErr_SetRaisedException(pending);
    }
    LockHold(const LockHold&) = delete;
    LockHold& operator=(const LockHold&) = delete;
};

}  // namespace ble_exchange

void note_rw_handler(py::handle self) {
    const bool own = ble_exchange::own_handler_now(self);
    held::ble_notes_made(self).own_rw_handler = own ? 1 : 0;
}

// Drops the replies already waiting, writes the frame, then takes the first reply that answers it within the
// deadline, which starts when the write is confirmed.
CoTask exchange(std::unique_ptr<ExchangeJob> job) {
    using namespace ble_exchange;
    using Step = ExchangeSteps::Step;
    const ExchangeNames& k = exchange_names();
    job->prepare();
    const Ref& self = job->self;
    const Ref& stat = job->stat;
    const family::HeldState& state = held::ble_master();
    Ref lock = state.read(self, held::kExchangeLock);
    // The wait for the lock counts against the exchange's time: a call whose time runs out while others keep the
    // master busy fails as one that got no reply.
    double seconds = 0.0;
    {
        Ref base = state.read(self, held::kBleBaseDrv);
        Ref timeout = held::ble_base().read(base, held::kBleTimeout);
        Ref number = Ref::steal(PyNumber_Float(timeout.get()));
        seconds = PyFloat_AS_DOUBLE(number.get());
    }
    const double asked = steady_seconds();
    LockHold hold{lock.get()};
    Ref acquiring;
    if (take_free_lock(lock, acquiring)) {
        hold.held = true;
    } else if (!std::isfinite(seconds)) {
        co_await await_ref(std::move(acquiring));
        hold.held = true;
    } else {
        // The acquire runs as a task that this waits for: one left behind (its time ran out, or an error was
        // thrown in here) is cancelled, and a lock it took meanwhile is given back.
        hold.task = Ref::steal(PyObject_CallMethod(asyncio_module(), "ensure_future", "O", acquiring.get()));
        Ref tasks = Ref::steal(PySet_New(nullptr));
        if (PySet_Add(tasks.get(), hold.task.get()) < 0) throw py::error_already_set();
        Ref left = float_ref(std::max(0.0, seconds));
        try {
            Ref wait = Ref::steal(PyObject_GetAttrString(asyncio_module(), "wait"));
            Ref args = Ref::steal(PyTuple_Pack(1, tasks.get()));
            Ref kw = Ref::steal(PyDict_New());
            if (PyDict_SetItemString(kw.get(), "timeout", left.get()) < 0) throw py::error_already_set();
            Ref waiting = Ref::steal(PyObject_Call(wait.get(), args.get(), kw.get()));
            co_await await_ref(std::move(waiting));
        } TV_PASS_THREAD_EXIT catch (...) {
            Ref failure = caught_exception();
            try {
                hold.drop_wait();
            } catch (py::error_already_set&) {
            }
            PyErr_Clear();
            raise_caught(std::move(failure));
        }
        Ref done = Ref::steal(PyObject_CallMethod(hold.task.get(), "done", nullptr));
        if (!is_true(done)) {
            hold.drop_wait();
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
        Ref task = std::move(hold.task);
        Ref::steal(PyObject_CallMethod(task.get(), "result", nullptr));
        hold.held = true;
    }
    Ref result;
    Ref failed;
    try {
        Ref event = state.read(self, held::kWriteReceived);
        ExchangePlan plan;
        plan.attempts = 1;
        plan.attempt_seconds = std::max(0.0, seconds - (steady_seconds() - asked));
        ReplyQueue io{self, reply_queue(self)};
        NotifyLink<ReplyQueue> link{io, job->code, job->isdu};
        ExchangeSteps steps(plan);
        std::optional<Ref> reply;
        double t0 = wall_seconds(), t1 = t0;
        while (steps.step() != Step::Done) {
            switch (steps.step()) {
                case Step::Drain:
                    link.drain(steps.overall());
                    steps.drained();
                    break;
                case Step::Send: {
                    Ref client = client_of(self);
                    t0 = wall_seconds();
                    co_await await_ref(write_request(client, job->frame));
                    t1 = wall_seconds();
                    steps.sent();
                    break;
                }
                case Step::Receive: {
                    std::optional<Ref> note = io.next();
                    if (!note && own_handler(self)) {
                        call_method(event, k.clear, {});
                        // As the loop's time-out: no wait for a deadline that is past or no number.
                        const double left = steps.reply_left();
                        bool woken = false;
                        if (left > 0) {
                            Ref loop = Ref::from(call_method(asyncio_module(), k.get_running_loop, {}));
                            Ref future = Ref::from(call_method(loop, k.create_future, {}));
                            const double deadline = steady_seconds() + left;
                            WaitingReply waiting(self.get(), future.get(), loop.get(), deadline);
                            arm(loop.get(), deadline);
                            Ref got = co_await await_ref(Ref::borrow(future));
                            woken = got.get() == Py_True;
                        }
                        if (woken) note = io.next();
                    } else if (!note) {
                        call_method(event, k.clear, {});
                        bool woken = true;
                        try {
                            Ref waiting = Ref::from(call_method(event, k.wait, {}));
                            Ref left = float_ref(steps.reply_left());
                            co_await await_ref(call(py::handle(wait_for_fn()), waiting, left));
                        } catch (py::error_already_set& e) {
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
                    if (v == Verdict::Reply) reply = link.reply(*note);
                    steps.received(v);
                    break;
                }
                case Step::Done:
                    break;
            }
        }
        if (!reply) {
            set_attr(self, k.conn_err, py::handle(Py_True));
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
        set_attr(self, k.conn_err, py::handle(Py_False));
        const double now = wall_seconds();
        static PyObject* const receive = interned("receiveDuration");
        static PyObject* const round_trip = interned("sendReceiveDuration");
        if (!none(stat) && is_true(stat)) {
            add_to_series(stat, receive, now - t1);
            add_to_series(stat, round_trip, wall_seconds() - t0);
        }
        result = std::move(*reply);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = caught_exception();
    }
    hold.release();
    if (failed) raise_caught(std::move(failed));
    co_return job->finish(std::move(result));
}

void add_exchange_ops(Bodies& b) {
    using namespace ble_exchange;
    b["_rwHandler"] = rw_handler;
    b["_readCmdStr"] = read_cmd_str;
    b["_writeCmd"] = write_cmd;
    b["_writeCmdEx"] = write_cmd_ex;
}

}  // namespace tv::nubix::ble_ops
