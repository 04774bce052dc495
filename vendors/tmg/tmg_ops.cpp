#include "vendors/tmg/tmg_ops.hpp"

#include "vendors/tmg/tmg_calls.hpp"

#include <climits>

namespace tv::tmg {

namespace codec_ops {

using namespace family;

py::object mode_class(Pin pin) {
    py::object master = framework_class("IoddMasterDriver").object();
    return master.attr(pin == Pin::CQ ? "Mode" : "DioMode");
}

py::object to_raw_op(Pin pin, py::handle mode) {
    std::optional<int> m;
    if (!none(mode)) {
        const long long v = int_of(mode, "mode");
        m = (v < INT_MIN || v > INT_MAX) ? INT_MIN : static_cast<int>(v);
    }
    const RawPair p = to_raw(pin, m);
    py::object code = p.code ? py::object(py::int_(*p.code)) : py::object(py::none());
    return py::make_tuple(code, py::int_(p.detail));
}

py::object from_raw_op(Pin pin, Args& a) {
    const long long code = int_of(a[0], "mode"), detail = int_of(a[1], "detail");
    const std::string address = loose_text(a[2]), port = loose_text(a[3]);
    const FromRaw r = from_raw(pin, code, detail, address, port);
    log_warning(r.warning);
    if (r.mode == MODE_UNKNOWN) return mode_class(Pin::CQ).attr("UNKNOWN");
    return mode_class(pin)(r.mode);
}

// ---- raw mode pairs over a table given by the caller ----

// A table entry's value: a plain code, (code, detail) or (code, detail, "def"). Entry comparisons run
// the caller's __eq__, so the parts are held as Refs.
struct TableRaw {
    Ref code, detail;
    bool single = false, isDefault = false;
};

TableRaw table_raw(py::handle value) {
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        Ref t = Ref::steal(PySequence_Tuple(value.ptr()));
        const Py_ssize_t n = PyTuple_GET_SIZE(t.get());
        if (n < 2) throw Error("ValueError", "raw mode entries must be a code, (code, detail) or (code, detail, \"def\")");
        return {Ref::borrow(PyTuple_GET_ITEM(t.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(t.get(), 1)), false, n > 2};
    }
    return {Ref::borrow(value), int_ref(0), true, false};
}

bool same(py::handle x, py::handle y) { return compare(x, y, Py_EQ); }

// The table's entries as a private list of (key, value) pairs, in table order.
Ref table_items(py::handle modeMap) {
    Ref items = Ref::steal(PyMapping_Items(modeMap.ptr()));
    return Ref::steal(PySequence_List(items.get()));
}

// Key and value of entry `i` of `table_items`, checked to be pairs.
std::pair<Ref, Ref> table_entry(const Ref& items, Py_ssize_t i) {
    Ref kv = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    if (!PyTuple_Check(kv.get()) || PyTuple_GET_SIZE(kv.get()) != 2) wrong_type("mode table item", "pair", kv);
    return {Ref::borrow(PyTuple_GET_ITEM(kv.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(kv.get(), 1))};
}

// _modeToRaw(modeMap, pinMode)
py::object mode_to_raw_op(Args& a) {
    Ref items = table_items(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        auto [key, value] = table_entry(items, i);
        if (!same(key, a[1])) continue;
        TableRaw r = table_raw(value);
        return py::make_tuple(r.code.handle(), r.detail.handle());
    }
    return py::make_tuple(py::none(), 0);
}

std::string decimal(py::handle v) { return std::to_string(int_of(v, "mode")); }

// _modeFromRaw(modeMap, pinMode, detail, address, port)
py::object mode_from_raw_op(Args& a) {
    Ref result, fallback;
    Ref items = table_items(a[0]);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        auto [key, value] = table_entry(items, i);
        TableRaw r = table_raw(value);
        if (!same(r.code, a[1])) continue;
        if (r.single || same(r.detail, a[2])) {
            result = std::move(key);
            break;
        }
        if (r.isDefault) fallback = std::move(key);
    }
    if (result && !result.is_none()) return std::move(result).object();
    const std::string where = loose_text(a[3]) + ", port " + loose_text(a[4]) + ": ";
    const std::string pair = decimal(a[1]) + "," + decimal(a[2]);
    if (!fallback) {
        log_warning(where + "unknown port mode: " + pair);
        return mode_class(Pin::CQ).attr("UNKNOWN");
    }
    log_warning(where + "unknown port mode detail: " + pair + ". Assuming mode " + loose_text(fallback));
    return std::move(fallback).object();
}

// ---- data-storage image ----

// _genDataStorageData(vid, did, chksum, indexList, dsdata, ds0, isV3=False)
py::object gen_ds_data(Args& a) {
    const long long vid = int_of(a[0], "vid"), did = int_of(a[1], "did"), chksum = int_of(a[2], "chksum");
    std::vector<DsObject> objects;
    Ref pairs = Ref::steal(PySequence_List(a[3].ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        Ref t = Ref::steal(PySequence_Tuple(PyList_GET_ITEM(pairs.get(), i)));
        if (PyTuple_GET_SIZE(t.get()) != 2) throw Error("ValueError", "indexList entries must be (index, subindex) pairs");
        py::handle index = PyTuple_GET_ITEM(t.get(), 0), sub = PyTuple_GET_ITEM(t.get(), 1);
        Ref subs = Ref::steal(PyObject_GetItem(a[4].ptr(), index.ptr()));
        Ref data = Ref::steal(PyObject_GetItem(subs.get(), sub.ptr()));
        const long long idx = int_of(index, "index"), subidx = int_of(sub, "subindex");
        objects.push_back({idx, subidx, bytes_of(data, "data")});
    }
    const bool v3 = a.size() > 6 && is_true(a[6]);
    return to_bytes(codec([&] { return encode_ds_image(vid, did, chksum, objects, v3); }));
}

py::object record_of(const DsRecord& r) {
    if (r.empty) return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
    // Only dicts and lists of this code's own are filled: no Python code runs on the way.
    py::list indexList;
    py::dict dsdata;
    for (const DsObject& o : r.objects) {
        py::int_ index(o.index), sub(o.subindex);
        PyObject* found = PyDict_GetItemWithError(dsdata.ptr(), index.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        py::object inner = found ? py::reinterpret_borrow<py::object>(found) : py::object(py::dict());
        if (!found) dsdata[index] = inner;
        inner[sub] = to_bytes(o.data);
        indexList.append(py::make_tuple(index, sub));
    }
    return py::make_tuple(py::int_(r.vid), py::int_(r.did), py::int_(r.chksum), indexList, dsdata, py::none());
}

// _processDataStorageData(numChunks, chunks, isV3=False)
py::object process_ds_data(Args& a) {
    const long long count = int_of(a[0], "numChunks");
    std::map<long long, Bytes> chunks;
    for (long long i = 0; i < count; ++i) {
        Ref key = int_ref(i);
        const int has = PySequence_Contains(a[1].ptr(), key.get());
        if (has < 0) throw py::error_already_set();
        if (!has) break;  // the decoder names the missing chunk
        Ref chunk = Ref::steal(PyObject_GetItem(a[1].ptr(), key.get()));
        chunks[i] = bytes_of(chunk, "chunk");
    }
    const bool v3 = a.size() > 2 && is_true(a[2]);
    return record_of(codec([&] { return decode_ds_image(count, chunks, v3); }));
}

// _crc16Xmodem(data, crc=0xFFFF)
py::object crc_op(Args& a) {
    const long long start = a.size() > 1 && !none(a[1]) ? int_of(a[1], "crc") : 0xFFFF;
    return py::int_(crc16(bytes_of(a[0], "data"), static_cast<uint16_t>(start & 0xFFFF)));
}

// _genDataStorageChunk(port, cnt, data)
py::object gen_chunk(Args& a) {
    const long long port = int_of(a[0], "port"), cnt = int_of(a[1], "cnt");
    const Bytes data = bytes_of(a[2], "data");
    return to_bytes(codec([&] { return ds_chunk(port, cnt, data); }));
}

// ---- instance operations ----

// _getDioPort(self, port)
py::object dio_port(Args& a) {
    return steal_or_throw(PyNumber_Add(getattr(a[0], attr_name("numPorts")).ptr(), a[1].ptr()));
}

// _checkPortRet(self, port, rport)
py::object check_port_ret(Args& a) {
    check_reply_port(int_of(a[1], "port"), a[2]);
    return py::none();
}

// getStatusPdInvalid(self, port): false for a port without a status entry.
py::object status_pd_invalid(Args& a) {
    Ref status = get_attr(a[0], attr_name("_status"));
    if (!PyList_Check(status.get())) wrong_type("_status", "list", status);
    const long long port = int_of(a[1], "port");
    if (port < 0 || port >= static_cast<long long>(PyList_GET_SIZE(status.get()))) return py::bool_(false);
    Ref entry = Ref::borrow(PyList_GET_ITEM(status.get(), port));
    return py::bool_((int_of(entry, "status") & 8) != 0);
}

// _setCommand(self, port, cmd, noLock=False): the result byte after the reply's port.
py::object set_command(py::handle self, long long port, long long cmd, bool noLock) {
    const Bytes t = codec([&] { return port_command(port, cmd); });
    Ref stat = stat_of(self, port);
    Reply r = process_tmg(self, t, stat, {{"raiseErr", flag(false)}, {"retPort", flag(true)}, {"noLock", flag(noLock)}});
    const Bytes payload = accepted_payload(self, r);
    if (payload.empty()) throw Error("DriverException", unexpected_response(address_of(self), payload));
    return py::int_(payload[0]);
}

// The caller's statistics entry, or the port's.
Ref stat_or_port(py::handle self, py::handle stat, long long port) {
    return none(stat) ? stat_of(self, port) : Ref::borrow(stat);
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object isdu_read_op(Args& a) {
    const long long port = int_of(a[1], "port");
    const long long index = int_in(a[2], "index", 0, 0xFFFF), sub = int_in(a[3], "subIdx", 0, 0xFF);
    const auto t = codec([&] { return isdu_read_frame(port, index, sub); });
    Ref stat = stat_or_port(a[0], a[4], port);
    Ref conf = int_ref(code::ISDU_READ_CONF);
    Reply r = process_tmg_read(a[0], t, stat, conf, a[5], flag(is_true(a[6])));
    check_reply_port(port, r.port);
    Bytes copied;
    const ByteSpan payload = none(r.payload) ? ByteSpan() : bytes_view(r.payload, copied, "reply payload");
    return to_bytes(codec([&] { return isdu_read_value(payload); }));
}

// write(self, port, index, subIdx, data, stat, iodd=None)
py::object isdu_write_op(Args& a) {
    const long long port = int_of(a[1], "port");
    Ref stat = stat_or_port(a[0], a[5], port);
    const long long index = int_in(a[2], "index", 0, 0xFFFF), sub = int_in(a[3], "subIdx", 0, 0xFF);
    const Bytes data = bytes_of(a[4], "data");
    const Bytes t = codec([&] { return isdu_write(port, index, sub, data); });
    Ref conf = int_ref(code::ISDU_WRITE_CONF);
    Reply r = process_tmg(a[0], t, stat, {{"confCode", conf}, {"iodd", a[6]}, {"retPort", flag(true)}});
    check_reply_port(port, r.port);
    return py::int_(0);
}

// dataStorageCommand(self, port, cmd, iodd=None)
py::object ds_command_op(Args& a) {
    const long long port = int_of(a[1], "port");
    const Bytes t = codec([&] { return ds_command(port, int_of(a[2], "cmd")); });
    Ref stat = stat_of(a[0], port);
    process_tmg(a[0], t, stat, {{"iodd", a[3]}});
    return py::none();
}

// _processDioEvent(self, port, event)
py::object dio_event(Args& a) {
    Ref port = Ref::borrow(a[1]);
    bool dio = false;
    if (!port.is_none()) {
        Ref n = get_attr(a[0], attr_name("numPorts"));
        const int ge = PyObject_RichCompareBool(port.get(), n.get(), Py_GE);
        if (ge < 0) throw py::error_already_set();
        dio = ge == 1;
        if (dio) port = Ref::steal(PyNumber_Subtract(port.get(), n.get()));
    }
    return py::make_tuple(port.handle(), a[2], py::bool_(dio));
}

}  // namespace codec_ops

py::object tmg_set_command(py::handle self, long long port, long long cmd, bool noLock) {
    using namespace codec_ops;
    return set_command(self, port, cmd, noLock);
}

void add_tmg_master_ops(family::Bodies& b) {
    using namespace codec_ops;
    b["_cqToRaw"] = [](Args& a) { return to_raw_op(Pin::CQ, a[0]); };
    b["_dioToRaw"] = [](Args& a) { return to_raw_op(Pin::DIO, a[0]); };
    b["_cqFromRaw"] = [](Args& a) { return from_raw_op(Pin::CQ, a); };
    b["_dioFromRaw"] = [](Args& a) { return from_raw_op(Pin::DIO, a); };
    b["_modeToRaw"] = mode_to_raw_op;
    b["_modeFromRaw"] = mode_from_raw_op;
    b["_genDataStorageData"] = gen_ds_data;
    b["_processDataStorageData"] = process_ds_data;
    b["_crc16Xmodem"] = crc_op;
    b["_genDataStorageChunk"] = gen_chunk;
    b["_getDioPort"] = dio_port;
    b["_checkPortRet"] = check_port_ret;
    b["getStatusPdInvalid"] = status_pd_invalid;
    b["_setCommand"] = [](Args& a) {
        return set_command(a[0], int_of(a[1], "port"), int_of(a[2], "cmd"), a.size() > 3 && is_true(a[3]));
    };
    b["read"] = isdu_read_op;
    b["write"] = isdu_write_op;
    b["dataStorageCommand"] = ds_command_op;
    b["_processDioEvent"] = dio_event;
}

}  // namespace tv::tmg
