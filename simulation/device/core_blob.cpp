// The BLOB channel of the simulated device core on ISDU index 50.
#include "simulation/device/sim_core.hpp"

#include <cstdlib>

namespace tv::sim {

namespace {

// The hooks call into the host with references that live only inside each hook, since the
// pause may give up the GIL.
BlobHooks hooks_for(PyObject* self) {
    BlobHooks h;
    h.checksum = [self](std::span<const uint8_t> data) -> uint32_t {
        Ref iodd = at(self, "iodd");
        Ref profiles = at(iodd, "profiles");
        Ref bytes = own(to_bytes(Bytes(data.begin(), data.end())));
        Ref r = call(profiles, "_crc", bytes);
        unsigned long long v = PyLong_AsUnsignedLongLongMask(r.get());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
        return static_cast<uint32_t>(v);
    };
    h.id_allowed = [self](int bid) -> bool {
        Ref iodd = at(self, "iodd");
        Ref n49 = new_int(49);
        if (bid != 1) {
            Ref values = call(iodd, "getValues", n49);
            Ref b = new_int(bid);
            return contains(values, b);
        }
        Ref profiles = at(iodd, "profiles");
        Ref ids = call(profiles, "getIDs");
        return contains(ids, n49);
    };
    h.pause = [](double secs) {
        static PyObject* time_mod = nullptr;
        static PyObject* sleep_name = interned("sleep");
        if (!time_mod) time_mod = leak(py::module_::import("time"));
        PyObject* arg = PyFloat_FromDouble(secs);
        if (!arg) throw py::error_already_set();
        PyObject* argv[] = {time_mod, arg};
        PyObject* r = PyObject_VectorcallMethod(sleep_name, argv, 2, nullptr);
        Py_DECREF(arg);
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    };
    return h;
}

}  // namespace

bool has_blob_channel(py::handle self) {
    Ref iodd = at(self, "iodd");
    Ref profiles = at(iodd, "profiles");
    Ref n48 = new_int(48), n49 = new_int(49);
    return is_true(call(profiles, "has", n48)) || is_true(call(profiles, "has", n49));
}

bool is_blob_channel(py::handle self, std::optional<long long> index, std::optional<long long> sub_idx) {
    if (index != 50 || sub_idx != 0) return false;
    return has_blob_channel(self);
}

bool is_blob_channel(py::handle self, py::handle index, py::handle sub_idx) {
    return is_blob_channel(self, as_ll(index), as_ll(sub_idx));
}

py::object read_blob_channel(py::handle self) {
    BlobChannel::Reply r =
        with_state(self, [&](DeviceState& st) { return st.blob.read(hooks_for(self.ptr())); });
    if (r.error) raise_iol_code(at(self, "iodd"), r.error);
    return to_bytes(r.bytes);
}

py::object write_blob_channel(py::handle self, py::handle data) {
    Bytes req = data.is_none() ? Bytes{} : buffer_bytes(data);
    int err = with_state(self, [&](DeviceState& st) { return st.blob.write(req, hooks_for(self.ptr())); });
    if (err) raise_iol_code(at(self, "iodd"), err);
    return py::int_(0);
}

void check_blob_started(py::handle self) {
    if (state(self).blob.id == 0) raise_iol_code(at(self, "iodd"), BlobChannel::kRefused);
}

}  // namespace tv::sim
