#include "simulation/device/sim_core.hpp"

#include <chrono>
#include <memory>
#include <unordered_map>

namespace tv::sim {

namespace {

PyObject* g_module = nullptr;
PyObject* g_param_state = nullptr;
PyObject* g_sim_data = nullptr;

py::object holder_type() {
    static PyObject* type = nullptr;
    if (type) return py::reinterpret_borrow<py::object>(type);
    // A private scope: the holder is no name of the module's contract.
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelSim"));
    py::class_<DeviceState> cls(scope, "_DeviceState", py::module_local());
    type = cls.release().ptr();
    return py::reinterpret_borrow<py::object>(type);
}

PyObject* holder_name() {
    static PyObject* name = interned("_simState");
    return name;
}

}  // namespace

py::handle nm(const char* name) {
    static std::unordered_map<const char*, PyObject*> names;
    auto it = names.find(name);
    if (it != names.end()) return it->second;
    PyObject* s = interned(name);
    if (!s) throw py::error_already_set();
    names.emplace(name, s);
    return s;
}

void attach_state(py::handle self) {
    holder_type();
    auto st = std::make_unique<DeviceState>();
    py::object holder = py::cast(st.release(), py::return_value_policy::take_ownership);
    setattr(self, holder_name(), holder);
}

DeviceState& state(py::handle self) {
    PyObject* h = PyObject_GetAttr(self.ptr(), holder_name());
    if (!h) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(h);
    if (!py::isinstance(holder, holder_type())) throw Error("TypeError", "device core without its state");
    // The instance keeps the holder alive.
    return *holder.cast<DeviceState*>();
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
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (overflow) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

long long to_ll(py::handle h) {
    py::object idx = steal_or_throw(PyNumber_Index(h.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) throw Error("OverflowError", "value out of range: " + py::str(idx).cast<std::string>());
    return v;
}

py::object entry_object(const StoreEntry& e) {
    switch (e.kind) {
        case StoreEntry::Raw: return to_bytes(e.bytes);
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
        for (auto [k, v] : py::reinterpret_borrow<py::dict>(value)) {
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
    py::object items = py::reinterpret_borrow<py::object>(mapping).attr(nm("items"))();
    for (py::handle kv : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
        fresh[to_ll(pair[0])] = entry_from(pair[1]);
    }
    s = std::move(fresh);
}

py::object builtin(const char* name) { return py::module_::import("builtins").attr(nm(name)); }

Bytes encoded(py::handle result) {
    py::object first = py::reinterpret_borrow<py::object>(result)[py::int_(0)];
    return buffer_bytes(first.attr(nm("bytes")));
}

py::object field(py::handle desc, const char* name) {
    if (PyDict_Check(desc.ptr())) {
        PyObject* v = PyDict_GetItemWithError(desc.ptr(), nm(name).ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
    }
    if (desc.is_none()) return py::none();
    return py::reinterpret_borrow<py::object>(desc).attr(nm("get"))(name);
}

bool text_is(py::handle value, const char* text) {
    if (!PyUnicode_Check(value.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

void set_sim_module(py::module_ m) { g_module = m.ptr(); }
py::module_ sim_module() { return py::reinterpret_borrow<py::module_>(g_module); }
py::object sim_attr(const char* name) { return sim_module().attr(name); }

void set_param_state_class(py::object cls) { g_param_state = leak(std::move(cls)); }
py::object param_state(int value) {
    if (value == kNoState) return py::none();
    return py::reinterpret_borrow<py::object>(g_param_state)(value);
}
void set_sim_data_class(py::object cls) { g_sim_data = leak(std::move(cls)); }
py::object sim_data_class() { return py::reinterpret_borrow<py::object>(g_sim_data); }

void raise_iol(py::handle iodd, const char* name) { raise(halvix_attr("IOLinkException")(py::str(name), iodd)); }

void raise_iol_code(py::handle iodd, long code) { raise(halvix_attr("IOLinkException")(py::int_(code), iodd)); }

void raise_halvix(const char* cls) { raise(halvix_attr(cls)()); }

bool is_valid(py::handle self) {
    if (!truthy(self.attr(nm("_valid")))) return false;
    return truthy(call(self.attr(nm("baseDrv")), "isValid"));
}

void check_valid(py::handle self) {
    if (!truthy(self.attr(nm("_valid")))) throw Error("DriverException", "Simulation device is invalid");
    call(self.attr(nm("baseDrv")), "checkValid");
}

double wall_time() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void add_duration(py::handle self, const char* which, double secs) {
    py::object lock = self.attr(nm("baseDrv")).attr(nm("_threadLock"));
    py::object stat = self.attr(nm("stat")).attr(which);
    call(lock, "__enter__");
    try {
        call(stat, "add", py::float_(secs));
    } catch (...) {
        call(lock, "__exit__", py::none(), py::none(), py::none());
        throw;
    }
    call(lock, "__exit__", py::none(), py::none(), py::none());
}

void check_plugged_in(py::handle self) {
    if (truthy(self.attr(nm("_pluggedin")))) {
        py::object master = self.attr(nm("master"));
        if (!master.is_none() && truthy(call(master, "pluggedin"))) return;
    }
    raise_halvix("SimNotPluggedinException");
}

void check_active_connection(py::handle self, py::handle force) {
    if (truthy(force) || !truthy(self.attr(nm("_connected")))) return;
    py::object master = self.attr(nm("master"));
    if (master.is_none()) master = self.attr(nm("_masterBak"));
    std::string address = master.is_none() ? "None" : py::str(master.attr(nm("address"))).cast<std::string>();
    throw Error("VarneloException", "Simulation device has active connection: " + address + " port " +
                                        py::str(self.attr(nm("port"))).cast<std::string>() +
                                        ". Use force to unplug from master anyway.");
}

}  // namespace tv::sim
