#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

PyObject* const im_key_stream = interned("_pdStreamBuffer");
PyObject* const im_key_base = interned("baseDrv");
PyObject* const im_key_address = interned("address");

}  // namespace

Impl ipm_init() {
    return [](Args& a) -> py::object {
        a[0].attr("_commThreadLock") = a[1].attr("_threadLock");
        return py::none();
    };
}

Impl ipm_clear_stream_buffer() {
    return [](Args& a) -> py::object {
        py::object buffers = getattr(getattr(a[0], im_key_base), im_key_stream);
        py::object address = getattr(a[0], im_key_address);
        py::object queue = buffers.attr("get")(address);
        if (!queue.is_none())
            clear_stream_queue(queue);
        else if (PyObject_SetItem(buffers.ptr(), address.ptr(), new_stream_queue().ptr()) < 0)
            throw py::error_already_set();
        return py::none();
    };
}

Impl ipm_get_stream_buffer() {
    return [](Args& a) -> py::object {
        py::object buffers = getattr(getattr(a[0], im_key_base), im_key_stream);
        py::object address = getattr(a[0], im_key_address);
        return steal_or_throw(PyObject_GetItem(buffers.ptr(), address.ptr()));
    };
}

Impl ipm_forward(const char* op, bool with_port) {
    PyObject* name = interned(op);
    return [name, with_port](Args& a) -> py::object {
        py::object base = getattr(a[0], im_key_base);
        py::object address = getattr(a[0], im_key_address);
        if (with_port) return call_method(base, name, {address, a[1]});
        return call_method(base, name, {address});
    };
}

}  // namespace tv::framework
