#include "framework/transport/ip_ops.hpp"
#include "framework/transport/py_coroutine.hpp"

namespace tv::framework {

namespace {

PyObject* const bm_key_running = interned("_reconnectRunning");
PyObject* const bm_key_client = interned("_client");
PyObject* const bm_key_connected = interned("_connected");

bool bm_flag(py::handle self, PyObject* name) { return is_true(getattr(self, name)); }

py::object bm_sleep_for(py::handle secs) { return py::module_::import("asyncio").attr("sleep")(secs); }

py::object bm_client_class() { return py::module_::import("bleak").attr("BleakClient"); }

bool bm_client_connected(py::handle client) {
    try {
        return is_true(client.attr("is_connected"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return false;
    }
}

// Awaits the family's clean-up and the client's disconnect, ignoring their errors.
CoTask bm_teardown(py::object self, py::object client) {
    try {
        co_await await_py(self.attr("_cleanupBeforeDisonnect")(client));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    try {
        co_await await_py(client.attr("disconnect")());
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
    }
    co_return py::none();
}

CoTask bm_reconnect_body(py::object self, py::object retries_obj, py::object delay) {
    py::object base = self.attr("baseDrv");
    py::object timeout = base.attr("_discoverTimeout");
    py::object minimum = self.attr("_minConnectTimeout");
    if (is_true(minimum.attr("__gt__")(timeout))) timeout = minimum;
    const long retries = py::int_(retries_obj).cast<long>();
    auto more = [retries](long counter) { return retries < 0 || counter <= retries; };

    if (bm_flag(self, bm_key_running)) {
        const long period = py::int_(py::module_::import("builtins").attr("int")(timeout)).cast<long>();
        long counter = 0;
        while (bm_flag(self, bm_key_running) && more(counter)) {
            ++counter;
            for (long i = 0; i < period && bm_flag(self, bm_key_running); ++i) co_await await_py(bm_sleep_for(py::int_(1)));
        }
        if (retries >= 0 && getattr(self, bm_key_client).is_none()) self.attr("_reconnectCheck")(py::none());
        co_return py::none();
    }

    setattr(self, bm_key_running, py::bool_(true));
    py::object ret = py::none();
    bool stopped = false;
    try {
        py::object old = getattr(self, bm_key_client);
        if (!old.is_none()) {
            if (bm_client_connected(old)) co_await await_py(make_coroutine(bm_teardown(self, old)));
            setattr(self, bm_key_client, py::none());
        }
        long counter = 0;
        while (more(counter)) {
            if (!bm_flag(self, bm_key_connected)) {
                stopped = true;
                break;
            }
            ++counter;
            py::object client;
            bool failed = false;
            try {
                client = bm_client_class()(self.attr("address"), py::arg("timeout") = timeout,
                                        py::arg("disconnected_callback") = self.attr("_devDisconnectedCb"));
                co_await await_py(client.attr("connect")());
                co_await await_py(self.attr("_initAfterConnect")(client));
                setattr(self, bm_key_client, client);
                ret = co_await await_py(self.attr("getMasterInfo")());
                if (!is_true(ret)) setattr(self, bm_key_client, py::none());
            } catch (py::error_already_set& e) {
                if (!is_ordinary(e)) throw;
                failed = true;
            }
            if (failed) {
                setattr(self, bm_key_client, py::none());
                ret = py::none();
            }
            if (!is_true(ret) && client && bm_client_connected(client))
                co_await await_py(make_coroutine(bm_teardown(self, client)));
            if (is_true(ret)) break;
            co_await await_py(bm_sleep_for(delay));
        }
    } catch (...) {
        setattr(self, bm_key_running, py::bool_(false));
        throw;
    }
    setattr(self, bm_key_running, py::bool_(false));
    if (stopped) co_return py::none();
    self.attr("_reconnectCheck")(ret);
    log_at(ip_logger(), "warning", "%s: Connection back again", {self.attr("address")});
    co_return py::none();
}

}  // namespace

Impl blem_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        setattr(self, bm_key_client, py::none());
        self.attr("_commThreadLock") = fw_class("IoddBaseDriver").attr("getThreadingLock")();
        self.attr("_hasConnErr") = false;
        return py::none();
    };
}

Impl blem_has_connection_error() {
    return [](Args& a) -> py::object { return a[0].attr("_hasConnErr"); };
}

Impl blem_reconnect() {
    return [](Args& a) -> py::object {
        return make_coroutine(bm_reconnect_body(py::reinterpret_borrow<py::object>(a[0]),
                                             py::reinterpret_borrow<py::object>(a[2]),
                                             py::reinterpret_borrow<py::object>(a[3])));
    };
}

}  // namespace tv::framework
