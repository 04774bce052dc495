// The simulated device core: the C++ state behind a SimCore and the operations of its class.
#pragma once

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/family/clock.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "simulation/device/blob_channel.hpp"
#include "simulation/sim_holder.hpp"
#include "simulation/sim_ref.hpp"

#include <map>
#include <optional>
#include <string>

namespace tv::sim {

namespace py = pybind11;

// One entry of a parameter store: none, the bytes of the whole value, or bytes per subindex.
class StoreEntry {
public:
    enum Kind { None, Raw, PerSub } kind = None;

private:
    // Next to the kind, so that a read finds both on one line.
    Bytes bytes_;
    mutable Ref given_;

public:
    std::map<long long, std::optional<Bytes>> subs;

    static StoreEntry raw(Bytes b) {
        StoreEntry e;
        e.kind = Raw;
        e.bytes_ = std::move(b);
        return e;
    }
    const Bytes& bytes() const { return bytes_; }
    // The bytes to change in place: the bytes object given for them before is given no more.
    Bytes& edit_bytes() {
        given_ = Ref();
        return bytes_;
    }
    // The bytes object a read gave last for the bytes, or null; `give` keeps the one given now.
    PyObject* given() const { return given_.get(); }
    void give(py::handle b) const { given_ = Ref::borrow(b); }
};
// A parameter store: the entries by index, in order. A look-up goes through a small table of the entries found
// last, so that a read finds its entry without walking the tree (the entries stay where they are until they are
// removed, and every removal empties the table).
class Store : private std::map<long long, StoreEntry> {
    using Base = std::map<long long, StoreEntry>;

public:
    using Base::begin;
    using Base::const_iterator;
    using Base::empty;
    using Base::end;
    using Base::iterator;
    using Base::size;
    using Base::value_type;

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    Store(Store&& o) noexcept : Base(std::move(static_cast<Base&>(o))) { o.forget(); }
    Store& operator=(Store&& o) noexcept {
        Base::operator=(std::move(static_cast<Base&>(o)));
        forget();
        o.forget();
        return *this;
    }

