// ISDU read and write, device identification and data storage of an ifm master.
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv::ifm {

namespace isdu_ops {

using namespace family;

// The bytes of a hex text the master sent for `adr`.
Bytes reply_hex(py::handle value, const std::string& adr) {
    if (none(value)) throw Error("DriverException", "No value in reply for " + adr);
    if (!PyUnicode_Check(value.ptr()))
        throw Error("TypeError", std::string("fromhex() argument must be str, not ") + Py_TYPE(value.ptr())->tp_name);
    const std::string text = str_of(value, "value");
    return codec([&] { return hex_decode(text); });
}

Ref stat_or_port(py::handle self, py::handle stat, const Ref& port) {
    if (!none(stat) && is_true(stat)) return Ref::borrow(stat);
    return ifm_stat(self, port);
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object read(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    const long long index = int_of(a[2], "index"), sub = int_of(a[3], "subIdx");
    Ref p = int_ref(port);
    Ref stat = stat_or_port(self, a[4], p);
    std::string adr = device_address(port);
    adr += "iolreadacyclic";
    Ref at = text_ref(adr), data = text_ref(isdu_read_data(index, sub));
    std::string plain;
    Ref value = ifm_tlg_value(self, at, stat, data, a[5], flag(is_true(a[6])), &plain);
    // A plain answer's value, read as its text would be.
    if (!value) return to_bytes(codec([&] { return hex_decode(plain); }));
    return to_bytes(reply_hex(value, adr));
}

// write(self, port, index, subIdx, data, stat, iodd=None) -> 0 or the code of a refused request
py::object write(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    const long long index = int_of(a[2], "index"), sub = int_of(a[3], "subIdx");
    const Bytes value = bytes_of(a[4], "data");
    Ref p = int_ref(port);
    Ref stat = stat_or_port(self, a[5], p);
    Ref at = text_ref(device_address(port) + "iolwriteacyclic");
    Ref data = text_ref(isdu_write_data(index, sub, value));
    Ref refused = ifm_halvix_attr("RequestException");
    Ref exc;
    try {
        call_kw(self, "_getTlg", {at, stat, data}, {{"iodd", a[6]}});
    } catch (py::error_already_set& e) {
        if (!e.matches(refused.get())) throw;
        exc = Ref::borrow(e.value());
    }
    if (exc) return get_attr(exc, attr_name("code")).object();
    return int_ref(0).object();
}

bool iterable(py::handle v) {
    PyObject* it = PyObject_GetIter(v.ptr());
    if (it) {
        Py_DECREF(it);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// The identification value of `raw`: its bytes without zero bytes, as strict UTF-8.
Ref ident_text(py::handle raw) {
    const Bytes b = bytes_of(raw, "read result");
    std::string s;
    for (uint8_t c : b)
        if (c) s += static_cast<char>(c);
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None)
py::object device_info(Args& a) {
    py::handle self = a[0], ports = a[1];
    Ref parsed_raw = call_kw(self, "_parsePorts", {ports});
    Ref parsed = Ref::from(snapshot(parsed_raw));
    Ref api = get_attr(get_attr(halvix(), attr_name("CommonDriverManager")), attr_name("iodd"));
    Ref logger = !none(a[3]) && is_true(a[3]) ? Ref::borrow(a[3]) : get_attr(api, attr_name("_logger"));
    Ref indexes;
    if (iterable(a[2])) {
        indexes = Ref::from(snapshot(a[2]));
    } else {
        indexes = Ref::steal(PyList_New(0));
        ifm_list_add(indexes, a[2]);
    }
    Ref address = held(master_state(), self, kMasterAddress);
    Ref get_ident_name = ifm_master_attr("getIdentName");
    Ref sixteen = int_ref(16), eighteen = int_ref(18), zero = int_ref(0);
    Ref reading = text_ref("reading index %s");
    Ref results = Ref::steal(PyList_New(0));
    for (Py_ssize_t pi = 0; pi < PyList_GET_SIZE(parsed.get()); ++pi) {
        Ref port = Ref::borrow(PyList_GET_ITEM(parsed.get(), pi));
        Ref info = Ref::steal(PyDict_New());
        Ref mode = call_kw(self, "getPortMode", {port});
        Ref mode_cls = ifm_master_attr("Mode");
        bool active = false;
        if (ifm_isinstance(mode, mode_cls)) {
            Ref r = call_kw(mode, "activated", {});
            active = is_true(r);
        }
        if (active) {
            bool has_data = false;
            for (Py_ssize_t ii = 0; ii < PyList_GET_SIZE(indexes.get()); ++ii) {
                Ref index = Ref::borrow(PyList_GET_ITEM(indexes.get(), ii));
                Ref var = family::host_index_var(api, index);
                if (!is_true(var)) continue;
                Ref name = call(get_ident_name, index, var);
                Ref value;
                bool failed = false;
                std::string failure;
                Ref exc;
                try {
                    call_method(logger, attr_name("rw"), reading, index);
                    Ref stat = ifm_stat(self, port);
                    Ref raw = call_kw(self, "read", {port, index, zero, stat, api});
                    if (!has_data) has_data = is_true(raw);
                    value = ident_text(raw);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed = true;
                    exc = Ref::borrow(e.value());
                } catch (const Error& e) {
                    failed = true;
                    failure = e.what();
                }
                if (failed) {
                    if (!exc) exc = text_ref(failure);
                    ifm_log("debug", "%s, port %s: read device info index %s: %s", {address, port, index, exc});
                    if (ifm_equals(index, sixteen) || ifm_equals(index, eighteen)) break;
                    value = Ref::borrow(Py_None);
                }
                ifm_set_item(info, name, value);
            }
            if (!has_data) info = Ref::steal(PyDict_New());
        }
        ifm_list_add(results, info);
    }
    if (PyList_GET_SIZE(results.get()) == 1 && !PyList_Check(ports.ptr()))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(results.get(), 0));
    return std::move(results).object();
}

// ---- data storage ----

std::string ds_base(long long port) { return port_address(port) + "datastorage/"; }

// _readDsChunkSize(self, port, base, stat)
py::object read_chunk_size(Args& a) {
    py::handle self = a[0];
    Ref adr = Ref::steal(PyNumber_Add(a[2].ptr(), text_ref("chunksize/getdata").get()));
    Ref refused = ifm_halvix_attr("RequestException");
    Ref exc;
    try {
        return call_kw(self, "_getTlgValue", {adr, a[3]}).object();
    } catch (py::error_already_set& e) {
        if (!e.matches(refused.get())) throw;
        exc = Ref::borrow(e.value());
    }
    Ref code = get_attr(exc, attr_name("code"));
    Ref c404 = int_ref(404);
    if (!ifm_equals(code, c404)) ifm_raise(exc);
    Ref info = get_attr(self, attr_name("_masterInfo"));
    std::string product = "None", firmware = "None";
    if (PyDict_Check(info.get())) {
        PyObject* pn = PyDict_GetItemString(info.get(), "Product Name");
        PyObject* fw = PyDict_GetItemString(info.get(), "Firmware Version");
        if (pn) product = loose_text(pn);
        if (fw) firmware = loose_text(fw);
    }
    throw Error("NotSupportedError", "Data Storage read/write not supported by this master/firmware at " +
                                         address_of(self) + ": ifm " + product + ", fw " + firmware);
}

// The chunk size the master reported, as a plan for `size` bytes.
ChunkPlan plan_of(py::handle chunk, std::uint64_t size) {
    if (!PyLong_Check(chunk.ptr()) || PyBool_Check(chunk.ptr()))
        throw Error("DriverException", "Invalid data storage chunk size: " + loose_text(chunk));
    const std::optional<long long> c = long_value(chunk);
    if (!c || *c <= 0) throw Error("DriverException", "Invalid data storage chunk size: " + loose_text(chunk));
    return ChunkPlan(size, *c);
}

// _readDataStorage(self, port, iodd=None) -> (count, {i: bytes}) or (0, None)
py::object read_ds(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    Ref p = int_ref(port);
    Ref stat = ifm_stat(self, p);
    const std::string base = ds_base(port);
    Ref b = text_ref(base);
    Ref chunk = call_kw(self, "_readDsChunkSize", {p, b, stat});
    plan_of(chunk, 0);
    Ref size_at = text_ref(base + "size/getdata");
    Ref size = call_kw(self, "_getTlgValueNotAvail", {size_at, stat});
    if (none(size) || !is_true(size)) return py::make_tuple(0, py::none());
    const std::optional<long long> s = PyLong_Check(size.get()) && !PyBool_Check(size.get()) ? long_value(size)
                                                                                             : std::nullopt;
    if (!s || *s < 0) throw Error("DriverException", "Invalid data storage size: " + loose_text(size));
    const ChunkPlan plan = plan_of(chunk, static_cast<std::uint64_t>(*s));
    Ref chunks = Ref::steal(PyDict_New());
    Ref blob_at = text_ref(base + "getblobdata");
    for (std::uint64_t i = 0; i < plan.count(); ++i) {
        Ref request = Ref::steal(PyDict_New());
        Ref pos = Ref::steal(PyLong_FromUnsignedLongLong(plan.pos(i)));
        Ref length = Ref::steal(PyLong_FromUnsignedLongLong(plan.length(i)));
        if (PyDict_SetItemString(request.get(), "pos", pos.get()) < 0 ||
            PyDict_SetItemString(request.get(), "length", length.get()) < 0)
            throw py::error_already_set();
        Ref reply = call_kw(self, "_getTlgData", {blob_at, stat, request});
        Ref key = text_ref("data");
        Ref text = Ref::steal(PyObject_GetItem(reply.get(), key.get()));
        if (!PyUnicode_Check(text.get())) throw Error("TypeError", "data storage chunk must be Base64 text");
        const std::string t = str_of(text, "data");
        const Bytes bytes = codec([&] { return base64_decode(t); });
        Ref number = Ref::steal(PyLong_FromUnsignedLongLong(i));
        Ref value = bytes_ref(bytes);
        ifm_set_item(chunks, number, value);
    }
    Ref count = Ref::steal(PyLong_FromUnsignedLongLong(plan.count()));
    return Ref::steal(PyTuple_Pack(2, count.get(), chunks.get())).object();
}

// _writeDataStorage(self, port, data, iodd=None)
py::object write_ds(Args& a) {
    py::handle self = a[0];
    const long long port = ifm_port(a[1]);
    const Bytes image = bytes_of(a[2], "data");
    Ref p = int_ref(port);
    const std::string base = ds_base(port);
    Ref stat = ifm_stat(self, p);
    Ref b = text_ref(base);
    Ref chunk = call_kw(self, "_readDsChunkSize", {p, b, stat});
    const ChunkPlan plan = plan_of(chunk, image.size());
    Ref start_at = text_ref(base + "start_stream_set"), size = text_ref(stream_start_data(image.size()));
    call_kw(self, "_getTlg", {start_at, stat, size}, {{"iodd", a[3]}});
    pause_seconds(1.0);
    Ref chunk_at = text_ref(base + "stream_set");
    for (std::uint64_t i = 0; i < plan.count(); ++i) {
        Ref data = text_ref(stream_chunk_data(ByteSpan(image).subspan(plan.pos(i), plan.length(i))));
        call_kw(self, "_getTlg", {chunk_at, stat, data});
        pause_seconds(0.01);
    }
    return py::none();
}

// getDataStorage(self, port, iodd=None)
py::object get_ds(Args& a) {
    py::handle self = a[0];
    Ref read = locked_transfer(self, [&] { return call_kw(self, "_readDataStorage", {a[1], a[2]}); });
    as_tuple(read, "_readDataStorage result");
    if (PyTuple_GET_SIZE(read.get()) != 2) throw Error("ValueError", "_readDataStorage must give two values");
    Ref tmg = ifm_vendor_attr("TmgMasterDriver");
    return call_kw(tmg, "_processDataStorageData",
                   {PyTuple_GET_ITEM(read.get(), 0), PyTuple_GET_ITEM(read.get(), 1), flag(false)})
        .object();
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)
py::object set_ds(Args& a) {
    py::handle self = a[0];
    Ref tmg = ifm_vendor_attr("TmgMasterDriver");
    Ref image = call_kw(tmg, "_genDataStorageData", {a[2], a[3], a[4], a[5], a[6], a[7]});
    locked_transfer(self, [&] { return call_kw(self, "_writeDataStorage", {a[1], image, a[8]}); });
    return py::none();
}

// dataStorageCommand(self, port, cmd, iodd=None)
py::object ds_command(Args& a) {
    py::handle self = a[0];
    Ref upload = get_attr(ifm_master_attr("DataStorageCmd"), attr_name("UPLOAD"));
    if (!ifm_equals(a[2], upload)) throw Error("NotSupportedError", "Data Storage command not supported by ifm masters");
    Ref index = int_ref(2), sub = int_ref(0), value = bytes_ref(Bytes{0x05});
    Ref code = call_kw(self, "write", {a[1], index, sub, value, Py_None});
    Ref zero = int_ref(0);
    if (ifm_equals(code, zero)) return py::none();
    Ref comm = held(master_state(), self, kMasterCommAddr);
    Ref address = comm.is_none() ? held(master_state(), self, kMasterAddress) : std::move(comm);
    Ref base = ifm_vendor_attr("IfmIpBaseDriver");
    Ref text = call_kw(base, "_getCodeText", {code});
    Ref head = text_ref("Request failed for "), sep = text_ref(": ");
    Ref address_text = Ref::steal(PyObject_Str(address.get()));
    Ref code_text = Ref::steal(PyObject_Str(text.get()));
    Ref m1 = Ref::steal(PyNumber_Add(head.get(), address_text.get()));
    Ref m2 = Ref::steal(PyNumber_Add(m1.get(), sep.get()));
    Ref message = Ref::steal(PyNumber_Add(m2.get(), code_text.get()));
    Ref exc = call(ifm_halvix_attr("RequestException"), message, code);
    ifm_raise(exc);
}

}  // namespace isdu_ops

void add_ifm_isdu_ops(family::Bodies& b) {
    using namespace isdu_ops;
    b["read"] = read;
    b["write"] = write;
    b["getDeviceInfo"] = device_info;
    b["_readDsChunkSize"] = read_chunk_size;
    b["_readDataStorage"] = read_ds;
    b["_writeDataStorage"] = write_ds;
    b["getDataStorage"] = get_ds;
    b["setDataStorage"] = set_ds;
    b["dataStorageCommand"] = ds_command;
}

}  // namespace tv::ifm
