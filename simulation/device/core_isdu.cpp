// ISDU read and write of the simulated device core.
#include "simulation/device/bit_field.hpp"
#include "simulation/device/crc32.hpp"
#include "simulation/device/ds_object.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

using namespace pybind11::literals;

// Plain integers are compared without calling Python. For anything as_ll cannot read, Python's own
// > operator decides.
bool gt_zero(py::handle v) {
    if (auto n = as_ll(v)) return *n > 0;
    Ref zero = new_int(0);
    return compare(v, zero, Py_GT);
}

// A value that as_ll cannot read as an integer equals no number; no Python comparison is tried.
bool equals(py::handle v, long long n) {
    auto x = as_ll(v);
    return x && *x == n;
}

// The first three values of the description of (index, subindex): variable, item, numbered subindex,
// borrowed from the tuple that holds them.
struct VarDesc {
    // Must live as long as the three handles are used, since they own nothing themselves.
    Ref values;
    py::handle var, sub, numbered;
};

// The description's operations that every ISDU operation calls.
enum IoddOp : size_t { kGetIndexVar, kGetVariableEx };
// The IoddOp values select a method by its position here, so the enum and this list must keep the
// same order.
MethodSet& iodd_ops() {
    static MethodSet ops{"_getIndexVar", "_getVariableEx"};
    return ops;
}

// Accepts any sequence by turning it into a tuple. Fewer than three values raise, and further ones
// are ignored.
VarDesc variable_ex(py::handle iodd, py::handle index, py::handle sub_idx) {
    Ref r = iodd_ops().call(iodd, kGetVariableEx, index, sub_idx, Py_True);
    VarDesc d;
    d.values = PyTuple_CheckExact(r.get()) ? std::move(r) : Ref::steal(PySequence_Tuple(r.get()));
    PyObject* t = d.values.get();
    if (PyTuple_GET_SIZE(t) < 3) throw Error("ValueError", "the description's _getVariableEx gave fewer than 3 values");
    d.var = PyTuple_GET_ITEM(t, 0);
    d.sub = PyTuple_GET_ITEM(t, 1);
    d.numbered = PyTuple_GET_ITEM(t, 2);
    return d;
}

// Other covers "ro", a missing entry and unknown text alike. The read path refuses only on the two
// named values, so Other is readable.
enum class Rw { Other, WriteOnly, ReadWrite };

// "wo", "rw" or another value, read as characters.
Rw rw_of(py::handle value) {
    PyObject* v = value.ptr();
    // The length is checked first because PyUnicode_READ_CHAR does no bounds check of its own.
    if (!PyUnicode_Check(v) || PyUnicode_GET_LENGTH(v) != 2) return Rw::Other;
    const Py_UCS4 first = PyUnicode_READ_CHAR(v, 0), second = PyUnicode_READ_CHAR(v, 1);
    if (first == 'w' && second == 'o') return Rw::WriteOnly;
    return first == 'r' && second == 'w' ? Rw::ReadWrite : Rw::Other;
}

// The access right of a variable description. The entry of a dictionary is read where it lies: nothing
// runs before it is compared.
Rw access_of(py::handle desc) {
    if (PyDict_Check(desc.ptr())) {
        static PyObject* const rw = nm("rw").ptr();
        PyObject* v = PyDict_GetItemWithError(desc.ptr(), rw);
        // A null result means either a missing key or a failed look-up, and only the error
        // indicator tells them apart. A missing key gives Other.
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? rw_of(v) : Rw::Other;
    }
    Ref v = field(desc, "rw");
    return rw_of(v);
}

Ref bit_string(const Bytes& b) {
    Ref mod = at(sim_module(), "bitstring");
    Ref cls = at(mod, "BitArray");
    Ref data = own(to_bytes(b));
    return tv::call(cls, data);
}

long to_long(py::handle h) { return static_cast<long>(to_ll(h)); }

// Where a record item or array element of a variable lies: offset, length, type and item name.
struct Field {
    // Offset and length are in bits.
    long offset;
    long length;
    Ref type;
    Ref name;
};

