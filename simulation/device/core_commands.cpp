// System commands, data-storage commands and block parameterisation of the simulated device core.
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

// Code of a rejected parameter set (IO-Link error type "inconsistent parameter set").
constexpr long kRejectedBlock = 0x8041;

void end_block(DeviceState& st) {
    st.bp_state = kInactive;
    st.pending.clear();
}

void apply_pending(DeviceState& st) {
    for (auto& [k, v] : st.pending) st.store[k] = std::move(v);
    st.pending.clear();
}

}  // namespace

void exec_sys_cmd(py::handle self, py::handle cmd) {
    py::object iodd = self.attr(nm("iodd"));
    if (!contains(call(iodd, "_getValues", py::int_(2)), cmd)) raise_iol(iodd, "Function not available");
    auto code = as_ll(cmd);
    if (!code) return;
    DeviceState& st = state(self);
    switch (*code) {
        case 0x01:
            st.bp_state = kUpload;
            st.pending.clear();
            break;
        case 0x02:
        case 0x06:
            block_check_inactive(self);
            end_block(state(self));
            break;
        case 0x03:
            st.bp_state = kDownload;
            st.pending.clear();
            break;
        case 0x04:
            block_check_inactive(self);
            block_check_data(self);
            break;
        case 0x05:
            block_check_data(self);
            upload_request(self);
            break;
        case 0x80: reset(self); break;
        case 0x81: upload_request(self); break;
        default: break;
    }
}

void exec_ds_cmd(py::handle self, py::handle cmd) {
    py::object iodd = self.attr(nm("iodd"));
    if (!contains(call(iodd, "_getValues", py::int_(3), py::int_(1)), cmd)) raise_iol(iodd, "Function not available");
    auto code = as_ll(cmd);
    if (!code) return;
    DeviceState& st = state(self);
    switch (*code) {
        case 1: st.ds_state = kUpload; break;
        case 3: st.ds_state = kDownload; break;
        case 2:
        case 4:
            if (st.ds_state == kInactive) raise_iol(iodd, "Function temporarily unavailable");
            st.ds_state = kInactive;
            break;
        case 5: st.ds_state = kInactive; break;
        default: break;
    }
}

void upload_request(py::handle self) {
    py::object master = self.attr(nm("master"));
    if (!truthy(master)) return;
    py::object port = self.attr(nm("port"));
    py::object core = master.attr(nm("core"));
    py::object mdrv = sim_attr("IoddMasterDriver");
    py::object cfg = mdrv.attr(nm("DataStorageCfg"))(call(core, "_getDsConfig", port));
    if (truthy(call(cfg, "hasUpload")) || truthy(call(core, "_isDsInvalid", cfg, port))) {
        call(master, "dataStorageCommand", port, mdrv.attr(nm("DataStorageCmd")).attr(nm("UPLOAD")), self.attr(nm("iodd")));
    }
}

void block_check_inactive(py::handle self) {
    if (state(self).bp_state == kInactive) raise_iol(self.attr(nm("iodd")), "Function temporarily unavailable");
}

void block_check_data(py::handle self) {
    DeviceState& st = state(self);
    st.bp_state = kInactive;
    py::object check = self.attr(nm("_blockParamWriteCheckDataCallback"));
    if (truthy(check)) {
        py::object reader = sim_data_class()(self, store_dict(st.pending));
        bool accepted;
        try {
            accepted = truthy(check(reader));
        } catch (...) {
            state(self).pending.clear();
            throw;
        }
        DeviceState& now = state(self);
        if (!accepted) {
            now.pending.clear();
            raise_iol_code(self.attr(nm("iodd")), kRejectedBlock);
        }
        apply_pending(now);
        return;
    }
    apply_pending(st);
}

}  // namespace tv::sim
