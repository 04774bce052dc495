#include "simulation/device/sim_core.hpp"

#include "common/family/plain_lock.hpp"
#include "common/py_versions.hpp"
#include "common/stat_hook.hpp"

#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace tv::sim {

namespace {

PyObject* g_module = nullptr;
PyObject* g_param_state = nullptr;
PyObject* g_sim_data = nullptr;

}  // namespace

namespace core_attrs {

AttrSet& all() {
    static AttrSet attrs{"_valid", "baseDrv", "iodd", "_simState", "stat", "_connected", "_pluggedin"};
    return attrs;
}

}  // namespace core_attrs

Ref core_attr(py::handle core, CoreAttr which) {
    const std::size_t slot = which == kCoreBase ? kCoreBaseSlot : which == kCoreIodd ? kCoreIoddSlot
                           : which == kCoreStat ? kCoreStatSlot : kHolderSlots;
    if (slot < kHolderSlots)
        if (PyObject* v = slot_of(core.ptr(), static_cast<CoreSlot>(slot))) return Ref::borrow(v);
    return core_attrs::all().at(core, which);
}

bool core_flag(py::handle core, CoreAttr which) {
    const std::size_t slot = which == kCoreValid ? kCoreValidSlot : which == kCoreConnected ? kCoreConnectedSlot
                           : which == kCorePluggedin ? kCorePluggedinSlot : kHolderSlots;
    if (slot < kHolderSlots) {
        const int v = slot_bool(core.ptr(), static_cast<CoreSlot>(slot));
        if (v >= 0) return v;
    }
    return core_attrs::all().flag(core, which);
}

void attach_state(py::handle self) { attach_holder(self, true); }

const CoreHot* core_hot(py::handle core, CoreHot& h) {
    StateHolder* held = holder_of(core.ptr(), kCoreKind);
    if (!held || !device_of(held) || held->slots[kCoreValidSlot] != Py_True || !held->slots[kCoreBaseSlot] ||
        !held->slots[kCoreIoddSlot])
        return nullptr;
    // The description, and what the read takes last, fetched while the checks and the description's code run.
    fetch_ahead(held->slots[kCoreIoddSlot]);
    fetch_ahead(held->slots[kCoreStatSlot]);
    // Held for the call: code the checks below run may replace what the core holds.
    h.state_holder = Ref::borrow(reinterpret_cast<PyObject*>(held));
    h.base = Ref::borrow(held->slots[kCoreBaseSlot]);
    h.iodd = Ref::borrow(held->slots[kCoreIoddSlot]);
    h.connected = held->slots[kCoreConnectedSlot] == Py_True;
    h.pluggedin = held->slots[kCorePluggedinSlot] == Py_True;
    h.state = device_of(held);
    h.core_obj = core.ptr();
    return base_hot(h.base) ? &h : nullptr;
}

DeviceState& state(py::handle self) {
    StateHolder* h = holder_of(self.ptr(), kCoreKind);
    if (!h || !device_of(h)) throw Error("TypeError", "device core without its state");
    // The instance keeps the holder alive.
    return *device_of(h);
}

py::bytes to_bytes(const Bytes& b) {
    return py::reinterpret_steal<py::bytes>(
        steal_or_throw(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())))
            .release());
}

bool is_bytes_like(py::handle h) { return PyObject_CheckBuffer(h.ptr()) && !PyUnicode_Check(h.ptr()); }

Bytes buffer_bytes(py::handle h) {
    if (PyBytes_Check(h.ptr())) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(h.ptr()));
        return Bytes(p, p + PyBytes_GET_SIZE(h.ptr()));
    }
    Py_buffer view;
    if (PyObject_GetBuffer(h.ptr(), &view, PyBUF_CONTIG_RO) < 0) throw py::error_already_set();
    const auto* p = static_cast<const uint8_t*>(view.buf);
    Bytes out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

std::optional<long long> as_ll(py::handle h) {
    if (!PyLong_Check(h.ptr())) return std::nullopt;
    // Indexes and subindexes are small: a compact int is read without the general conversion.
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(h.ptr())))
        return static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(h.ptr())));
#endif
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

long long to_ll(py::handle h) { return index_ll(h); }

