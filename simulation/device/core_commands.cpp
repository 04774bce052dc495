// System commands, data-storage commands and block parameterisation of the simulated device core.
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

// Code of a rejected parameter set (IO-Link error type "inconsistent parameter set").
constexpr long kRejectedBlock = 0x8041;

// Drops the collected values without writing them, so the store keeps what it held before the
// block began.
void end_block(DeviceState& st) {
    st.bp_state = kInactive;
    st.pending.clear();
}

// Overwrites stored entries that have the same index and leaves the rest of the store alone. The
// entries are moved out, so the map must be cleared afterwards.
void apply_pending(DeviceState& st) {
    for (auto& [k, v] : st.pending) st.store[k] = std::move(v);
    st.pending.clear();
}

}  // namespace

// The command must be among the values the description gives for index 2, and this is checked
// before any state changes. A listed command without a case below is accepted and does nothing.
void exec_sys_cmd(py::handle self, py::handle cmd) {
    Ref iodd = at(self, "iodd");
    Ref two = new_int(2);
    if (!contains(call(iodd, "_getValues", two), cmd)) raise_iol(iodd, "Function not available");
    auto code = as_ll(cmd);
    if (!code) return;
    DeviceState& st = state(self);
    switch (*code) {
        case 0x01:
            // Starting a block while another is open discards what the open one had collected.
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
            // Code 0x04 needs an open block, while 0x05 also works without one. A rejected set
            // raises in block_check_data, so 0x05 then sends no upload request.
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
    Ref iodd = at(self, "iodd");
    Ref three = new_int(3), one = new_int(1);
    if (!contains(call(iodd, "_getValues", three, one), cmd)) raise_iol(iodd, "Function not available");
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
        // Unlike 2 and 4, this resets the state even when nothing is active.
        case 5: st.ds_state = kInactive; break;
        default: break;
    }
}

void upload_request(py::handle self) {
    Ref master = at(self, "master");
    // Without a master there is nobody to ask, and the request is dropped without an error.
    if (!is_true(master)) return;
    Ref port = at(self, "port");
    Ref core = at(master, "core");
    Ref mdrv = at(sim_module(), "IoddMasterDriver");
    Ref cfg_cls = at(mdrv, "DataStorageCfg");
    Ref raw = call(core, "_getDsConfig", port);
    Ref cfg = tv::call(cfg_cls, raw);
    if (is_true(call(cfg, "hasUpload")) || is_true(call(core, "_isDsInvalid", cfg, port))) {
        Ref cmds = at(mdrv, "DataStorageCmd");
        Ref upload = at(cmds, "UPLOAD");
        Ref iodd = at(self, "iodd");
        call(master, "dataStorageCommand", port, upload, iodd);
    }
}

void block_check_inactive(py::handle self) {
    if (state(self).bp_state == kInactive) raise_iol(at(self, "iodd"), "Function temporarily unavailable");
}

void block_check_data(py::handle self) {
    DeviceState& st = state(self);
    // The block is closed before the callback runs, so a core_write made from inside the callback
    // goes straight to the store and not into the set being checked.
    st.bp_state = kInactive;
    Ref check = at(self, "_blockParamWriteCheckDataCallback");
    if (is_true(check)) {
        Ref pending = own(store_dict(st.pending));
        Ref reader = tv::call(sim_data_class(), self, pending);
        bool accepted;
        try {
            accepted = is_true(tv::call(check, reader));
        } TV_PASS_THREAD_EXIT catch (...) {
            state(self).pending.clear();
            throw;
        }
        // The callback has run Python code, so the state is looked up afresh.
        DeviceState& now = state(self);
        if (!accepted) {
            now.pending.clear();
            raise_iol_code(at(self, "iodd"), kRejectedBlock);
        }
        apply_pending(now);
        return;
    }
    apply_pending(st);
}

}  // namespace tv::sim