// Elements lie in descending order of offset: with 4 elements of 8 bits, subindex 1 is at offset
// 24 and subindex 4 at offset 0. Subindex 5 would give -8 and is refused. Callers pass only
// subindexes above 0.
Field array_element(py::handle iodd, py::handle var, long long s) {
    Ref arr = field(var, "array");
    long len = to_long(field(arr, "bitLen"));
    long long count = to_ll(field(arr, "count"));
    long long offs = (count - s) * len;
    if (offs < 0) raise_iol(iodd, "Subindex not available");
    return {static_cast<long>(offs), len, field(arr, "type"), none_ref()};
}

// The stored value of (index, subindex) in the store of the state, or None.
Ref stored_value(DeviceState& st, std::optional<long long> key) {
    // An index that could not be read as an integer has no key and is treated like one that was
    // never written.
    auto it = key ? st.store.find(*key) : st.store.end();
    if (it == st.store.end()) return none_ref();
    return own(entry_object(it->second));
}

// The subindexes the protocol carries.
void check_subindex(long long sub) {
    if (sub < 0 || sub > 255)
        throw Error("ValueError", "subIdx out of range: " + std::to_string(sub) + " (valid: 0..255)");
}

}  // namespace

// Entry point for callers without a prepared CoreHot. The one filled in here lives on this stack
// frame, just long enough for the read.
py::object core_read(py::handle self, py::handle index, py::handle sub_idx, py::handle access_check, py::handle data) {
    CoreHot h;
    return core_read(self, core_hot(self, h), index, sub_idx, access_check, data);
}