py::object entry_object(const StoreEntry& e) {
    switch (e.kind) {
        case StoreEntry::Raw: {
            if (PyObject* given = e.given()) return py::reinterpret_borrow<py::object>(given);
            py::bytes made = to_bytes(e.bytes());
            e.give(made);
            return made;
        }
        case StoreEntry::PerSub: {
            py::dict d;
            for (const auto& [k, v] : e.subs) d[py::int_(k)] = v ? py::object(to_bytes(*v)) : py::object(py::none());
            return d;
        }
        default: return py::none();
    }
}

StoreEntry entry_from(py::handle value) {
    StoreEntry e;
    if (value.is_none()) return e;
    if (PyDict_Check(value.ptr())) {
        e.kind = StoreEntry::PerSub;
        // A snapshot: a key's __index__ may change the mapping.
        Ref items = Ref::steal(PyDict_Items(value.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
            py::handle k = PyTuple_GET_ITEM(pair.get(), 0), v = PyTuple_GET_ITEM(pair.get(), 1);
            e.subs[to_ll(k)] = v.is_none() ? std::nullopt : std::optional<Bytes>(buffer_bytes(v));
        }
        return e;
    }
    return StoreEntry::raw(buffer_bytes(value));
}

py::dict store_dict(const Store& s) {
    py::dict d;
    for (const auto& [k, v] : s) d[py::int_(k)] = entry_object(v);
    return d;
}

void store_from(Store& s, py::handle mapping) {
    Store fresh;
    Ref view = call(mapping, "items");
    Ref items = Ref::steal(PySequence_List(view.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref pair = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        Ref key = get_index(pair, 0), value = get_index(pair, 1);
        fresh[to_ll(key)] = entry_from(value);
    }
    s = std::move(fresh);
}

Ref builtin(const char* name) {
    static PyObject* builtins = nullptr;
    if (!builtins) builtins = leak(py::module_::import("builtins"));
    return at(builtins, name);
}

Bytes encoded(py::handle result) {
    Ref first = get_index(result, 0);
    Ref bytes = at(first, "bytes");
    return buffer_bytes(bytes);
}

Ref field(py::handle desc, const char* name) {
    if (PyDict_Check(desc.ptr())) {
        PyObject* v = PyDict_GetItemWithError(desc.ptr(), nm(name).ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return Ref::borrow(v ? v : Py_None);
    }
    if (desc.is_none()) return none_ref();
    Ref key = new_str(name);
    return call(desc, "get", key);
}

bool text_is(py::handle value, const char* text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Held for the process: finalizers of simulated objects still look names up in it after the interpreter has
// let go of its modules.
void set_sim_module(py::module_ m) { g_module = m.inc_ref().ptr(); }
py::module_ sim_module() { return py::reinterpret_borrow<py::module_>(g_module); }
py::object sim_attr(const char* name) { return at(g_module, name).object(); }

void set_param_state_class(py::object cls) { g_param_state = leak(std::move(cls)); }
py::object param_state(int value) {
    if (value == kNoState) return py::none();
    Ref v = new_int(value);
    return tv::call(g_param_state, v).object();
}
void set_sim_data_class(py::object cls) { g_sim_data = leak(std::move(cls)); }
py::object sim_data_class() { return py::reinterpret_borrow<py::object>(g_sim_data); }

void raise_iol(py::handle iodd, const char* name) {
    Ref cls = own(halvix_attr("IOLinkException"));
    Ref text = new_str(name);
    raise(tv::call(cls, text, iodd).object());
}

void raise_iol_code(py::handle iodd, long code) {
    Ref cls = own(halvix_attr("IOLinkException"));
    Ref value = new_int(code);
    raise(tv::call(cls, value, iodd).object());
}

bool is_valid(py::handle self) {
    if (!flag(self, "_valid")) return false;
    Ref base = at(self, "baseDrv");
    Ref valid = call(base, "isValid");
    return is_true(valid);
}

Ref checked_base(py::handle self) {
    if (!core_flag(self, kCoreValid)) throw Error("DriverException", "Simulation device is invalid");
    Ref base = core_attr(self, kCoreBase);
    check_base_valid(base);
    return base;
}

void check_valid(py::handle self) { checked_base(self); }

void add_duration(py::handle self, const char* which, double secs) {
    Ref base = at(self, "baseDrv");
    add_duration(self, base, which, secs);
}

namespace duration_lock {

void call_method_of(PyObject* method, py::handle self) {
    PyObject* argv[] = {self.ptr()};
    Ref::steal(PyObject_Vectorcall(method, argv, 1, nullptr));
}

void add_stat(py::handle stats, py::handle which, double secs) {
    Ref stat = get_attr(stats, which.ptr());
    if (stat_add_direct(stat.get(), secs)) return;
    Ref value = new_float(secs);
    call(stat, "add", value);
}

// What the statistics' class decides about one of the few names durations are added under (interned), kept per
// name and class version.
const ClassRead& class_read(PyTypeObject* t, PyObject* name) {
    struct Site {
        PyObject* name = nullptr;
        ClassReads<2> reads;
    };
    static Site sites[4];
    for (Site& s : sites) {
        if (!s.name) s.name = name;
        if (s.name == name) return s.reads.of(t, name);
    }
    static ClassRead once;
    once.learn(t, name);
    return once;
}

// obj.<name> where reading it runs no Python code: the class reads attributes the plain way and either holds the
// member in C++ (read from its holder) or has none of that name, so only the object's own entry gives it. The
// entry is read as the interpreter reads it, without asking for the object's dictionary (which would make one
// where the object keeps its attributes without). Null otherwise, with no error set.
Ref plain_member(PyObject* obj, PyObject* name) {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro != PyObject_GenericGetAttr) return Ref();
    const ClassRead& c = class_read(t, name);
    if (c.member) {
        PyObject* v = held_member_value(c.member, obj);
        return v ? Ref::borrow(v) : Ref();
    }
    if (c.found) return Ref();
    PyObject* v = PyObject_GenericGetAttr(obj, name);
    if (!v) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(v);
}

}  // namespace duration_lock

void add_duration(py::handle self, py::handle base, const char* which, double secs) {
    add_duration(self, base, nm(which), secs);
}

void add_duration(py::handle self, py::handle base, py::handle which, double secs) {
    using namespace duration_lock;
    Ref lock = base_lock(base);
    Ref stats = core_attr(self, kCoreStat);
    // A free lock of the interpreter's own is not taken for a look-up and add that run no Python code: no other
    // thread can take it in between, so holding it would change nothing.
    if (family::lock_free_now(lock)) {
        if (Ref stat = plain_member(stats.get(), which.ptr()))
            if (stat_add_direct(stat.get(), secs)) return;
    }
    // The interpreter's locks are taken through their methods straight away; any other lock object
    // through its context-manager protocol.
    const family::LockMethods* direct = family::own_lock_methods(lock);
    if (direct) {
        family::lock_acquire(lock);
    } else {
        call(lock, "__enter__");
    }
    try {
        // The statistic itself is looked up only while the lock is held.
        add_stat(stats, which, secs);
    } TV_PASS_THREAD_EXIT catch (...) {
        if (direct) {
            call_method_of(direct->release, lock);
        } else {
            call(lock, "__exit__", Py_None, Py_None, Py_None);
        }
        throw;
    }
    if (direct) {
        call_method_of(direct->release, lock);
    } else {
        call(lock, "__exit__", Py_None, Py_None, Py_None);
    }
}

void check_plugged_in(py::handle self) {
    if (flag(self, "_pluggedin")) {
        Ref master = at(self, "master");
        if (!master.is_none() && master_plugged_in(master)) return;
    }
    raise_named("SimNotPluggedinException");
}

void check_active_connection(py::handle self, py::handle force) {
    if (is_true(force) || !flag(self, "_connected")) return;
    Ref master = at(self, "master");
    if (master.is_none()) master = at(self, "_masterBak");
    std::string address = "None";
    if (!master.is_none()) {
        Ref a = at(master, "address");
        address = text_of(a);
    }
    Ref port = at(self, "port");
    throw Error("VarneloException", "Simulation device has active connection: " + address + " port " + text_of(port) +
                                        ". Use force to unplug from master anyway.");
}

}  // namespace tv::sim
