// Reset of the simulated device core: page 1, the identity of a device without description file,
// the data-storage object and the process-data values.
#include "simulation/device/ds_object.hpp"
#include "simulation/device/sim_core.hpp"
#include "simulation/sim_ids.hpp"

#include <cmath>

namespace tv::sim {

namespace {


// IO-Link vendor ID of the simulator's maker, for devices without identity.
constexpr long kOwnVendorId = kSimVendorId;
constexpr long kNoIdentityDeviceId = 3;
constexpr double kNoIdentityMinCycleMs = 2.4;

const char* const kIdentityTexts[] = {"Tarnvik UG", "vantoro", "IODD-less Simulator", "simNoIODD",
                                      "Simulation without IODD", "12345678", "N001", nullptr, "sim"};

Ref zero_bytes(long long n) {
    Ref len = new_int(n);
    return Ref::steal(PyByteArray_FromObject(len.get()));
}

// "1.1" gives 0x11: the revision times ten, its decimal digits read as hexadecimal ones.
long revision_code(py::handle revision) {
    Ref f = Ref::steal(PyNumber_Float(revision.ptr()));
    double v = PyFloat_AsDouble(f.get()) * 10.0;
    long tens = static_cast<long>(std::trunc(v));
    return std::stol(std::to_string(tens), nullptr, 16);
}

// The cycle-time code of a minimum cycle time in milliseconds; the multiplier of the last time
// base is held at 63, the largest the code can carry.
long cycle_time_code(double ms) {
    const double bases[] = {0.1, 0.4, 1.6};
    double offset = 0;
    for (int i = 0; i < 3; ++i) {
        double m = std::nearbyint((ms - offset) / bases[i]);
        if (m <= 63 || i == 2) {
            if (m > 63) m = 63;
            if (m < 0) m = 0;
            return i * 64 + static_cast<long>(m);
        }
        offset += 64 * bases[i];
    }
    return 0;
}

void build_ds_object(py::handle self, py::handle iodd, Store& store) {
    std::vector<DsEntry> entries;
    long long size = 0;
    Ref pairs = Ref::steal(PySequence_List(at(iodd, "_dsIndexes").get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        py::handle pair = PyList_GET_ITEM(pairs.get(), i);
        Ref idx = get_index(pair, 0), sub = get_index(pair, 1);
        entries.push_back({static_cast<long>(to_ll(idx)), static_cast<long>(to_ll(sub))});
        size += to_ll(call(iodd, "_getSizeBytes", idx, sub));
    }
    std::vector<long> list_indexes;
    Ref lists_src = Ref::steal(PySequence_List(at(iodd, "_simDsListIndexes").get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists_src.get()); ++i)
        list_indexes.push_back(static_cast<long>(to_ll(PyList_GET_ITEM(lists_src.get(), i))));
    std::optional<DsLists> lists = build_ds_lists(entries, list_indexes);
    if (!lists)
        throw Error("DriverException", "Data storage lists more than 70 parameters but the description names no "
                                       "index for the further lists");
    py::dict built;
    built["DS Command"] = 0;
    built["State Property"] = 0;
    built["Data Storage Size"] = size;
    built["Parameter Checksum"] = 0;
    built["Index List"] = to_bytes(lists->first);
    Ref record = own(std::move(built));
    py::handle kw = kw_names({"allowUndefinedValues", "doLog"});
    Ref zero = new_int(0), three = new_int(3);
    {
        Ref r = invoke_kw(iodd, "_getWriteData", {three, zero, record, Py_True, Py_False}, kw);
        store[3] = StoreEntry::raw(encoded(r));
    }
    for (auto& [idx, bytes] : lists->further) {
        Ref i = new_int(idx);
        Ref b = own(to_bytes(bytes));
        Ref r = invoke_kw(iodd, "_getWriteData", {i, zero, b, Py_True, Py_False}, kw);
        store[idx] = StoreEntry::raw(encoded(r));
    }
}

}  // namespace

void reset(py::handle self) {
    {
        DeviceState& st = state(self);
        st.store.clear();
        st.pending.clear();
        st.ds_state = kInactive;
        st.bp_state = kInactive;
    }
    Ref iodd = at(self, "iodd");
    Ref zero = new_int(0);
    Ref page1 = call(iodd, "_getDefaultValue", zero, zero, Py_True, Py_False, Py_False);
    Ref fields = Ref::steal(
        PySequence_List(invoke_kw(iodd, "getRecordFieldNames", {zero, Py_False}, kw_names({"sort"})).get()));
    auto set = [&](Py_ssize_t pos, py::handle v) {
        Ref key = get_index(fields, pos);
        put_item(page1, key, v);
    };
    auto set_int = [&](Py_ssize_t pos, long long v) {
        Ref value = new_int(v);
        set(pos, value);
    };
    set_int(4, revision_code(at(iodd, "_revision")));

    long long vendor, device;
    bool isdu, sio;
    std::optional<double> min_cycle;
    if (!flag(iodd, "_identity")) {
        Ref sixteen = new_int(16), one = new_int(1);
        family::put_attr(iodd, "_pdInLen", sixteen);
        family::put_attr(iodd, "_pdOutLen", sixteen);
        family::put_attr(iodd, "_msequencecap", one);
        vendor = kOwnVendorId;
        device = kNoIdentityDeviceId;
        isdu = true;
        sio = true;
        min_cycle = kNoIdentityMinCycleMs;
    } else {
        Ref identity = at(iodd, "_identity");
        vendor = to_ll(get_item(identity, nm("vendorId")));
        device = to_ll(get_item(identity, nm("deviceId")));
        Ref cap = at(iodd, "_msequencecap");
        if (is_true(cap)) {
            isdu = (to_ll(cap) & 1) != 0;
        } else {
            isdu = length_of(at(iodd, "_variables")) > 2;
        }
        Ref profile = at(iodd, "_commnetprofile");
        if (is_true(profile)) {
            Ref layers = get_item(profile, nm("TransportLayers"));
            Ref phy = get_item(layers, nm("PhysicalLayer"));
            Ref t = get_item(phy, nm("minCycleTime"));
            if (!t.is_none()) {
                Ref f = Ref::steal(PyNumber_Float(t.get()));
                min_cycle = PyFloat_AsDouble(f.get()) / 1000.0;
            }
            sio = is_true(get_item(phy, nm("sioSupported")));
        } else {
            sio = false;
        }
    }
    family::put_attr(self, "vendorId", new_int(vendor));
    family::put_attr(self, "deviceId", new_int(device));
    family::put_attr(self, "_isduSupport", bool_ref(isdu));
    set_int(8, vendor & 0xFF);
    set_int(7, (vendor >> 8) & 0xFF);
    set_int(11, device & 0xFF);
    set_int(10, (device >> 8) & 0xFF);
    set_int(9, (device >> 16) & 0xFF);
    {
        Ref cap = at(iodd, "_msequencecap");
        if (is_true(cap))
            set(3, cap);
        else
            set_int(3, isdu ? 1 : 0);
    }
    if (min_cycle && *min_cycle != 0) {
        long code = cycle_time_code(*min_cycle);
        set_int(2, code);
        set_int(1, code);
    }
    {
        Ref kavrel = at(sim_module(), "Kavrel");
        Ref in_len = at(iodd, "_pdInLen"), out_len = at(iodd, "_pdOutLen");
        set(5, call(kavrel, "encodePdLength", in_len, bool_ref(sio)));
        set(6, call(kavrel, "encodePdLength", out_len));
    }
    {
        Ref r = invoke_kw(iodd, "_getWriteData", {zero, zero, page1, Py_True, Py_False}, kw_names({"doLog"}));
        Bytes b = encoded(r);
        state(self).store[0] = StoreEntry::raw(std::move(b));
    }
    set_pd_len(self, Py_None);
    family::put_attr(self, "_digitalInput", zero);
    if (!flag(iodd, "ioddFile")) {
        for (long n = 0; n < 9; ++n) {
            Ref text;
            if (kIdentityTexts[n]) {
                text = new_str(kIdentityTexts[n]);
            } else {
                Ref base = at(self, "baseDrv");
                text = call(base, "getDriverVersion");
            }
            Ref index = new_int(16 + n);
            Ref r = invoke_kw(iodd, "_getWriteData", {index, zero, text, Py_False}, kw_names({"doLog"}));
            Bytes b = encoded(r);
            state(self).store[16 + n] = StoreEntry::raw(std::move(b));
        }
    }
    if (flag(iodd, "_dsIndexes")) build_ds_object(self, iodd, state(self).store);
}

void set_pd_len(py::handle self, py::handle pd_def) {
    long long in_bits, out_bits;
    auto bits = [](py::handle v) -> long long { return v.is_none() ? 0 : to_ll(v); };
    if (is_true(pd_def)) {
        Ref in = get_item(pd_def, nm("in")), out = get_item(pd_def, nm("out"));
        in_bits = is_true(in) ? bits(get_item(in, nm("bitLen"))) : 0;
        out_bits = is_true(out) ? bits(get_item(out, nm("bitLen"))) : 0;
    } else {
        Ref iodd = at(self, "iodd");
        in_bits = bits(at(iodd, "_pdInLen"));
        out_bits = bits(at(iodd, "_pdOutLen"));
    }
    family::put_attr(self, "pdInByteLength", new_int(in_bits > 0 ? (in_bits + 7) / 8 : 0));
    family::put_attr(self, "pdOutByteLength", new_int(out_bits > 0 ? (out_bits + 7) / 8 : 0));
    reset_pd_values(self);
}

void reset_pd_values(py::handle self) {
    family::put_attr(self, "pdIndex", new_int(-1));
    long long in_len = to_ll(at(self, "pdInByteLength"));
    Ref samples = new_list();
    if (in_len > 0) append(samples, zero_bytes(in_len));
    family::put_attr(self, "pdIn", samples);
    if (flag(self, "_pluggedin")) {
        Ref master = at(self, "master");
        if (!master.is_none()) {
            long long out_len = to_ll(at(self, "pdOutByteLength"));
            // A device without output process data leaves the one zero byte that an empty port holds.
            Ref mcore = at(master, "core");
            Ref pd_out = at(mcore, "pdOut");
            Ref port = at(self, "port");
            put_item(pd_out, port, zero_bytes(out_len > 0 ? out_len : 1));
        }
    }
}

}  // namespace tv::sim
