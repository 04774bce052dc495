// Process data in and pin inputs, and the data-storage upload and download.
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ops.hpp"

#include <chrono>
#include <cmath>
#include <thread>

namespace tv::tmg {

namespace pd_ops {

using namespace family;


// _parsePdPorts(self, ports, pdSel=1)
long long parse_pd_ports(py::handle self, py::handle ports, long long pdSel) {
    // Maps a selection to the port number of one read telegram. A list is not read port by port:
    // it becomes ALL_PORTS, and process_pd_ret picks the wanted records from the reply.
    long long port;
    if (PyLong_Check(ports.ptr())) {
        port = int_of(ports, "port");
    } else if (PyFloat_Check(ports.ptr())) {
        const double v = PyFloat_AsDouble(ports.ptr());
        // NaN, infinities and huge values are refused first, because converting them to an integer
        // type is undefined in C++. Accepted values are cut toward zero, so 2.9 becomes port 2.
        if (!std::isfinite(v) || std::fabs(v) > 1e15) throw Error("ValueError", "port out of range");
        port = static_cast<long long>(std::trunc(v));
    } else {
        // What is no port number fails here as the port parser says, before anything is sent.
        if (!none(ports)) master_parse_ports(self, ports);
        return ALL_PORTS;
    }
    // The digital pins follow the C/Q ports in the numbering: with 8 ports, pin 3 is read as port
    // 11.
    if (pdSel == 2) port += num_ports(self);
    return port;
}

// The `_status` list of the master as integers; written back entry by entry.
struct StatusStore {
    // This is the master's own list object, held by reference, so write_back changes what other
    // users of the list see.
    Ref list;
    // Working copy for the decoders, cut to the low byte of each entry. They change this vector
    // and not the Python list.
    std::vector<int> values;
    explicit StatusStore(py::handle self) : list(get_attr(self, attr_name("_status"))) {
        as_list(list, "_status");
        // An entry's __index__ may change the list: its length is read anew and the entry held.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
            Ref h = Ref::borrow(PyList_GET_ITEM(list.get(), i));
            values.push_back(static_cast<int>(int_of(h, "status") & 0xFF));
        }
    }
    // The argument must be a copy of values taken before decoding and of the same length. Only
    // entries the decoder changed are stored, so the others keep their Python objects; the length
    // of the list is checked again in case it has shrunk meanwhile.
    void write_back(const std::vector<int>& before) {
        for (std::size_t i = 0; i < values.size() && i < static_cast<std::size_t>(PyList_GET_SIZE(list.get())); ++i)
            if (values[i] != before[i]) {
                Ref index = int_ref(static_cast<long long>(i)), value = int_ref(values[i]);
                if (PyObject_SetItem(list.get(), index.get(), value.get()) < 0) throw py::error_already_set();
            }
    }
};

// _processPdIn(self, ret, port, code): one bytearray, or a list of them for port 255.
py::object process_pd_in(py::handle self, py::handle ret, long long port, long long c) {
    const Bytes payload = bytes_of(ret, "ret");
    StatusStore store(self);
    // The copy has to be taken before decoding, since the decoders update store.values in place.
    const std::vector<int> before = store.values;
    const uint8_t code8 = static_cast<uint8_t>(c & 0xFF);
    if (port != ALL_PORTS) {
        const Bytes one = codec([&] { return decode_pd_one(payload, port, code8, num_ports(self), store.values); });
        // Reached only when decoding succeeded. A malformed payload throws above and leaves the
        // status list of the master untouched.
        store.write_back(before);
        return to_bytearray(one);
    }
    // One all-ports payload yields a record per port and may update several status entries in the
    // same pass.
    std::vector<Bytes> records = codec([&] { return decode_pd_all(payload, code8, store.values); });
    store.write_back(before);
    py::list out;
    for (const Bytes& r : records) out.append(to_bytearray(r));
    return out;
}

// Data becomes a new bytearray, an integer item is read with its lowest byte first, and any other
// kind gives None.
py::object item_value(const PdItem& i) {
    if (i.kind == PdItem::Data) return to_bytearray(i.data);
    if (i.kind == PdItem::Int) return int_le(i.data);
    return py::none();
}

// _processPDret(ports, retPD, pdSel), class-level.
py::object process_pd_ret(py::handle ports, py::handle retPD, long long pdSel) {
    // Reduces the selection to one of three forms and the data to one record or a list of records,
    // then lets pd_result choose. No master is needed, which is why this works at class level.
    Sel sel = Sel::List;
    std::vector<long long> list;
    if (none(ports)) {
        sel = Sel::None;
    } else if (PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr())) {
        // The number itself is not passed on; pd_result learns only that a single port was asked
        // for.
        sel = Sel::Number;
    } else {
        Ref items = Ref::from(snapshot(ports));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            // Entries go through int(), so a float in the list such as 2.0 selects port 2, in line
            // with the single-number case.
            Ref asint = Ref::steal(PyNumber_Long(PyList_GET_ITEM(items.get(), i)));
            list.push_back(int_of(asint, "port"));
        }
    }
    // Anything with a buffer, such as the bytearray for one port, is one record; everything else
    // is walked as a list of records.
    const bool single = PyObject_CheckBuffer(retPD.ptr());
    Bytes one;
    std::vector<Bytes> records;
    if (single) {
        one = bytes_of(retPD, "retPD");
    } else {
        Ref items = Ref::from(snapshot(retPD));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i)
            records.push_back(bytes_of(PyList_GET_ITEM(items.get(), i), "record"));
    }
    const PdRet r = codec([&] { return pd_result(sel, list, single, one, records, static_cast<int>(pdSel)); });
    // A single result is returned bare, and an empty one as None rather than as an empty list.
    if (!r.list) return r.items.empty() ? py::object(py::none()) : item_value(r.items[0]);
    py::list out;
    for (const PdItem& i : r.items) out.append(item_value(i));
    return out;
}