py::object core_read(py::handle self, const CoreHot* hot, py::handle index, py::handle sub_idx, py::handle access_check,
                     py::handle data) {
    // A core in the plain state gives its base and description without look-ups.
    Ref base = hot ? Ref::borrow(hot->base.get()) : checked_base(self);
    Ref iodd = hot ? Ref::borrow(hot->iodd.get()) : Ref();
    // The state the core holds as the read begins, held for the read: the description's code runs before it
    // is read.
    Ref held_state = hot ? Ref::borrow(hot->state_holder.get()) : Ref();
    // Valid for the whole read because held_state keeps the owner alive, even if the description's
    // code gives the core another state meanwhile.
    DeviceState* const hot_state = hot ? hot->state : nullptr;
    const double t0 = family::wall_seconds();
    const auto idx = as_ll(index), sub = as_ll(sub_idx);
    // Only integers are checked against 0..255. Other subindex objects go on to the description's
    // look-up and to gt_zero.
    if (sub) check_subindex(*sub);
    // What the store's look-up reads is fetched while the description's code runs.
    if (hot_state && idx) hot_state->store.fetch_ahead(*idx, 0);
    // The blob channel is served before the description is consulted, so neither the index check
    // nor the access check applies to it, and its reads do not reach the duration statistic at the
    // end.
    if (is_blob_channel(self, idx, sub)) return read_blob_channel(self);
    if (!iodd) iodd = core_attr(self, kCoreIodd);
    if (iodd_ops().call(iodd, kGetIndexVar, index).is_none()) raise_iol(iodd, "Index not available");
    if (hot_state && idx) hot_state->store.fetch_ahead(*idx, 1);
    VarDesc desc = variable_ex(iodd, index, sub_idx);
    if (hot_state && idx) hot_state->store.fetch_ahead(*idx, 2);
    Ref subidx = Ref::borrow(sub_idx);
    const bool sub_gt0 = sub ? *sub > 0 : gt_zero(subidx);
    if (sub_gt0 && !is_true(field(desc.var, "subIdxSupport"))) raise_iol(iodd, "Subindex not available");
    if (is_true(access_check)) {
        // For a subindex, the item's own right counts only when the variable as a whole is "rw".
        // Reading subindex 0 looks at the variable's right alone.
        const Rw rw = access_of(desc.var);
        if (rw == Rw::WriteOnly) raise_iol(iodd, "Access denied");
        if (sub_gt0 && rw == Rw::ReadWrite && text_is(field(desc.sub, "rw"), "wo")) raise_iol(iodd, "Access denied");
    }
    // The checksum is worked out on demand: it is refreshed just before a read that returns it, so
    // that the stored value below is current.
    if (idx == 3 && (sub == 0 || sub == 4)) update_ds_checksum(self);
    Ref source = Ref::borrow(data);
    // With a blob channel present, index 49 reports the current blob id and takes precedence over
    // both the store and any data passed in.
    if (idx == 49 && sub == 0 && has_blob_channel(self)) {
        int id = state(self).blob.id;
        // The id goes out as a big-endian 16-bit two's complement number: -1 becomes 65535 and
        // reads FF FF, while 300 reads 01 2C.
        unsigned v = static_cast<unsigned>(id < 0 ? id + 65536 : id);
        source = own(to_bytes(Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}));
    }
    Ref value;
    // Data from the caller replaces the store: a dictionary is searched by index, and anything
    // else is itself taken as the value of this index.
    if (source.is_none()) {
        value = stored_value(hot_state ? *hot_state : state(self), idx);
    } else if (PyDict_Check(source.get())) {
        value = call(source, "get", index);
    } else {
        value = std::move(source);
    }
    if (PyDict_Check(value.get())) {
        // A dictionary holds one value per subindex. If subindex 1 is the only entry, a read of
        // subindex 0 returns it: {1: x} gives x. With more entries, subindex 0 needs a key of its
        // own.
        if (equals(subidx, 0) && PyDict_GET_SIZE(value.get()) == 1) {
            Ref one = new_int(1);
            int has = PyDict_Contains(value.get(), one.get());
            if (has < 0) throw py::error_already_set();
            if (has) subidx = std::move(one);
        }
        // From here on subidx may differ from sub_idx; the default look-up below uses the changed
        // one too.
        value = call(value, "get", subidx);
    } else if (sub_gt0 && !value.is_none()) {
        Ref type = field(desc.var, "type");
        const bool is_array = text_is(type, "ArrayT");
        // Only arrays and records are cut into parts. For other types the whole value is returned
        // even with a subindex.
        if (is_array || text_is(type, "RecordT")) {
            Bytes stored = buffer_bytes(value);
            long total = to_long(field(desc.var, "bitLen"));
            long offs, len;
            if (is_array) {
                Field f = array_element(iodd, desc.var, to_ll(subidx));
                offs = f.offset;
                len = f.length;
            } else {
                Ref o = field(desc.sub, "bitOffs"), l = field(desc.sub, "bitLen");
                // An item without a place in the record cannot be cut out of it.
                if (o.is_none() || l.is_none()) raise_iol(iodd, "Subindex not available");
                offs = to_long(o);
                len = to_long(l);
            }
            value = own(to_bytes(cut_field(stored, total, offs, len)));
        }
    }
    if (value.is_none()) {
        // A negative slot result means the slot gave no usable flag, and the attribute is looked
        // up in the usual way.
        const int dflt = slot_bool(self.ptr(), kReadDefaultSlot);
        const bool use_default = dflt >= 0 ? dflt != 0 : flag(self, "readDefaultIfEmpty");
        PyObject* zero_slot = slot_of(self.ptr(), kReadZeroSlot);
        Ref zero = zero_slot ? Ref::borrow(zero_slot) : at(self, "readZeroIfEmpty");
        // With both flags off, an index without a value reads as None. A default made here is
        // returned but not put into the store.
        if (use_default || is_true(zero)) {
            Ref v = call(iodd, "_getDefaultValue", index, subidx, zero);
            // Where the description has no default for index 18 or 19, the first variant supplies
            // it: its name for 18 and its productId for 19. Without variants the empty default
            // stays.
            if (!is_true(v) && equals(subidx, 0) && (equals(index, 18) || equals(index, 19))) {
                Ref variants = at(iodd, "ioddVariants");
                if (is_true(variants)) {
                    Ref it = Ref::steal(PyObject_GetIter(variants.get()));
                    PyObject* first = PyIter_Next(it.get());
                    // PyIter_Next returns null both at the end and on an error, so the error
                    // indicator has to be checked.
                    if (!first) {
                        if (PyErr_Occurred()) throw py::error_already_set();
                    } else {
                        Ref f = Ref::steal(first);
                        Ref key = new_str(equals(index, 19) ? "productId" : "name");
                        v = get_item(f, key);
                    }
                }
            }
            // The default is encoded as for a write, so the caller gets bytes just as it would for
            // a stored value.
            Ref written = invoke_kw(iodd, "_getWriteData", {index, subidx, v, Py_True, Py_False}, kw_names({"doLog"}));
            value = own(to_bytes(encoded(written)));
        }
    }
    // The description's code has run since the core was found: what the statistic needs is read again.
    static PyObject* const receive = nm("receiveDuration").ptr();
    // A read that raised never gets here, so only successful reads are counted.
    add_duration(self, base, receive, family::wall_seconds() - t0);
    return std::move(value).object();
}

