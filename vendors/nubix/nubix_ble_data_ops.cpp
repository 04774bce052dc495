// The data operations of a Nubix master over Bluetooth LE: ISDU, page 1, process data, master information
// and streaming. Each runs as a coroutine on the shared event loop.
#include "vendors/nubix/nubix_ble_parts.hpp"
#include "vendors/nubix/nubix_state.hpp"

#include <algorithm>

namespace tv::nubix::ble_ops {

namespace ble_data {

// Method names used for exchanges with the master, kept as interned strings so that they are not
// looked up again for each command.
struct DataNames {
    PyObject* write_cmd = interned("_writeCmd");
    PyObject* read_cmd_str = interned("_readCmdStr");
    PyObject* read = interned("read");
    PyObject* read_gatt_char = interned("read_gatt_char");
};

const DataNames& names() {
    // Never deleted, so the strings stay valid until the process ends, whatever the order of
    // shutdown.
    static const DataNames* k = new DataNames();
    return *k;
}

// A falsy stat, such as an empty dict, is treated like None: the samples then go to the object's
// own record for the port, not to the one passed in.
Ref stat_or_own(py::handle self, py::handle port, py::handle stat) {
    if (!none(stat) && is_true(stat)) return borrow(stat);
    return stat_of(self, port);
}

// Gives a new reference, and works for any sequence, not just a tuple.
Ref element(py::handle seq, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(seq.ptr(), i)); }

// An operation's 0 or 1 from the truth of a command's reply.
py::object one_if(py::handle got) { return py::int_(is_true(got) ? 1 : 0); }

// An ISDU read or write: its statistics record, checks and frame made when it starts, its result from the
// reply's data.
struct IsduJob : ExchangeJob {
    // data is filled for writes only. The statistics record lives in the base struct, as do the
    // frame and the command code.
    Ref port, index, sub, data, iodd;
    bool writing = false;
    // Set when stat has already been resolved, so that prepare and page1_body do not resolve it a
    // second time.
    bool stat_ready = false;
    // Converted once in prepare and kept, because finish needs the same numbers to take the reply
    // apart.
    long long idx = 0, subIdx = 0;

