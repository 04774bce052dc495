// AccessLocks: the local access locks of a device (index 12, subindices 3 and 4).
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

constexpr int kAccessLocksIndex = 12;

PyObject* ioc_key() {
    static PyObject* const key = interned("_ioc");
    return key;
}

Impl read_lock(int subindex) {
    return [subindex](Args& a) { return getattr(a[0], ioc_key()).attr("read")(kAccessLocksIndex, subindex); };
}

Impl write_lock(int subindex) {
    return [subindex](Args& a) {
        getattr(a[0], ioc_key()).attr("write")(kAccessLocksIndex, subindex, a[1]);
        return py::none();
    };
}

py::object locks_text(py::handle self) {
    py::object value;
    try {
        value = getattr(self, ioc_key()).attr("read")(kAccessLocksIndex);
    } catch (py::error_already_set& e) {
        if (!is_halvix_error(e, "VarneloException")) throw;
        value = py::str(e.value());
    }
    py::dict outer;
    outer["AccessLocks"] = value;
    return json_text(outer);
}

}  // namespace

void bind_access_locks(py::module_& m) {
    ClassBuilder c(m, "AccessLocks", {}, "The device access locks, as the host API object's accessLocks gives them.");
    c.def("__init__", {"ioc"}, [](Args& a) {
        setattr(a[0], ioc_key(), a[1]);
        return py::none();
    });
    c.property("localParameterizationLock", read_lock(3), write_lock(3),
               "The local parameterization lock: true disables the device's control elements (write protection).");
    c.property("localUserInterfaceLock", read_lock(4), write_lock(4),
               "The local user interface lock: true disables the device's controls and displays.");
    c.def("__repr__", {}, [](Args& a) { return locks_text(a[0]); }, "The locks as JSON text.");
    c.finish();
}

}  // namespace tv::utility::records
