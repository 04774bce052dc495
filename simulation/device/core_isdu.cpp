// ISDU read and write of the simulated device core.
#include "simulation/device/bit_field.hpp"
#include "simulation/device/crc32.hpp"
#include "simulation/device/ds_object.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

using namespace pybind11::literals;

bool gt_zero(py::handle v) {
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool equals(py::handle v, long long n) {
    auto x = as_ll(v);
    return x && *x == n;
}

// The four values of the description of (index, subindex).
py::tuple variable_ex(py::handle iodd, py::handle index, py::handle sub_idx) {
    py::object r = call(iodd, "_getVariableEx", index, sub_idx, py::bool_(true));
    return py::tuple(r);
}

py::object bit_string(const Bytes& b) { return sim_attr("bitstring").attr(nm("BitArray"))(to_bytes(b)); }

// Where a record item or array element of a variable lies: offset, length, type and item name.
struct Field {
    long offset;
    long length;
    py::object type;
    py::object name;
};

Field array_element(py::handle iodd, py::handle var, long long s) {
    py::object arr = field(var, "array");
    long len = static_cast<long>(to_ll(field(arr, "bitLen")));
    long long count = to_ll(field(arr, "count"));
    long long offs = (count - s) * len;
    if (offs < 0) raise_iol(iodd, "Subindex not available");
    return {static_cast<long>(offs), len, field(arr, "type"), py::none()};
}

}  // namespace