    // Adds the entry when missing; the others stay where they are.
    StoreEntry& operator[](long long key) { return Base::operator[](key); }
    iterator find(long long key) {
        Found& f = found_[static_cast<unsigned long long>(key) % kFound];
        if (f.set && f.key == key) return f.at;
        iterator it = Base::find(key);
        if (it != Base::end()) f = {key, it, true};
        return it;
    }
    void clear() {
        Base::clear();
        forget();
    }
    // Asks for the lines a look-up of `key` reads, one step further at each call: the table's line, then the
    // entry, then its bytes object or bytes.
    void fetch_ahead(long long key, int step) const {
        const Found& f = found_[static_cast<unsigned long long>(key) % kFound];
        if (step == 0) {
            __builtin_prefetch(&f);
        } else if (f.set && f.key == key) {
            if (step == 1)
                __builtin_prefetch(&f.at->second);
            else if (PyObject* given = f.at->second.given())
                __builtin_prefetch(given);
            else
                __builtin_prefetch(f.at->second.bytes().data());
        }
    }

private:
    static constexpr std::size_t kFound = 8;
    struct Found {
        long long key = 0;
        iterator at{};
        bool set = false;
    };
    void forget() {
        for (Found& f : found_) f.set = false;
    }
    Found found_[kFound];
};

enum ParamState { kNoState = -1, kInactive = 0, kUpload = 1, kDownload = 2 };

struct DeviceState {
    Store store;    // `data`
    Store pending;  // `_blockWriteData`
    int ds_state = kNoState;
    int bp_state = kNoState;
    BlobChannel blob;
};

// A copy of a device's state, for a copy of its core: the entries of its stores (without the bytes objects a read
// gave for them) and its state machines.
inline DeviceState* copy_device_state(const DeviceState& from) {
    auto* to = new DeviceState();
    for (auto [source, target] : {std::pair{&from.store, &to->store}, std::pair{&from.pending, &to->pending}})
        for (const auto& [key, entry] : *source) {
            StoreEntry e = StoreEntry::raw(entry.bytes());
            e.kind = entry.kind;
            e.subs = entry.subs;
            (*target)[key] = std::move(e);
        }
    to->ds_state = from.ds_state;
    to->bp_state = from.bp_state;
    to->blob = from.blob;
    return to;
}

// --- the state holder and conversions -------------------------------------------------------
void attach_state(py::handle self);
DeviceState& state(py::handle self);

// Runs `fn` on the state with its holder kept alive, so that host code called from `fn` cannot free
// it. Only plain references are held: the calls may give up the GIL.
template <typename F>
auto with_state(py::handle self, F&& fn) {
    DeviceState& st = state(self);
    PyObject* holder = Py_NewRef(reinterpret_cast<PyObject*>(holder_of(self.ptr(), kCoreKind)));
    try {
        auto r = fn(st);
        Py_DECREF(holder);
        return r;
    }
    TV_PASS_THREAD_EXIT
    catch (...) {
        Py_DECREF(holder);
        throw;
    }
}

py::bytes to_bytes(const Bytes& b);
// The bytes of a bytes-like object; a TypeError for anything else.
Bytes buffer_bytes(py::handle h);
bool is_bytes_like(py::handle h);
// The value of an integer; nothing for other objects or values beyond 64 bits.
std::optional<long long> as_ll(py::handle h);
long long to_ll(py::handle h);
py::object entry_object(const StoreEntry& e);
StoreEntry entry_from(py::handle value);
py::dict store_dict(const Store& s);
void store_from(Store& s, py::handle mapping);

// A built-in of the interpreter.
Ref builtin(const char* name);
// The bytes of the first element of what the description's _getWriteData gives.
Bytes encoded(py::handle result);

// `name` of the description (a mapping); None when absent.
Ref field(py::handle desc, const char* name);
bool text_is(py::handle value, const char* text);

// --- module-level objects --------------------------------------------------------------------
void set_sim_module(py::module_ m);
py::module_ sim_module();
py::object sim_attr(const char* name);
void set_param_state_class(py::object cls);
py::object param_state(int value);
py::object sim_data_class();
void set_sim_data_class(py::object cls);

// obj.name(args...) through the vectorcall protocol.
template <typename... H>
Ref call(py::handle obj, const char* name, const H&... args) {
    return invoke(obj, name, args...);
}

// --- errors -----------------------------------------------------------------------------------
[[noreturn]] void raise_iol(py::handle iodd, const char* name);
[[noreturn]] void raise_iol_code(py::handle iodd, long code);

// --- members of the core that every operation reads ---------------------------------------------
enum CoreAttr : size_t { kCoreValid, kCoreBase, kCoreIodd, kCoreState, kCoreStat, kCoreConnected, kCorePluggedin };
Ref core_attr(py::handle core, CoreAttr which);
bool core_flag(py::handle core, CoreAttr which);

// What every ISDU operation of a core reads before it calls into the host, read afresh on each call from the core's
// state and its base driver: the core is valid, its base is valid by its own check.
struct CoreHot {
    PyObject* core_obj = nullptr;  // borrowed: the caller holds the core
    Ref base, iodd;
    DeviceState* state = nullptr;
    // The object that holds `state` (the core's `_simState`).
    Ref state_holder;
    bool connected = false, pluggedin = false;
};
// Fills `h` and gives it, or null when the core is not in that plain state (then the long way checks, and raises).
const CoreHot* core_hot(py::handle core, CoreHot& h);

// --- shared steps -----------------------------------------------------------------------------
void check_valid(py::handle self);
// The same, giving the base driver it checked.
Ref checked_base(py::handle self);
bool is_valid(py::handle self);
// Adds `secs` to stat.<which> while the base driver's lock is held; a free lock of the interpreter's own is left
// free where the statistic is a plain member with the utility module's own add, as no other thread can take it then.
void add_duration(py::handle self, const char* which, double secs);
void add_duration(py::handle self, py::handle base, const char* which, double secs);
// The same for the statistic's interned name.
void add_duration(py::handle self, py::handle base, py::handle which, double secs);
void check_plugged_in(py::handle self);
void check_active_connection(py::handle self, py::handle force);

// --- operations (per concern) -------------------------------------------------------------------
py::object core_read(py::handle self, py::handle index, py::handle sub_idx, py::handle access_check, py::handle data);
// The same for a core whose kept part the caller found holding just now (null: none).
py::object core_read(py::handle self, const CoreHot* hot, py::handle index, py::handle sub_idx, py::handle access_check,
                     py::handle data);
py::object core_write(py::handle self, py::handle index, py::handle sub_idx, py::handle data, py::handle access_check,
                      py::handle value_check);
void set_write_callback(py::handle self, py::handle index, py::handle sub_idx, py::handle callback);
void update_ds_checksum(py::handle self);

void exec_sys_cmd(py::handle self, py::handle cmd);
void exec_ds_cmd(py::handle self, py::handle cmd);
void upload_request(py::handle self);
void block_check_inactive(py::handle self);
void block_check_data(py::handle self);

bool is_blob_channel(py::handle self, py::handle index, py::handle sub_idx);
// The same for the values of the index and subindex (nothing: not an integer of 64 bits).
bool is_blob_channel(py::handle self, std::optional<long long> index, std::optional<long long> sub_idx);
bool has_blob_channel(py::handle self);
py::object read_blob_channel(py::handle self);
py::object write_blob_channel(py::handle self, py::handle data);
void check_blob_started(py::handle self);

void reset(py::handle self);
void set_pd_len(py::handle self, py::handle pd_def);
void reset_pd_values(py::handle self);

py::object convert_pd_in_raw(py::handle pd_in);
void set_read_process_data(py::handle self, py::handle pd_in, py::handle invalid);
py::object read_process_data(py::handle self);
py::object status_pd_invalid(py::handle self);
py::object write_process_data(py::handle self, py::handle pd_out);
py::object get_write_process_data(py::handle self);
py::object set_write_process_data_valid(py::handle self, py::handle valid);
py::object transfer_process_data(py::handle self, py::handle pd_out);
py::object set_read_input(py::handle self, py::handle value, py::handle conv);
py::object read_input(py::handle self, bool sio);
py::object int_val_function();
py::object int_bytes_val_function();
py::object trigger_event(py::handle self, py::handle event, py::handle evtype, py::handle mode, py::handle source,
                         py::handle delay);

py::object device_info(py::handle self, py::handle ident_indexes, py::handle data);
bool match_identifier(py::handle self, py::handle text, py::handle ident_indexes);
py::object info_text(py::handle self, py::handle name);
py::object json_text(py::handle value);
// Inside a catch block: the exception being handled as a Python object.
py::object error_object();

}  // namespace tv::sim