// _readProcessData(self, ports, stat, code, pdSel=1, noLock=False)
py::object read_pd(py::handle self, py::handle ports, py::handle stat, long long c, long long pdSel, bool noLock) {
    // The telegram port comes from the selection before anything is sent. After the exchange the
    // reply is checked, decoded into records with the status list updated, and finally cut down to
    // the ports and the part named by pdSel.
    const long long port = parse_pd_ports(self, ports, pdSel);
    const Bytes t = codec([&] { return pd_read(static_cast<uint8_t>(field(c, 8, "code")), port); });
    // An all-ports read belongs to no single port, so its stat is built with -1.
    Ref st = none(stat) ? stat_of(self, port < ALL_PORTS ? port : -1) : Ref::borrow(stat);
    Reply r = process_tmg(self, t, st, {{"raiseErr", flag(false)}, {"retPort", flag(true)}, {"noLock", flag(noLock)}});
    const Bytes payload = accepted_payload(self, r);
    // A reply for another port is another request's value.
    check_reply_port(port, r.port);
    Ref pd = bytes_ref(payload);
    // The decoder gets the telegram port, with the pin offset included, while the selection step
    // below gets the caller's original argument.
    Ref retPD = Ref::from(process_pd_in(self, pd, port, c));
    return process_pd_ret(ports, retPD, pdSel);
}

// ---- data-storage transfers ----