    void prepare() override {
        // Conversion happens here and not when the job is built, so a bad index or subIdx raises
        // an error when the coroutine runs, not when read or write is called.
        if (!stat_ready) stat = stat_or_own(self, port, stat);
        idx = int_arg(index, "index");
        subIdx = int_arg(sub, "subIdx");
        Bytes payload;
        if (writing) {
            const Bytes value = bytes_of(data, "data");
            payload = run_codec([&] { return isdu_write_payload(idx, subIdx, value); });
        } else {
            payload = run_codec([&] { return isdu_read_payload(idx, subIdx); });
        }
        frame = run_codec([&] { return gen_cmd(cmd::ISDU, payload); });
        code = cmd::ISDU;
        // Travels with the job so that the exchange knows which index and subindex the frame asked
        // for.
        isdu = IsduIds{idx, subIdx};
    }
    py::object finish(Ref reply) override {
        const Bytes r = bytes_of(reply, "reply");
        // The reply is checked against the index and subindex of this request before its data is
        // used.
        const Bytes got = isdu_data(r, idx, subIdx, iodd);
        // A write reports 1 if the reply carried data and 0 if it was empty; a read hands back the
        // bytes.
        if (writing) return py::int_(got.empty() ? 0 : 1);
        return to_bytes(got);
    }
};

std::unique_ptr<IsduJob> isdu_job(Args& a, bool writing) {
    auto job = std::make_unique<IsduJob>();
    job->writing = writing;
    job->self = borrow(a[0]);
    job->port = borrow(a[1]);
    job->index = borrow(a[2]);
    job->sub = borrow(a[3]);
    // Positions differ between the two calls: a write has its data at 4, which moves stat to 5 and
    // iodd to 6, while a read has them at 4 and 5.
    if (writing) {
        job->data = borrow(a[4]);
        job->stat = borrow(a[5]);
        job->iodd = borrow(a[6]);
    } else {
        job->stat = borrow(a[4]);
        job->iodd = borrow(a[5]);
    }
    return job;
}

// Page 1 read byte by byte through `_writeCmd`.
CoTask page1_body(std::unique_ptr<IsduJob> job) {
    Ref stat = job->stat_ready ? std::move(job->stat) : stat_or_own(job->self, job->port, job->stat);
    // The value is not needed here, but the conversion still raises an error for an index that is
    // not a number, as the ISDU path does.
    int_arg(job->index, "index");
    const long long subIdx = int_arg(job->sub, "subIdx");
    Page1Reader page(subIdx);
    const double t0 = wall_seconds();
    Ref one = int_ref(1);
    // Each round sends one address and hands the reply to the reader, which decides when the page
    // is complete. The rounds run strictly one after the other.
    while (!page.done()) {
        const uint8_t at = run_codec([&] { return page.next_address(); });
        const Bytes payload = {at};
        Ref value = bytes_ref(payload);
        // stat is passed as None, so the single commands get no record of the caller's; the page
        // is timed as a whole below.
        Ref got = co_await await_ref(call_method(job->self, names().write_cmd, one, py::handle(Py_None), value));
        const Bytes data = bytes_of(got, "reply");
        run_codec([&] { page.add(data); });
    }
    // One sample for the complete page. If a round fails, the exception leaves before this line
    // and no sample is added.
    add_sample(stat, "sendReceiveDuration", wall_seconds() - t0);
    co_return to_bytes(page.result());
}

// Page 1 or an ISDU, decided once the index is read (for an index that is not a plain int).
CoTask read_body(std::unique_ptr<IsduJob> job) {
    // Resolved before the index is converted, and marked as ready so that the coroutine that takes
    // over the job keeps this record.
    job->stat = stat_or_own(job->self, job->port, job->stat);
    job->stat_ready = true;
    // Ownership of the job moves into whichever coroutine is chosen; this one must not touch it
    // afterwards.
    if (int_arg(job->index, "index") == 0) co_return co_await await_py(make_coroutine(page1_body(std::move(job))));
    co_return co_await await_py(make_coroutine(exchange(std::move(job))));
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object read(Args& a) {
    auto job = isdu_job(a, false);
    // An int subclass such as bool or an IntEnum is not an exact int, so it takes the slower path,
    // where the index is converted inside the coroutine.
    if (!PyLong_CheckExact(a[2].ptr())) return make_coroutine(read_body(std::move(job)));
    int overflow = 0;
    const long long index = PyLong_AsLongLongAndOverflow(a[2].ptr(), &overflow);
    // An index too large for 64 bits, such as 2**70, comes back as -1 with overflow set. It is not
    // taken for page 1 and goes to the exchange, where the conversion in prepare deals with it.
    if (index == 0 && !overflow) return make_coroutine(page1_body(std::move(job)));
    return make_coroutine(exchange(std::move(job)));
}

// write(self, port, index, subIdx, data, stat, iodd=None)
py::object write(Args& a) { return make_coroutine(exchange(isdu_job(a, true))); }

// Reads index 0, subindex 0 through the Python method read, so an override is honoured, and has
// the page parsed. With noneIfException set, a failure gives four None values instead of an
// exception.
CoTask read_page1_body(Ref self, Ref port, Ref iodd, bool none_if_error, Ref no_lock) {
    Ref page;
    std::string failure;
    bool failed = false;
    try {
        Ref stat = stat_of(self, port);
        Ref zero = int_ref(0);
        page = co_await await_ref(call_method(self, names().read, port, zero, zero, stat, iodd, no_lock));
    } catch (py::error_already_set& e) {
        // Cancellation is not an Exception and must get through even when errors are to be turned
        // into None values.
        if (!e.matches(PyExc_Exception)) throw;
        failed = true;
        Ref error = caught_exception();
        failure = text(error);
    } catch (const Error& e) {
        // Errors thrown from C++ have a type of their own and need this second handler; both end
        // in the same failure text.
        failed = true;
        failure = e.what();
    }
    if (failed) {
        // Raised or answered outside the handlers, with the text already copied into a C++ string.
        if (!none_if_error) throw Error("DriverException", "Device not found: " + failure);
        co_return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    }
    Ref kavrel = framework_class("Kavrel");
    co_return std::move(call_method(kavrel, attr_name("parseDirectParameterPage"), page)).object();
}

// readPage1(self, port, iodd=None, noneIfException=False, noLock=False)
py::object read_page1(Args& a) {
    return make_coroutine(read_page1_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), is_true(a[3]), borrow(a[4])));
}

