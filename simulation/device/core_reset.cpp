// Reset of the simulated device core: page 1, the identity of a device without description file,
// the data-storage object and the process-data values.
#include "simulation/device/ds_object.hpp"
#include "simulation/device/sim_core.hpp"
#include "simulation/sim_ids.hpp"

#include <cmath>

namespace tv::sim {

namespace {

using namespace pybind11::literals;

// IO-Link vendor ID of the simulator's maker, for devices without identity.
constexpr long kOwnVendorId = kSimVendorId;
constexpr long kNoIdentityDeviceId = 3;
constexpr double kNoIdentityMinCycleMs = 2.4;

const char* const kIdentityTexts[] = {"Tarnvik UG", "vantoro", "IODD-less Simulator", "simNoIODD",
                                      "Simulation without IODD", "12345678", "N001", nullptr, "sim"};

py::object zero_bytes(long long n) {
    return steal_or_throw(PyByteArray_FromObject(py::int_(n).ptr()));
}

// "1.1" gives 0x11: the revision times ten, its decimal digits read as hexadecimal ones.
long revision_code(py::handle revision) {
    double v = py::float_(py::reinterpret_borrow<py::object>(revision)).cast<double>() * 10.0;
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
    for (py::handle pair : iodd.attr(nm("_dsIndexes"))) {
        py::object idx = pair[py::int_(0)], sub = pair[py::int_(1)];
        entries.push_back({static_cast<long>(to_ll(idx)), static_cast<long>(to_ll(sub))});
        size += to_ll(call(iodd, "_getSizeBytes", idx, sub));
    }
    std::vector<long> list_indexes;
    for (py::handle i : iodd.attr(nm("_simDsListIndexes"))) list_indexes.push_back(static_cast<long>(to_ll(i)));
    std::optional<DsLists> lists = build_ds_lists(entries, list_indexes);
    if (!lists)
        throw Error("DriverException", "Data storage lists more than 70 parameters but the description names no "
                                       "index for the further lists");
    py::dict record;
    record["DS Command"] = 0;
    record["State Property"] = 0;
    record["Data Storage Size"] = size;
    record["Parameter Checksum"] = 0;
    record["Index List"] = to_bytes(lists->first);
    py::object write_data = iodd.attr(nm("_getWriteData"));
    store[3] = StoreEntry::raw(encoded(write_data(3, 0, record, "allowUndefinedValues"_a = true, "doLog"_a = false)));
    for (auto& [idx, bytes] : lists->further) {
        store[idx] = StoreEntry::raw(
            encoded(write_data(idx, 0, to_bytes(bytes), "allowUndefinedValues"_a = true, "doLog"_a = false)));
    }
}

}  // namespace

void reset(py::handle self) {
    DeviceState& st = state(self);
    st.store.clear();
    st.pending.clear();
    st.ds_state = kInactive;
    st.bp_state = kInactive;
    py::object iodd = self.attr(nm("iodd"));
    py::object page1 = iodd.attr(nm("_getDefaultValue"))(0, 0, true, false, false);
    py::list fields(iodd.attr(nm("getRecordFieldNames"))(0, "sort"_a = false));
    auto set = [&](size_t pos, py::object v) { page1[fields[pos]] = v; };
    set(4, py::int_(revision_code(iodd.attr(nm("_revision")))));

    long long vendor, device;
    bool isdu, sio;
    std::optional<double> min_cycle;
    if (!truthy(iodd.attr(nm("_identity")))) {
        iodd.attr(nm("_pdInLen")) = 16;
        iodd.attr(nm("_pdOutLen")) = 16;
        iodd.attr(nm("_msequencecap")) = 1;
        vendor = kOwnVendorId;
        device = kNoIdentityDeviceId;
        isdu = true;
        sio = true;
        min_cycle = kNoIdentityMinCycleMs;
    } else {
        py::object identity = iodd.attr(nm("_identity"));
        vendor = to_ll(identity["vendorId"]);
        device = to_ll(identity["deviceId"]);
        py::object cap = iodd.attr(nm("_msequencecap"));
        if (truthy(cap)) {
            isdu = (to_ll(cap) & 1) != 0;
        } else {
            isdu = py::len(iodd.attr(nm("_variables"))) > 2;
        }
        py::object profile = iodd.attr(nm("_commnetprofile"));
        if (truthy(profile)) {
            py::object phy = profile["TransportLayers"]["PhysicalLayer"];
            py::object t = phy["minCycleTime"];
            if (!t.is_none()) min_cycle = py::float_(t).cast<double>() / 1000.0;
            sio = truthy(phy["sioSupported"]);
        } else {
            sio = false;
        }
    }
    self.attr(nm("vendorId")) = vendor;
    self.attr(nm("deviceId")) = device;
    self.attr(nm("_isduSupport")) = isdu;
    set(8, py::int_(vendor & 0xFF));
    set(7, py::int_((vendor >> 8) & 0xFF));
    set(11, py::int_(device & 0xFF));
    set(10, py::int_((device >> 8) & 0xFF));
    set(9, py::int_((device >> 16) & 0xFF));
    py::object cap = iodd.attr(nm("_msequencecap"));
    set(3, truthy(cap) ? cap : py::object(py::int_(isdu ? 1 : 0)));
    if (min_cycle && *min_cycle != 0) {
        py::int_ code(cycle_time_code(*min_cycle));
        set(2, code);
        set(1, code);
    }
    py::object kavrel = sim_attr("Kavrel");
    set(5, kavrel.attr(nm("encodePdLength"))(iodd.attr(nm("_pdInLen")), sio));
    set(6, kavrel.attr(nm("encodePdLength"))(iodd.attr(nm("_pdOutLen"))));
    Store& store = state(self).store;
    store[0] = StoreEntry::raw(encoded(iodd.attr(nm("_getWriteData"))(0, 0, page1, true, "doLog"_a = false)));
    set_pd_len(self, py::none());
    self.attr(nm("_digitalInput")) = 0;
    if (!truthy(iodd.attr(nm("ioddFile")))) {
        for (long n = 0; n < 9; ++n) {
            py::object text = kIdentityTexts[n] ? py::str(kIdentityTexts[n])
                                                : call(self.attr(nm("baseDrv")), "getDriverVersion");
            state(self).store[16 + n] =
                StoreEntry::raw(encoded(iodd.attr(nm("_getWriteData"))(16 + n, 0, text, "doLog"_a = false)));
        }
    }
    if (truthy(iodd.attr(nm("_dsIndexes")))) build_ds_object(self, iodd, state(self).store);
}

void set_pd_len(py::handle self, py::handle pd_def) {
    long long in_bits, out_bits;
    auto bits = [](py::handle v) -> long long { return v.is_none() ? 0 : to_ll(v); };
    if (truthy(pd_def)) {
        py::object in = pd_def["in"], out = pd_def["out"];
        in_bits = truthy(in) ? bits(in["bitLen"]) : 0;
        out_bits = truthy(out) ? bits(out["bitLen"]) : 0;
    } else {
        py::object iodd = self.attr(nm("iodd"));
        in_bits = bits(iodd.attr(nm("_pdInLen")));
        out_bits = bits(iodd.attr(nm("_pdOutLen")));
    }
    self.attr(nm("pdInByteLength")) = in_bits > 0 ? (in_bits + 7) / 8 : 0;
    self.attr(nm("pdOutByteLength")) = out_bits > 0 ? (out_bits + 7) / 8 : 0;
    reset_pd_values(self);
}

void reset_pd_values(py::handle self) {
    self.attr(nm("pdIndex")) = -1;
    long long in_len = to_ll(self.attr(nm("pdInByteLength")));
    py::list samples;
    if (in_len > 0) samples.append(zero_bytes(in_len));
    self.attr(nm("pdIn")) = samples;
    if (truthy(self.attr(nm("_pluggedin")))) {
        py::object master = self.attr(nm("master"));
        if (!master.is_none()) {
            long long out_len = to_ll(self.attr(nm("pdOutByteLength")));
            // A device without output process data leaves the one zero byte that an empty port holds.
            master.attr(nm("core")).attr(nm("pdOut"))[self.attr(nm("port"))] =
                zero_bytes(out_len > 0 ? out_len : 1);
        }
    }
}

}  // namespace tv::sim