py::object core_read(py::handle self, py::handle index, py::handle sub_idx, py::handle access_check, py::handle data) {
    check_valid(self);
    const double t0 = wall_time();
    if (is_blob_channel(self, index, sub_idx)) return read_blob_channel(self);
    py::object iodd = self.attr(nm("iodd"));
    if (call(iodd, "_getIndexVar", index).is_none()) raise_iol(iodd, "Index not available");
    py::tuple desc = variable_ex(iodd, index, sub_idx);
    py::object var = desc[0], sub = desc[1];
    py::object subidx = py::reinterpret_borrow<py::object>(sub_idx);
    const bool sub_gt0 = gt_zero(subidx);
    if (sub_gt0 && !truthy(field(var, "subIdxSupport"))) raise_iol(iodd, "Subindex not available");
    if (truthy(access_check)) {
        py::object rw = field(var, "rw");
        if (text_is(rw, "wo")) raise_iol(iodd, "Access denied");
        if (sub_gt0 && text_is(rw, "rw") && text_is(field(sub, "rw"), "wo")) raise_iol(iodd, "Access denied");
    }
    if (equals(index, 3) && (equals(subidx, 0) || equals(subidx, 4))) update_ds_checksum(self);
    py::object source = py::reinterpret_borrow<py::object>(data);
    if (equals(index, 49) && equals(subidx, 0) && has_blob_channel(self)) {
        int id = state(self).blob.id;
        unsigned v = static_cast<unsigned>(id < 0 ? id + 65536 : id);
        source = to_bytes(Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
    }
    py::object value;
    if (source.is_none()) {
        DeviceState& st = state(self);
        auto key = as_ll(index);
        auto it = key ? st.store.find(*key) : st.store.end();
        value = it == st.store.end() ? py::object(py::none()) : entry_object(it->second);
    } else if (PyDict_Check(source.ptr())) {
        value = source.attr(nm("get"))(index);
    } else {
        value = source;
    }
    if (PyDict_Check(value.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(value);
        if (equals(subidx, 0) && d.size() == 1 && d.contains(py::int_(1))) subidx = py::int_(1);
        value = d.attr(nm("get"))(subidx);
    } else if (sub_gt0 && !value.is_none()) {
        py::object type = field(var, "type");
        const bool is_array = text_is(type, "ArrayT");
        if (is_array || text_is(type, "RecordT")) {
            Bytes stored = buffer_bytes(value);
            long total = static_cast<long>(to_ll(field(var, "bitLen")));
            long offs, len;
            if (is_array) {
                Field f = array_element(iodd, var, to_ll(subidx));
                offs = f.offset;
                len = f.length;
            } else {
                py::object o = field(sub, "bitOffs"), l = field(sub, "bitLen");
                if (o.is_none() || l.is_none()) raise_iol(iodd, "Subindex not available");
                offs = static_cast<long>(to_ll(o));
                len = static_cast<long>(to_ll(l));
            }
            value = to_bytes(cut_field(stored, total, offs, len));
        }
    }
    if (value.is_none()) {
        const bool use_default = truthy(self.attr(nm("readDefaultIfEmpty")));
        py::object zero = self.attr(nm("readZeroIfEmpty"));
        if (use_default || truthy(zero)) {
            py::object v = iodd.attr(nm("_getDefaultValue"))(index, subidx, zero);
            if (!truthy(v) && equals(subidx, 0) && (equals(index, 18) || equals(index, 19))) {
                py::object variants = iodd.attr(nm("ioddVariants"));
                if (truthy(variants)) {
                    py::object first = py::reinterpret_borrow<py::object>(*py::iter(variants));
                    v = first[equals(index, 19) ? "productId" : "name"];
                }
            }
            value = to_bytes(encoded(iodd.attr(nm("_getWriteData"))(index, subidx, v, true, "doLog"_a = false)));
        }
    }
    add_duration(self, "receiveDuration", wall_time() - t0);
    return value;
}

void update_ds_checksum(py::handle self) {
    py::object iodd = self.attr(nm("iodd"));
    Bytes input;
    for (py::handle pair : iodd.attr(nm("_dsIndexes"))) {
        py::object v = core_read(self, pair[py::int_(0)], pair[py::int_(1)], py::bool_(true), py::none());
        if (v.is_none()) continue;
        if (!is_bytes_like(v)) v = v.attr(nm("bytes"));
        Bytes b = buffer_bytes(v);
        input.insert(input.end(), b.begin(), b.end());
    }
    uint32_t sum = crc32(input);
    DeviceState& st = state(self);
    auto it = st.store.find(3);
    if (it != st.store.end() && it->second.kind == StoreEntry::Raw) patch_ds_checksum(it->second.bytes, sum);
}

py::object core_write(py::handle self, py::handle index, py::handle sub_idx, py::handle data, py::handle access_check,
                      py::handle value_check) {
    check_valid(self);
    const double t0 = wall_time();
    if (is_blob_channel(self, index, sub_idx)) return write_blob_channel(self, data);
    py::object iodd = self.attr(nm("iodd"));
    if (call(iodd, "_getIndexVar", index).is_none()) raise_iol(iodd, "Index not available");
    py::tuple desc = variable_ex(iodd, index, sub_idx);
    py::object var = desc[0], sub = desc[1], numbered = desc[2];
    const bool sub_gt0 = gt_zero(sub_idx);
    if (sub_gt0 && (!truthy(field(var, "subIdxSupport")) || !truthy(numbered)))
        raise_iol(iodd, "Subindex not available");
    py::object rw = field(var, "rw");
    if (truthy(access_check)) {
        if (text_is(rw, "ro")) raise_iol(iodd, "Access denied");
        if (sub_gt0 && text_is(rw, "rw") && text_is(field(sub, "rw"), "ro")) raise_iol(iodd, "Access denied");
    }
    const long long key = to_ll(index);
    std::optional<Bytes> stored;
    Bytes written;
    if (!data.is_none()) {
        // A subindex takes part of a value; None would erase the whole index.
        written = buffer_bytes(data);
        py::object type = field(var, "type");
        const long total = static_cast<long>(to_ll(field(var, "bitLen")));
        if (static_cast<long>(written.size()) < byte_len(total) && text_is(type, "StringT"))
            written.resize(static_cast<size_t>(byte_len(total)), 0);
        std::vector<py::object> subs;
        bool partial = false;
        if (!sub_gt0 && text_is(type, "RecordT") && text_is(rw, "rw")) {
            for (py::handle item : field(var, "record").attr(nm("values"))()) {
                py::object own = field(item, "rw");
                if (!own.is_none() && !text_is(own, "ro")) subs.push_back(field(item, "subIdx"));
            }
            partial = !subs.empty();
        }
        if (!partial) subs = {py::reinterpret_borrow<py::object>(sub_idx)};
        long expected = byte_len(total);
        py::object item_name = py::none();
        Bytes value = written;
        if (sub_gt0 || partial) {
            Bytes base;
            bool have = false;
            DeviceState& st = state(self);
            if (st.bp_state == kDownload) {
                auto p = st.pending.find(key);
                if (p != st.pending.end() && p->second.kind == StoreEntry::Raw) base = p->second.bytes, have = true;
            }
            if (!have) {
                auto s = st.store.find(key);
                if (s != st.store.end() && s->second.kind == StoreEntry::Raw) base = s->second.bytes, have = true;
            }
            if (!have) {
                if (!truthy(self.attr(nm("readZeroIfEmpty"))))
                    throw Error("DriverException", "Cannot write sub index of empty record or array");
                base.assign(static_cast<size_t>(byte_len(total)), 0);
            }
            Field f{0, 0, py::none(), py::none()};
            for (const py::object& s : subs) {
                if (text_is(type, "ArrayT")) {
                    f = array_element(iodd, var, to_ll(s));
                } else if (text_is(type, "RecordT")) {
                    py::object name = call(iodd, "_getRecSubName", var, s);
                    py::object item = partial ? py::object(field(var, "record")[name]) : sub;
                    f = {static_cast<long>(to_ll(field(item, "bitOffs"))), static_cast<long>(to_ll(field(item, "bitLen"))),
                         field(item, "type"), name};
                } else {
                    raise_iol(iodd, "Subindex not available");
                }
                if (static_cast<long>(written.size()) < byte_len(f.length) && text_is(f.type, "StringT"))
                    written.resize(static_cast<size_t>(byte_len(f.length)), 0);
                merge_field(base, total, f.offset, f.length, written, partial);
            }
            value = std::move(base);
            if (!partial) {
                expected = byte_len(f.length);
                item_name = text_is(type, "RecordT") ? f.name : py::object(py::none());
            }
        }
        const long given = static_cast<long>(written.size());
        if (given < expected) raise_iol(iodd, "Parameter length underrun");
        if (given > expected) raise_iol(iodd, "Parameter length overrun");
        if (truthy(value_check)) {
            py::object parsed = call(iodd, "_parseIoddData", bit_string(value), var, py::none(), sub_idx, item_name,
                                     py::bool_(false), py::bool_(false));
            iodd.attr(nm("_getWriteData"))(index, sub_idx, parsed, "allowUndefinedValues"_a = false, "doLog"_a = false);
        }
        stored = std::move(value);
    } else if (sub_gt0) {
        raise_iol(iodd, "Parameter length underrun");
    }
    DeviceState& st2 = state(self);
    StoreEntry entry = stored ? StoreEntry::raw(*stored) : StoreEntry{};
    if (st2.bp_state == kDownload && key != 2 && key != 3) {
        st2.pending[key] = std::move(entry);
    } else {
        st2.store[key] = std::move(entry);
    }
    if (stored) {
        if (key == 2 && !stored->empty()) exec_sys_cmd(self, py::int_((*stored)[0]));
        py::object sel = iodd.attr(nm("_pdSelIndex"));
        if (equals(sel, key)) {
            py::object sel_sub = iodd.attr(nm("_pdSelSubIndex"));
            py::object sub_obj = py::reinterpret_borrow<py::object>(sub_idx);
            if (equals(sub_obj, 0) || sub_obj.equal(sel_sub)) {
                py::object v = call(iodd, "_getVar", index);
                py::object mode = sim_attr("SubAccMode").attr(truthy(sel_sub) ? "INDIRECT_RECORD" : "NONE");
                py::object parsed = call(iodd, "_parseIoddData", bit_string(*stored), v, mode, sel_sub, py::none(),
                                         py::bool_(false), py::bool_(false));
                if (!contains(iodd.attr(nm("_pdCondValues")), parsed)) {
                    call(iodd.attr(nm("_logger")), "warning",
                         py::str("Simulator process data selection variable set to invalid value: %s"), parsed);
                } else {
                    call(iodd, "selectProcessData");
                }
            }
        }
        if (key == 3 && equals(sub_idx, 1) && truthy(iodd.attr(nm("_dsIndexes"))) && !written.empty())
            exec_ds_cmd(self, py::int_(written[0]));
    }
    add_duration(self, "receiveDuration", wall_time() - t0);
    py::object shown = stored ? py::object(to_bytes(*stored)) : py::object(py::none());
    try {
        py::object table = self.attr(nm("_writeCallback"));
        py::object master = self.attr(nm("master"));
        py::object address = master.is_none() ? py::object(py::none()) : master.attr(nm("address"));
        py::object port = self.attr(nm("port"));
        auto run = [&](py::object key) {
            py::object cb = table.attr(nm("get"))(key);
            if (!cb.is_none()) cb(address, port, index, sub_idx, shown);
        };
        run(py::make_tuple(index, sub_idx));
        if (sub_gt0) run(py::make_tuple(index, 0));
        run(py::make_tuple(-1, 0));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        call(iodd.attr(nm("_logger")), "error", py::str("Simulator write callback error: %s"), e.value());
    }
    return py::int_(0);
}

void set_write_callback(py::handle self, py::handle index, py::handle sub_idx, py::handle callback) {
    py::object table = self.attr(nm("_writeCallback"));
    py::tuple key = py::make_tuple(index, sub_idx);
    if (truthy(callback)) {
        table[key] = callback;
    } else if (contains(table, key)) {
        table.attr(nm("__delitem__"))(key);
    }
}

}  // namespace tv::sim