// Reads the process data characteristic directly instead of sending a command, so there is no
// command code or payload here.
CoTask read_pd_body(Ref self, Ref stat) {
    Ref client = client_of(self);
    const double t0 = wall_seconds();
    Ref value = co_await await_ref(call_method(client, names().read_gatt_char, pd_uuid()));
    // Added only after a successful read; the time covers the wait for the characteristic alone.
    add_sample(stat, "sendReceiveDuration", wall_seconds() - t0);
    co_return std::move(value).object();
}

// readProcessData(self, ports, stat, noLock=False)
py::object read_pd(Args& a) { return make_coroutine(read_pd_body(borrow(a[0]), borrow(a[2]))); }

CoTask write_pd_body(Ref self, Ref pd, Ref stat) {
    const Bytes data = bytes_of(pd, "pdOut");
    const Bytes payload = run_codec([&] { return pd_out_payload(data); });
    // The frame itself is thrown away, since _writeCmd takes the code and the payload. Building it
    // here means that an error from gen_cmd appears before _writeCmd is called.
    run_codec([&] { return gen_cmd(cmd::PD_OUT, payload); });
    Ref code = int_ref(cmd::PD_OUT);
    Ref value = bytes_ref(payload);
    Ref got = co_await await_ref(call_method(self, names().write_cmd, code, stat, value));
    co_return one_if(got);
}

// writeProcessData(self, ports, pdOut, stat)
py::object write_pd(Args& a) { return make_coroutine(write_pd_body(borrow(a[0]), borrow(a[2]), borrow(a[3]))); }

// The inputs are read before the outputs are written, so the returned value shows the state before
// this write. These are two separate operations: if the write fails, its exception replaces the
// value already read.
CoTask transfer_pd_body(Ref self, Ref ports, Ref pd, Ref stat) {
    Ref value = co_await await_ref(call_method(self, attr_name("readProcessData"), ports, stat));
    co_await await_ref(call_method(self, attr_name("writeProcessData"), ports, pd, stat));
    co_return std::move(value).object();
}

// transferProcessData(self, ports, pdOut, stat)
py::object transfer_pd(Args& a) {
    return make_coroutine(transfer_pd_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3])));
}

// The port only selects the statistics record; the payload is a single byte that depends on the
// flag alone.
CoTask pd_valid_body(Ref self, Ref port, bool valid) {
    Ref stat = stat_of(self, port);
    const Bytes payload = {static_cast<uint8_t>(valid ? 0x98 : 0x99)};
    Ref code = int_ref(cmd::PD_VALID);
    Ref value = bytes_ref(payload);
    Ref got = co_await await_ref(call_method(self, names().write_cmd, code, stat, value));
    co_return one_if(got);
}

// setWriteProcessDataValid(self, port, pdValid)
py::object pd_valid(Args& a) { return make_coroutine(pd_valid_body(borrow(a[0]), borrow(a[1]), is_true(a[2]))); }

// Decodes strictly, so bytes that are not valid UTF-8 raise UnicodeDecodeError. During a connect,
// that error makes the connect fail.
Ref utf8_text(ByteSpan raw) {
    return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(raw.data()), static_cast<Py_ssize_t>(raw.size()),
                                           nullptr));
}