// _readDataStorageChunk(self, stat, iodd=None) -> (payload, index, final, length)
Chunk read_chunk(py::handle self, py::handle stat) {
    // Only receives: the upload request is sent once by read_ds, and each call here takes the next
    // chunk.
    Ref t = call_kw(self, "_recvTMG", {stat}, {});
    Ref res = call_kw(self, "_processTMGmsg", {t, int_ref(code::DS_UPLOAD)}, {{"retPort", flag(true)}});
    as_tuple(res, "_processTMGmsg result");
    // With retPort set the result must have three entries; the size is checked because
    // PyTuple_GET_ITEM does no bounds check.
    if (PyTuple_GET_SIZE(res.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    py::handle first = PyTuple_GET_ITEM(res.get(), 0), second = PyTuple_GET_ITEM(res.get(), 1);
    // None in the first place marks a failed chunk. The second entry then holds the bytes of the
    // reply, if there are some, and they go into the message in hex.
    if (none(first)) {
        const Bytes rest = none(second) ? Bytes{} : bytes_of(second, "reply");
        throw Error("DriverException", "Failed to read data storage chunk: " + hex(rest, " "));
    }
    const Bytes payload = bytes_of(first, "chunk");
    return codec([&] { return decode_chunk_payload(payload); });
}

py::object chunk_record(const Chunk& c) {
    return py::make_tuple(to_bytes(c.payload), py::int_(c.index), py::bool_(c.final), py::int_(c.length));
}

// _readDataStorage(self, port, iodd=None) -> (count, {index: data})
py::object read_ds(py::handle self, long long port) {
    const Bytes t = codec([&] { return ds_upload(port); });
    // A single request starts the upload. No further request is sent between the chunks.
    call_kw(self, "_sendTMGdata", {bytes_ref(t)}, {});
    Ref stat = stat_of(self, port);
    Upload up;
    // Upload collects the chunks by index and reports when the set is complete. A failed chunk
    // throws out of the loop, so no partial result is returned.
    while (!up.add(read_chunk(self, stat))) {
    }
    py::dict chunks;
    for (const auto& [index, data] : up.chunks) chunks[py::int_(index)] = to_bytes(data);
    return py::make_tuple(py::int_(up.count), chunks);
}


// _writeDataStorage(self, port, data, iodd=None)
py::object write_ds(py::handle self, long long port, py::handle data, py::handle iodd) {
    // The image is held here for the whole transfer, because the chunks below are views into it.
    const Bytes image = bytes_of(data, "data");
    const Bytes t = codec([&] { return ds_download(port); });
    Ref stat = stat_of(self, port);
    Reply r = process_tmg(self, t, stat, {{"iodd", iodd}, {"retPort", flag(true)}, {"noLock", flag(true)}});
    // The reply must belong to the requested port, as its payload decides the chunk size for the
    // rest of the transfer.
    check_reply_port(port, r.port);
    const Bytes payload = none(r.payload) ? Bytes{} : bytes_of(r.payload, "reply payload");
    const std::size_t size = codec([&] { return download_chunk_size(payload); });
    // The plan depends on the size the master answered with, so the image can be split only after
    // the request was accepted.
    const std::vector<ChunkPlan> plan = codec([&] { return plan_download(image.size(), size); });
    const std::string address = address_of(self);
    // The wait comes once, between the accepted request and the first chunk.
    pause_seconds(1.0);
    for (const ChunkPlan& c : plan) {
        try {
            Ref part = bytes_ref(ByteSpan(image).subspan(c.offset, c.length));
            call_kw(self, "_setDataStorageChunk", {int_ref(port), int_ref(c.cnt), part, stat, iodd}, {});
        } catch (py::error_already_set& e) {
            // KeyboardInterrupt and SystemExit do not derive from Exception. They pass through
            // unchanged, so an interrupt is not turned into a driver error.
            if (!e.matches(PyExc_Exception)) throw;
            const std::string text = loose_text(e.value());
            // The low seven bits of cnt are the chunk number: 0x83 is reported as chunk nr 3.
            // Throwing ends the loop, so later chunks are not sent.
            throw Error("DriverException", "Failed to send DS chunk nr " + std::to_string(c.cnt & 0x7F) + " for " +
                                               address + ": " + text);
        } catch (const Error& e) {
            // Errors raised in C++ get the same text as those from Python, so the caller sees one
            // form of failure.
            throw Error("DriverException", "Failed to send DS chunk nr " + std::to_string(c.cnt & 0x7F) + " for " +
                                               address + ": " + e.what());
        }
        // A chunk with bit 0x80 set in cnt is followed by no pause; the others are spaced by 10
        // ms.
        if (!(c.cnt & 0x80)) pause_seconds(0.01);
    }
    return py::none();
}


}  // namespace pd_ops

// The four functions from here on make the bodies in pd_ops callable from tmg_out_ops.cpp, which
// repeats their declarations.
py::object tmg_process_pd_in(py::handle self, py::handle ret, long long port, long long code) {
    using namespace pd_ops;
    return process_pd_in(self, ret, port, code);
}
py::object tmg_process_pd_ret(py::handle ports, py::handle retPD, long long pdSel) {
    using namespace pd_ops;
    return process_pd_ret(ports, retPD, pdSel);
}
py::object tmg_read_pd(py::handle self, py::handle ports, py::handle stat, long long code, long long pdSel, bool noLock) {
    using namespace pd_ops;
    return read_pd(self, ports, stat, code, pdSel, noLock);
}
long long tmg_parse_pd_ports(py::handle self, py::handle ports, long long pdSel) {
    using namespace pd_ops;
    return parse_pd_ports(self, ports, pdSel);
}

void add_tmg_pd_ops(family::Bodies& b) {
    using namespace pd_ops;
    // _parsePdPorts(self, ports, pdSel=1)
    b["_parsePdPorts"] = [](Args& a) { return py::object(py::int_(parse_pd_ports(a[0], a[1], int_arg(a, 2, 1)))); };
    // _processPdIn(self, ret, port, code)
    b["_processPdIn"] = [](Args& a) { return process_pd_in(a[0], a[1], int_of(a[2], "port"), int_of(a[3], "code")); };
    // _processPDret(ports, retPD, pdSel), class-level
    b["_processPDret"] = [](Args& a) { return process_pd_ret(a[0], a[1], int_of(a[2], "pdSel")); };
    // _readProcessData(self, ports, stat, code, pdSel=1, noLock=False)
    b["_readProcessData"] = [](Args& a) {
        // The code has no default in this internal form; the public reads below each fix code and
        // pdSel and leave the rest to read_pd.
        return read_pd(a[0], a[1], a[2], int_of(a[3], "code"), int_arg(a, 4, 1), flag_arg(a, 5, false));
    };
    // readProcessData(self, ports=None, stat=None, noLock=False)
    b["readProcessData"] = [](Args& a) { return read_pd(a[0], a[1], a[2], code::PD_IN, 1, flag_arg(a, 3, false)); };
    // getWriteProcessData(self, ports=None, stat=None)
    b["getWriteProcessData"] = [](Args& a) { return read_pd(a[0], a[1], a[2], code::PD_OUT_READBACK, 1, false); };
    // readDigitalInput(self, ports=None, stat=None)
    b["readDigitalInput"] = [](Args& a) { return read_pd(a[0], a[1], a[2], code::PD_IN, 2, false); };
    // readSioInput(self, ports=None, stat=None)
    b["readSioInput"] = [](Args& a) { return read_pd(a[0], a[1], a[2], code::PD_IN, 3, false); };
    // _readDataStorageChunk(self, stat, iodd=None)
    b["_readDataStorageChunk"] = [](Args& a) { return chunk_record(read_chunk(a[0], a[1])); };
    // _readDataStorage(self, port, iodd=None)
    b["_readDataStorage"] = [](Args& a) { return read_ds(a[0], int_of(a[1], "port")); };
    // _writeDataStorage(self, port, data, iodd=None)
    b["_writeDataStorage"] = [](Args& a) {
        return write_ds(a[0], int_of(a[1], "port"), a[2], a.size() > 3 ? a[3] : py::handle(Py_None));
    };
}

}  // namespace tv::tmg
