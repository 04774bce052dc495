// IfmIp: the per-port device driver on the toolkit's IP device operations.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ip_util.hpp"
#include "vendors/ifm/ifm_ops.hpp"

namespace tv::ifm {

using namespace family;

namespace ip_family {

bool listen_port_set(py::handle self) {
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref port = get_attr(base, attr_name("_eventListenPort"));
    return is_true(port);
}

// With a listen port, a connected port's events come to the family's listener.
void add_listener(py::handle self, py::handle master, py::handle port) {
    if (!listen_port_set(self)) return;
    Ref enabled = invoke(master, "_isEventCollectionEnabled", {});
    if (!is_true(enabled)) return;
    Ref lock = get_attr(master, attr_name("_threadLock"));
    under_lock(lock, [&] { return call_method(master, attr_name("_addEventListener"), port); });
}

// The listener of a disconnected port goes once the event call-back is no longer running.
void remove_listener(py::handle self, py::handle master, py::handle port) {
    if (!listen_port_set(self)) return;
    Ref has = call_method(master, attr_name("_hasEventListener"), port);
    if (!is_true(has)) return;
    Ref lock = get_attr(master, attr_name("_threadLock"));
    under_lock(lock, [&] {
        for (int i = 0; i < 7; ++i) {
            Ref active = get_attr(master, attr_name("_eventTimerCbActive"));
            if (!is_true(active)) break;
            Ref half = float_ref(0.5);
            Ref sleep = Ref::from(py::module_::import("time").attr("sleep"));
            call(sleep.handle(), half);
        }
        return call_method(master, attr_name("_removeEventListener"), port);
    });
}

// _updateTimeout(self, minTimeout): the family's HTTP time-out only grows.
py::object dev_update_timeout(Args& a) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    Ref current = get_attr(base, attr_name("_httpTimeout"));
    if (!compare(a[1], current, Py_GT)) return py::none();
    Ref lock = get_attr(base, attr_name("_threadLock"));
    // Only the time-out and the pool change: the other options keep their values.
    under_lock(lock, [&] {
        set_attr(base, attr_name("_httpTimeout"), a[1]);
        Ref pool = get_attr(base, attr_name("_http"));
        if (!pool.is_none() && is_true(pool)) {
            invoke(pool, "clear", {});
            set_attr(base, attr_name("_http"), Py_None);
            Ref size = get_attr(base, attr_name("_maxConnections"));
            call_method(base, attr_name("initHttp"), size);
        }
        return Ref::from(py::none());
    });
    return py::none();
}

}  // namespace ip_family

void add_ifm_ip_device_ops(Bodies& b) {
    using namespace ip_family;
    family::IpDevice how;
    how.base = "CommonDrv";
    how.on_connect = add_listener;
    how.on_disconnect = remove_listener;
    how.pd_valid = [](Args&) -> py::object { raise_named("NotSupportedError"); };
    add_ip_device_ops(b, how);
    b["_updateTimeout"] = dev_update_timeout;
}

}  // namespace tv::ifm