// Collects the tag, the serial number and four texts, one request after the other, and publishes
// the result only when all have arrived. If one fails, _masterInfo keeps its previous value.
CoTask master_info_body(Ref self) {
    Ref stat = stat_of(self, -1);
    Ref client = client_of(self);
    Ref tag;
    Ref services = get_attr(client, attr_name("services"));
    Ref table = get_attr(services, attr_name("characteristics"));
    Ref handle = int_ref(21);
    // The table is keyed by the characteristic's number, not its UUID. A master without this entry
    // is not an error: its tag is then taken from the client's name.
    if (contains(table, handle)) {
        Ref characteristic = Ref::steal(PyObject_GetItem(table.get(), handle.get()));
        Ref value = co_await await_ref(call_method(client, names().read_gatt_char, characteristic));
        const Bytes raw = bytes_of(value, "application tag");
        tag = utf8_text(raw);
    } else {
        Ref name = get_attr(client, attr_name("name"));
        tag = Ref::steal(PyObject_Str(name.get()));
    }
    Ref serial_code = int_ref(cmd::SERIAL);
    // No value is passed, so the default from the class table applies. The reply is raw bytes,
    // which become a hex text below, unlike the following four, which arrive as text.
    Ref serial = co_await await_ref(call_method(self, names().write_cmd, serial_code, stat));
    const Bytes serial_bytes = bytes_of(serial, "serial number");
    Ref serial_text = text_ref(family::hex(serial_bytes, "", true));
    Ref product = co_await await_ref(call_method(self, names().read_cmd_str, int_ref(cmd::PRODUCT), stat));
    Ref vendor = co_await await_ref(call_method(self, names().read_cmd_str, int_ref(cmd::VENDOR), stat));
    Ref stack = co_await await_ref(call_method(self, names().read_cmd_str, int_ref(cmd::STACK), stat));
    Ref firmware = co_await await_ref(call_method(self, names().read_cmd_str, int_ref(cmd::FIRMWARE), stat));
    Ref info = Ref::steal(PyDict_New());
    Ref address = get_attr(self, attr_name("address"));
    put(info, "Address", address);
    // Fields this link does not supply are still present, with None, so readers can use the same
    // keys without testing for them.
    put(info, "MAC Address", py::none());
    put(info, "Vendor ID", py::none());
    put(info, "Device ID", py::none());
    put(info, "Serial Number", serial_text);
    put(info, "Vendor Name", vendor);
    put(info, "Product Name", product);
    put(info, "Product Code", py::none());
    put(info, "Firmware Version", firmware);
    put(info, "Stack Version", stack);
    put(info, "Hardware-Revision", py::none());
    put(info, "Application Tag", tag);
    // Connecting and _getMasterInfo both rely on this attribute, which is why the method stores
    // the dict as well as returning it.
    set_attr(self, attr_name("_masterInfo"), info);
    co_return std::move(get_attr(self, attr_name("_masterInfo"))).object();
}

// getMasterInfo(self)
py::object master_info(Args& a) { return make_coroutine(master_info_body(borrow(a[0]))); }

CoTask stream_start_body(Ref self, Ref sample_ms, Ref timed_sampling) {
    Ref spec_obj = Ref::from(call_method(self, attr_name("getStreamingSpec"), {}));
    Ref spec = Ref::steal(PySequence_Tuple(spec_obj.get()));
    Ref setup_obj;
    {
        Ref s0 = element(spec, 0), s1 = element(spec, 1), s2 = element(spec, 2), s3 = element(spec, 3);
        // The first two values of the spec change places here: element 1 is passed before element
        // 0.
        setup_obj = call_method(self, attr_name("_checkStreamSetup"), sample_ms, s1, s0, s2, s3, timed_sampling);
    }
    Ref setup = Ref::steal(PySequence_Tuple(setup_obj.get()));
    // The sample time is the product of the first two results. A setup of (4, 250, False) gives
    // 1000 ms.
    Ref sample = Ref::steal(PyNumber_Multiply(element(setup, 0).get(), element(setup, 1).get()));
    // A truthy third value refuses the setup. The answer is -1 with the computed sample time, and
    // it leaves before the buffer or a stream already running is touched.
    if (is_true(element(setup, 2))) co_return py::make_tuple(-1, sample.handle());
    // Buffer, discard counter and sample time must be ready before start_notify, because the
    // handler uses all three from the first notification on.
    call_method(self, attr_name("clearStreamBuffer"), {});
    set_attr(self, attr_name("_streamDiscard"), int_ref(0));
    set_attr(self, attr_name("_pdSampleTimeMs"), sample);
    Ref client = client_of(self);
    Ref handler = get_attr(self, attr_name("_pdHandler"));
    co_await await_ref(call_method(client, attr_name("start_notify"), pd_uuid(), handler));
    co_return py::make_tuple(0, sample.handle());
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    return make_coroutine(stream_start_body(borrow(a[0]), borrow(a[2]), borrow(a[3])));
}

