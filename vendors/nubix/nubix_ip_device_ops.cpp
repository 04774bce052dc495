// The Nubix IP device driver: connect and the device operations it forwards to its master.
#include "vendors/nubix/nubix_ip_ops.hpp"

#include "common/pyutil.hpp"

namespace tv::nubix {

using namespace family;

namespace ip_device {

namespace py = pybind11;

Ref member(py::handle self, const char* name) { return get_attr(self, attr_name(name)); }

// Guards the operations below with the flag that connect sets as its last step, so a device whose
// connect failed midway is still refused.
void require_connected(py::handle self) {
    Ref c = member(self, "_connected");
    if (!is_true(c)) raise(halvix_attr("NotConnectedException"));
}

// connect(self, options=None, iodd=None)
py::object connect(Args& a) {
    py::handle self = a[0], iodd = a[2];
    Ref master = member(self, "master");
    {
        Ref c = Ref::from(call_method(master, attr_name("connected"), {}));
        // The master must be connected first, because the reads that follow go through it.
        if (!is_true(c)) raise(halvix_attr("MasterNotConnectedException"));
    }
    const double t0 = wall_seconds();
    // Runs before the device is registered: if the page cannot be read, the exception leaves no
    // entry in commonDrivers.
    call_method(self, attr_name("_connectReadPage1"), {});
    {
        Ref reg = get_attr(framework_class("IoddBaseDriver"), attr_name("commonDrivers"));
        Ref address = member(master, "address"), port = member(self, "port");
        call_method(reg, attr_name("addPort"), {address, port, self});
    }
    set_attr(self, attr_name("_connectediodd"), iodd);
    // Taken before the lock is requested, so waiting for another thread does not count as connect
    // time.
    Ref dt = float_ref(wall_seconds() - t0);
    {
        Ref lock = member(master, "_threadLock");
        // Held only while the statistic is updated. LockScope raises if this thread already has
        // the lock, so connect must not be called with it held.
        ip_common::LockScope held(lock);
        Ref stat = member(self, "stat");
        Ref duration = member(stat, "drvConnectDuration");
        call_method(duration, attr_name("add"), {dt});
    }
    set_attr(self, attr_name("_connected"), Py_True);
    return py::bool_(true);
}

// read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)
py::object read(Args& a) {
    py::handle self = a[0];
    require_connected(self);
    Ref master = member(self, "master"), port = member(self, "port"), stat = member(self, "stat"),
        iodd = member(self, "iodd");
    // The port, statistics and iodd come from the device, so the caller names only the index and
    // subindex.
    return call_method(master, attr_name("read"), {port, a[1], a[2], stat, iodd});
}

// write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)
py::object write(Args& a) {
    py::handle self = a[0];
    require_connected(self);
    Ref master = member(self, "master"), port = member(self, "port"), stat = member(self, "stat"),
        iodd = member(self, "iodd");
    return call_method(master, attr_name("write"), {port, a[1], a[2], a[3], stat, iodd});
}

// setWriteProcessDataValid(self, pdValid)
py::object pd_valid(Args& a) {
    py::handle self = a[0];
    require_connected(self);
    Ref master = member(self, "master"), port = member(self, "port");
    // The validity flag is kept by the master per port, hence the port in front of the value.
    return call_method(master, attr_name("setWriteProcessDataValid"), {port, a[1]});
}

}  // namespace ip_device

void add_nubix_ip_device_ops(Bodies& b) {
    b["connect"] = ip_device::connect;
    b["read"] = ip_device::read;
    b["write"] = ip_device::write;
    b["setWriteProcessDataValid"] = ip_device::pd_valid;
}

}  // namespace tv::nubix