// Joins the values of all pairs in _dsIndexes and patches their CRC-32 into the stored index 3.
// The order of the pairs matters to the sum. They must not name index 3 with subindex 0 or 4,
// because core_read would then call back here without end.
void update_ds_checksum(py::handle self) {
    Ref iodd = at(self, "iodd");
    Ref pairs_src = at(iodd, "_dsIndexes");
    Ref pairs = Ref::steal(PySequence_List(pairs_src.get()));
    Bytes input;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(pairs.get(), i));
        Ref idx = get_index(pair, 0), sub = get_index(pair, 1);
        Ref v = own(core_read(self, idx, sub, Py_True, Py_None));
        // A pair without a value adds nothing to the input, not even zeros.
        if (v.is_none()) continue;
        if (!is_bytes_like(v)) v = at(v, "bytes");
        Bytes b = buffer_bytes(v);
        input.insert(input.end(), b.begin(), b.end());
    }
    uint32_t sum = crc32(input);
    // Fetched only after the reads, since they run the description's code, which may touch the
    // state.
    DeviceState& st = state(self);
    auto it = st.store.find(3);
    // Only an existing raw entry is patched. If index 3 was never written, none is created and the
    // sum is dropped.
    if (it != st.store.end() && it->second.kind == StoreEntry::Raw) patch_ds_checksum(it->second.edit_bytes(), sum);
}

namespace {

// The write callbacks for (index, subIdx), for (index, 0) after a subindex, and for every write.
void run_write_callbacks(py::handle self, py::handle iodd, py::handle index, py::handle sub_idx, bool sub_gt0,
                         const std::optional<Bytes>& stored) {
    // An erased index is shown to the callbacks as None. After a subindex write they get the whole
    // merged value, not just the written part.
    Ref shown = stored ? own(to_bytes(*stored)) : none_ref();
    Ref failure;
    try {
        Ref table = at(self, "_writeCallback");
        Ref master = at(self, "master");
        Ref address = master.is_none() ? none_ref() : at(master, "address");
        Ref port = at(self, "port");
        auto run = [&](py::handle i, py::handle s) {
            Ref key = tuple_of({i, s});
            Ref cb = call(table, "get", key);
            // Whichever key found the callback, it receives the index and subindex that were
            // really written.
            if (!cb.is_none()) tv::call(cb, address, port, index, sub_idx, shown);
        };
        // A write to (40, 2) looks up (40, 2), (40, 0) and (-1, 0) in this order; a write to (40,
        // 0) only the last two. The first callback that raises keeps the later ones from running.
        run(index, sub_idx);
        Ref zero = new_int(0);
        if (sub_gt0) run(index, zero);
        Ref all = new_int(-1);
        run(all, zero);
    } catch (py::error_already_set& e) {
        // By this time the value is stored, so an ordinary callback error is only logged and the
        // write still succeeds.
        if (!e.matches(PyExc_Exception)) throw;
        failure = Ref::borrow(e.value());
    }
    // Logged outside the handler: the caught error holds pybind11 objects.
    if (failure) {
        Ref logger = at(iodd, "_logger");
        Ref text = new_str("Simulator write callback error: %s");
        call(logger, "error", text, failure);
    }
}

}  // namespace