// Only ends the subscription. Samples already in the buffer are not removed here and can still be
// fetched with _hasData.
CoTask stream_stop_body(Ref self) {
    Ref client = client_of(self);
    co_await await_ref(call_method(client, attr_name("stop_notify"), pd_uuid()));
    co_return py::none();
}

py::object stream_stop(Args& a) { return make_coroutine(stream_stop_body(borrow(a[0]))); }

// _pdHandler(self, characteristic, data): thinned to the sample time; dropped before a stream started.
py::object pd_handler(Args& a) {
    py::handle self = a[0];
    // Converted before any test, so data of a wrong type raises an error even if the sample would
    // have been dropped.
    const Bytes data = bytes_of(a[2], "data");
    Ref buffer = Ref::from(tv::call_method(self, attr_name("getStreamBuffer"), {}));
    if (buffer.is_none()) return py::none();
    Ref discard = held::ble_master().read(self, held::kBleStreamDiscard);
    const long long left = int_of(discard, "_streamDiscard");
    // Counts down the notifications to skip after a sample was kept. With a counter of 3, the next
    // three are dropped and the fourth is kept.
    if (left > 0) {
        set_attr(self, attr_name("_streamDiscard"), int_ref(left - 1));
        return py::none();
    }
    Ref sample = bytes_ref(data);
    call_method(buffer, attr_name("put"), sample);
    Ref ms = held::ble_master().read(self, held::kBlePdSampleTime);
    Ref quarter = int_ref(250);
    // Notifications are counted in steps of 250 ms. A sample time of 1000 gives 4 steps, so 3 are
    // skipped; 600 gives 2 steps, so 1 is skipped. For 100 the division gives 0, and max keeps the
    // count from becoming -1, so nothing is skipped.
    Ref steps = Ref::steal(PyNumber_FloorDivide(ms.get(), quarter.get()));
    const long long skip = std::max(0LL, int_of(steps, "_pdSampleTimeMs") - 1);
    set_attr(self, attr_name("_streamDiscard"), int_ref(skip));
    return py::none();
}

// _hasData(self)
py::object has_data(Args& a) {
    // Answers with a pair of length and bytes, and never waits for data. A stream that was not
    // started and an empty buffer give the same answer, a length of 0.
    Ref buffer = Ref::from(tv::call_method(a[0], attr_name("getStreamBuffer"), {}));
    Ref empty = bytes_ref({});
    Ref zero = int_ref(0);
    if (buffer.is_none()) return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    Ref is_empty = Ref::from(tv::call_method(buffer, attr_name("empty"), {}));
    if (is_true(is_empty)) return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    PyObject* got = PyObject_CallMethodNoArgs(buffer.get(), attr_name("get_nowait"));
    if (!got) {
        Ref queue = import("queue");
        Ref empty_error = get_attr(queue, attr_name("Empty"));
        if (!PyErr_ExceptionMatches(empty_error.get())) throw py::error_already_set();
        PyErr_Clear();
        return Ref::steal(PyTuple_Pack(2, zero.get(), empty.get())).object();
    }
    Ref sample = Ref::steal(got);
    // The length comes from the sample itself, so a sample without bytes also reports 0 and looks
    // like "no data" to a caller that tests only the first value.
    const Py_ssize_t n = PyObject_Length(sample.get());
    if (n < 0) throw py::error_already_set();
    Ref len = int_ref(n);
    return Ref::steal(PyTuple_Pack(2, len.get(), sample.get())).object();
}

}  // namespace ble_data

// Bodies for the master's data rows. read, write, readPage1 and _hasData belong to rows that take
// their arguments from the inherited signature, so the positions used above must follow it.
void add_data_ops(Bodies& b) {
    using namespace ble_data;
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
    b["_hasData"] = has_data;
    b["_pdHandler"] = pd_handler;
}

}  // namespace tv::nubix::ble_ops
