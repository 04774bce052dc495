// The per-port device driver of a Nubix master over Bluetooth LE: its operations hand the master's coroutines on.
#include "vendors/nubix/nubix_ble_parts.hpp"

namespace tv::nubix {

namespace ble_ops::ble_device {

using namespace ble_ops;

Ref member(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }

CoTask dev_connect_body(Ref self, Ref iodd) {
    Ref master = member(self, "master");
    require_master_connected(master);
    const double t0 = wall_seconds();
    Ref page;
    {
        Ref port = member(self, "port");
        Ref own_iodd = member(self, "iodd");
        page = co_await await_ref(call_method(master, attr_name("readPage1"), port, own_iodd));
    }
    {
        Ref values = Ref::steal(PySequence_Tuple(page.get()));
        Ref v[4];
        for (Py_ssize_t i = 0; i < 4; ++i) v[i] = Ref::steal(PySequence_GetItem(values.get(), i));
        call_method(self, attr_name("_connectReadPage1"), v[0], v[1], v[2], v[3]);
    }
    finish_device_connect(self, iodd, t0);
    co_return std::move(member(self, "_connected")).object();
}

py::object dev_connect(Args& a) { return make_coroutine(dev_connect_body(borrow(a[0]), borrow(a[2]))); }

bool positive(py::handle v) {
    Ref zero = int_ref(0);
    return compare(v, zero, Py_GT);
}

// Refuses a process-data operation without data in the needed direction (the checks of the facade).
void require_pd(py::handle self, bool in, bool out, bool always) {
    if (!is_true(call_kw(self, "connected", {}))) raise_named("NotConnectedException");
    if (!always && !positive(call_kw(self, "hasIolink", {}))) return;
    const char* message = always ? "Process data in/out is not available." : in ? "Process data in is not available."
                                                                               : "Process data out is not available.";
    if ((in && !positive(member(self, "pdInByteLength"))) || (out && !positive(member(self, "pdOutByteLength"))))
        throw Error("DriverException", message);
}

enum class DevOp { Read, Write, PdValid, PdIn, PdOut, PdTransfer, Event };

// The master's awaitable for `op` on the driver's port.
Ref forwarded(py::handle self, DevOp op, py::handle x, py::handle y, py::handle z) {
    Ref master = member(self, "master");
    Ref port = member(self, "port");
    switch (op) {
        case DevOp::Read: {
            require_device_connected(self);
            Ref stat = member(self, "stat"), iodd = member(self, "iodd");
            return call_method(master, attr_name("read"), port, x, y, stat, iodd);
        }
        case DevOp::Write: {
            require_device_connected(self);
            Ref stat = member(self, "stat"), iodd = member(self, "iodd");
            return call_method(master, attr_name("write"), port, x, y, z, stat, iodd);
        }
        case DevOp::PdValid:
            require_device_connected(self);
            return call_method(master, attr_name("setWriteProcessDataValid"), port, x);
        case DevOp::PdIn: {
            require_pd(self, true, false, false);
            Ref stat = member(self, "stat");
            return call_method(master, attr_name("readProcessData"), port, stat);
        }
        case DevOp::PdOut: {
            require_pd(self, false, true, false);
            Ref stat = member(self, "stat");
            return call_method(master, attr_name("writeProcessData"), port, x, stat);
        }
        case DevOp::PdTransfer: {
            require_pd(self, true, true, true);
            Ref stat = member(self, "stat");
            return call_method(master, attr_name("transferProcessData"), port, x, stat);
        }
        case DevOp::Event:
            break;
    }
    return call_method(master, attr_name("readEvent"), port);
}

CoTask dev_forward_body(Ref self, DevOp op, Ref x, Ref y, Ref z) {
    Ref result = co_await await_ref(forwarded(self, op, x, y, z));
    co_return std::move(result).object();
}

Impl dev_forward(DevOp op) {
    return [op](Args& a) -> py::object {
        Ref x = borrow(a.size() > 1 ? a[1] : py::none());
        Ref y = borrow(a.size() > 2 ? a[2] : py::none());
        Ref z = borrow(a.size() > 3 ? a[3] : py::none());
        return make_coroutine(dev_forward_body(borrow(a[0]), op, std::move(x), std::move(y), std::move(z)));
    };
}

}  // namespace ble_ops::ble_device

void add_ble_device_ops(family::Bodies& b) {
    using namespace ble_ops::ble_device;
    b["connect"] = dev_connect;
    b["read"] = dev_forward(DevOp::Read);
    b["write"] = dev_forward(DevOp::Write);
    b["readProcessData"] = dev_forward(DevOp::PdIn);
    b["writeProcessData"] = dev_forward(DevOp::PdOut);
    b["transferProcessData"] = dev_forward(DevOp::PdTransfer);
    b["setWriteProcessDataValid"] = dev_forward(DevOp::PdValid);
    b["readEvent"] = dev_forward(DevOp::Event);
}

}  // namespace tv::nubix