// Works in stages: checks against the description, building the full value of the index on a copy,
// length and value checks, storing, side effects of special indexes, and finally the callbacks. Up
// to the storing stage, a refusal leaves the store and the pending set as they were.
py::object core_write(py::handle self, py::handle index, py::handle sub_idx, py::handle data, py::handle access_check,
                      py::handle value_check) {
    Ref base = checked_base(self);
    const double t0 = family::wall_seconds();
    if (const auto sub = as_ll(sub_idx)) check_subindex(*sub);
    if (is_blob_channel(self, index, sub_idx)) return write_blob_channel(self, data);
    Ref iodd = at(self, "iodd");
    if (iodd_ops().call(iodd, kGetIndexVar, index).is_none()) raise_iol(iodd, "Index not available");
    VarDesc desc = variable_ex(iodd, index, sub_idx);
    const bool sub_gt0 = gt_zero(sub_idx);
    // A subindex write needs more than a read does: the description must also report the subindex
    // as numbered.
    if (sub_gt0 && (!is_true(field(desc.var, "subIdxSupport")) || !is_true(desc.numbered)))
        raise_iol(iodd, "Subindex not available");
    Ref rw = field(desc.var, "rw");
    if (is_true(access_check)) {
        if (text_is(rw, "ro")) raise_iol(iodd, "Access denied");
        if (sub_gt0 && text_is(rw, "rw") && text_is(field(desc.sub, "rw"), "ro")) raise_iol(iodd, "Access denied");
    }
    const long long key = to_ll(index);
    std::optional<Bytes> stored;
    // written holds what the caller gave, padded where needed. The complete value of the index is
    // built separately, because a subindex write changes only part of it.
    Bytes written;
    if (!data.is_none()) {
        // A subindex takes part of a value; None would erase the whole index.
        written = buffer_bytes(data);
        Ref type = field(desc.var, "type");
        const long total = to_long(field(desc.var, "bitLen"));
        // Short strings are filled up with zero bytes, so they pass the length check below: 3
        // bytes for a 64-bit string grow to 8.
        if (static_cast<long>(written.size()) < byte_len(total) && text_is(type, "StringT"))
            written.resize(static_cast<size_t>(byte_len(total)), 0);
        std::vector<Ref> subs;
        bool partial = false;
        // A write of a whole read-write record can be selective: if some items have a right of
        // their own other than "ro", only those are taken from the data, and the other items keep
        // their present content.
        if (!sub_gt0 && text_is(type, "RecordT") && text_is(rw, "rw")) {
            Ref record = field(desc.var, "record");
            Ref view = call(record, "values");
            Ref items = Ref::steal(PySequence_List(view.get()));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
                Ref own_rw = field(item, "rw");
                if (!own_rw.is_none() && !text_is(own_rw, "ro")) subs.push_back(field(item, "subIdx"));
            }
            partial = !subs.empty();
        }
        // The usual case: one pass with the subindex as given, which for subindex 0 replaces the
        // whole value.
        if (!partial) subs.push_back(Ref::borrow(sub_idx));
        long expected = byte_len(total);
        Ref item_name = none_ref();
        Bytes value = written;
        if (sub_gt0 || partial) {
            Bytes base;
            bool have = false;
            {
                DeviceState& st = state(self);
                // In a download block the pending value comes first, so that several subindex
                // writes to one index build on each other. The store is used only if the block has
                // not touched this index yet.
                if (st.bp_state == kDownload) {
                    auto p = st.pending.find(key);
                    if (p != st.pending.end() && p->second.kind == StoreEntry::Raw) base = p->second.bytes(), have = true;
                }
                if (!have) {
                    auto s = st.store.find(key);
                    if (s != st.store.end() && s->second.kind == StoreEntry::Raw) base = s->second.bytes(), have = true;
                }
            }
            if (!have) {
                // Without earlier content the other items would be undefined. Only readZeroIfEmpty
                // allows them to be taken as zeros.
                if (!flag(self, "readZeroIfEmpty"))
                    throw Error("DriverException", "Cannot write sub index of empty record or array");
                base.assign(static_cast<size_t>(byte_len(total)), 0);
            }
            Field f{0, 0, none_ref(), none_ref()};
            // Runs once for a single subindex and once per selected item for a record. After a
            // single pass, f still describes the written item, which the length check needs.
            for (const Ref& s : subs) {
                if (text_is(type, "ArrayT")) {
                    f = array_element(iodd, desc.var, to_ll(s));
                } else if (text_is(type, "RecordT")) {
                    Ref name = call(iodd, "_getRecSubName", desc.var, s);
                    Ref item;
                    if (partial) {
                        Ref record = field(desc.var, "record");
                        item = get_item(record, name);
                    } else {
                        item = Ref::borrow(desc.sub);
                    }
                    f = {to_long(field(item, "bitOffs")), to_long(field(item, "bitLen")), field(item, "type"),
                         std::move(name)};
                } else {
                    raise_iol(iodd, "Subindex not available");
                }
                if (static_cast<long>(written.size()) < byte_len(f.length) && text_is(f.type, "StringT"))
                    written.resize(static_cast<size_t>(byte_len(f.length)), 0);
                // The last argument tells whether written spans the whole record or holds just
                // this one item. The merge works on a local copy, so a length error found
                // afterwards does no harm.
                merge_field(base, total, f.offset, f.length, written, partial);
            }
            value = std::move(base);
            if (!partial) {
                // A single item is measured against its own length: a 16-bit item takes exactly 2
                // bytes, however long the record is.
                expected = byte_len(f.length);
                item_name = text_is(type, "RecordT") ? std::move(f.name) : none_ref();
            }
        }
        const long given = static_cast<long>(written.size());
        if (given < expected) raise_iol(iodd, "Parameter length underrun");
        if (given > expected) raise_iol(iodd, "Parameter length overrun");
        if (is_true(value_check)) {
            Ref bits = bit_string(value);
            Ref parsed = call(iodd, "_parseIoddData", bits, desc.var, Py_None, sub_idx, item_name, Py_False, Py_False);
            // The value is parsed and encoded again only for the errors this raises on values the
            // description does not allow; the result is dropped.
            invoke_kw(iodd, "_getWriteData", {index, sub_idx, parsed, Py_False, Py_False},
                      kw_names({"allowUndefinedValues", "doLog"}));
        }
        stored = std::move(value);
    } else if (sub_gt0) {
        // None erases a whole index and cannot stand for a part of one.
        raise_iol(iodd, "Parameter length underrun");
    }
    {
        DeviceState& st2 = state(self);
        StoreEntry entry = stored ? StoreEntry::raw(*stored) : StoreEntry{};
        // During a download block, values wait in the pending set until block_check_data accepts
        // them. Indexes 2 and 3 go straight to the store, as they carry the commands, among them
        // the one that ends the block.
        if (st2.bp_state == kDownload && key != 2 && key != 3) {
            st2.pending[key] = std::move(entry);
        } else {
            st2.store[key] = std::move(entry);
        }
    }
    if (stored) {
        // The first byte written to index 2 is run as a system command. If it raises, the value is
        // already stored, but the statistic and the callbacks are skipped.
        if (key == 2 && !stored->empty()) {
            Ref cmd = new_int((*stored)[0]);
            exec_sys_cmd(self, cmd);
        }
        Ref sel = at(iodd, "_pdSelIndex");
        if (equals(sel, key)) {
            Ref sel_sub = at(iodd, "_pdSelSubIndex");
            // The selection may have changed if the whole index was written or exactly the
            // selecting subindex; writes to other subindexes leave it alone.
            if (equals(sub_idx, 0) || compare(sub_idx, sel_sub, Py_EQ)) {
                Ref v = call(iodd, "_getVar", index);
                Ref acc = at(sim_module(), "SubAccMode");
                Ref mode = at(acc, is_true(sel_sub) ? "INDIRECT_RECORD" : "NONE");
                Ref bits = bit_string(*stored);
                Ref parsed = call(iodd, "_parseIoddData", bits, v, mode, sel_sub, Py_None, Py_False, Py_False);
                Ref conds = at(iodd, "_pdCondValues");
                // A value that matches no condition is still stored, but it only causes a warning
                // and the process data selection stays as it is.
                if (!contains(conds, parsed)) {
                    Ref logger = at(iodd, "_logger");
                    Ref text = new_str("Simulator process data selection variable set to invalid value: %s");
                    call(logger, "warning", text, parsed);
                } else {
                    call(iodd, "selectProcessData");
                }
            }
        }
        // The command is taken from the data as given, not from the merged value, which spans all
        // of index 3.
        if (key == 3 && equals(sub_idx, 1) && flag(iodd, "_dsIndexes") && !written.empty()) {
            Ref cmd = new_int(written[0]);
            exec_ds_cmd(self, cmd);
        }
    }
    add_duration(self, base, "receiveDuration", family::wall_seconds() - t0);
    run_write_callbacks(self, iodd, index, sub_idx, sub_gt0, stored);
    return py::int_(0);
}

// A true value registers a callback or replaces the present one; a false one removes it. Removing
// a key that is not there does nothing. The key (-1, 0) stands for every write.
void set_write_callback(py::handle self, py::handle index, py::handle sub_idx, py::handle callback) {
    Ref table = at(self, "_writeCallback");
    Ref key = tuple_of({index, sub_idx});
    if (is_true(callback)) {
        put_item(table, key, callback);
    } else if (contains(table, key)) {
        if (PyObject_DelItem(table.get(), key.get()) < 0) throw py::error_already_set();
    }
}

}  // namespace tv::sim
