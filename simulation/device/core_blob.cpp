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
        py::object profiles = py::handle(self).attr(nm("iodd")).attr(nm("profiles"));
        py::object r = call(profiles, "_crc", to_bytes(Bytes(data.begin(), data.end())));
        return static_cast<uint32_t>(PyLong_AsUnsignedLongLongMask(r.ptr()));
    };
    h.id_allowed = [self](int bid) -> bool {
        py::object iodd = py::handle(self).attr(nm("iodd"));
        if (bid != 1) return contains(call(iodd, "getValues", py::int_(49)), py::int_(bid));
        return contains(call(iodd.attr(nm("profiles")), "getIDs"), py::int_(49));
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
    py::object profiles = self.attr(nm("iodd")).attr(nm("profiles"));
    return truthy(call(profiles, "has", py::int_(48))) || truthy(call(profiles, "has", py::int_(49)));
}

bool is_blob_channel(py::handle self, py::handle index, py::handle sub_idx) {
    auto i = as_ll(index);
    auto s = as_ll(sub_idx);
    if (!i || *i != 50 || !s || *s != 0) return false;
    return has_blob_channel(self);
}

py::object read_blob_channel(py::handle self) {
    BlobChannel::Reply r =
        with_state(self, [&](DeviceState& st) { return st.blob.read(hooks_for(self.ptr())); });
    if (r.error) raise_iol_code(self.attr(nm("iodd")), r.error);
    return to_bytes(r.bytes);
}

py::object write_blob_channel(py::handle self, py::handle data) {
    Bytes req = data.is_none() ? Bytes{} : buffer_bytes(data);
    int err = with_state(self, [&](DeviceState& st) { return st.blob.write(req, hooks_for(self.ptr())); });
    if (err) raise_iol_code(self.attr(nm("iodd")), err);
    return py::int_(0);
}

void check_blob_started(py::handle self) {
    if (state(self).blob.id == 0) raise_iol_code(self.attr(nm("iodd")), BlobChannel::kRefused);
}

}  // namespace tv::sim
