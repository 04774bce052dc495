#include "common/pyutil.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/master/master_events.hpp"

namespace tv::framework {

namespace {

constexpr int kReconnectAttempts = 5;
constexpr int kLastNetworkAttempt = 2;
constexpr double kEchoTimeout = 0.5;
constexpr double kRetryPause = 0.3;

py::object drivers() { return base_driver_class().attr("commonDrivers"); }

bool is_network_failure(py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return true;  // also TimeoutError and the socket errors
    py::object urllib3 = fw().attr("urllib3").attr("exceptions");
    for (const char* name : {"TimeoutError", "LocationValueError", "RequestError", "ConnectTimeoutError",
                             "ReadTimeoutError"})
        if (e.matches(urllib3.attr(name))) return true;
    return e.matches(fw().attr("json").attr("JSONDecodeError"));
}

bool is_mapping(py::handle obj) {
    return py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"));
}

py::object reconnect(Args& a) {
    py::handle self = a[0];
    const bool tcp = py::isinstance(self, fw_class("TcpMasterDriver"));
    const bool udp = py::isinstance(self.attr("baseDrv"), fw_class("UdpBaseDriver"));
    py::object info = py::none();
    py::object comm_exception = halvix_attr("CommException");
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        try {
            // Looked up on each call, so the ICMP library can be replaced.
            py::object reply = fw().attr("icmplib").attr("ping")(self.attr("address"), py::arg("count") = 1,
                                                                 py::arg("timeout") = kEchoTimeout,
                                                                 py::arg("privileged") = false);
            if (truthy(reply.attr("is_alive"))) {
                if (tcp) self.attr("tcpReconnect")();
                info = self.attr("getMasterInfo")();
                break;
            }
            sleep_seconds(kRetryPause);
        } catch (py::error_already_set& e) {
            if (e.matches(comm_exception)) {
                sleep_seconds(kRetryPause);
            } else if (is_network_failure(e)) {
                if (attempt == kLastNetworkAttempt) break;
            } else {
                throw;
            }
        }
        if (!tcp && !udp) break;
    }
    self.attr("_reconnectCheck")(info);
    return py::none();
}

// Whether the answering master is another one than the known master: vendor, product code and serial number,
// each compared only when both sides have it.
bool other_master(py::handle info, py::handle known) {
    if (known.is_none() || !truthy(known) || !is_mapping(info) || !is_mapping(known)) return false;
    for (const char* key : {"Vendor Name", "Product Code", "Serial Number"}) {
        py::str k(key);
        if (!contains(info, k) || !contains(known, k)) continue;
        if (!info[k].equal(known[k])) return true;
    }
    return false;
}

py::object reconnect_check(Args& a) {
    py::handle self = a[0], info = a[1];
    py::object known = self.attr("_masterInfo");
    if (!info.is_none() && truthy(info) && !other_master(info, known)) return py::none();
    py::object ident = py::str("");
    if (!known.is_none() && truthy(known) && is_mapping(known)) {
        py::object vendor = known.attr("get")("Vendor Name");
        py::object product = known.attr("get")("Product Name");
        py::object code = known.attr("get")("Product Code");
        py::object code_part =
            truthy(code) ? py::object(text_of({py::str(" ("), code, py::str(")")})) : py::object(py::str(""));
        ident = text_of({py::str(" - "), vendor, py::str(" "), product, code_part});
    }
    fail("DriverException", text_of({py::str("Master not found: "), self.attr("address"), ident}));
}

py::object connect_stat(Args& a) {
    py::handle self = a[0], dt = a[1];
    with_master_lock(self, [&] {
        py::object stat = self.attr("stat");
        if (stat.is_none() || !truthy(stat)) {
            stat = base_driver_class().attr("globalStat").attr("getMasterStatistics")(self);
            self.attr("stat") = stat;
        }
        stat.attr("masterConnectDuration").attr("add")(dt);
    });
    return py::none();
}

// Leaves the ports in the option's disconnect mode; a failure there is logged and the disconnect goes on.
void set_disconnect_mode(py::handle self, py::handle ports, py::handle options, py::handle def_mode,
                         const py::object& logger) {
    py::object mode = options.attr("get")("disconnectPortMode", def_mode);
    if (mode.is_none()) return;
    try {
        if (PyUnicode_Check(mode.ptr())) mode = master_class().attr("Mode").attr("fromStr")(mode);
        self.attr("setPortModes")(ports, mode);
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        if (!logger.is_none()) logger.attr("info")("%s", error_text(e));
    } catch (Error& e) {
        if (!logger.is_none()) logger.attr("info")("%s", py::str(e.what()));
    }
}

py::object disconnect_default(Args& a) {
    py::handle self = a[0], ports = a[1], options = a[2], check = a[3], iodd = a[4], def_mode = a[5];
    py::object logger = host_logger(iodd);
    if (ports.is_none()) {
        // Waits for a running tick without the master lock, which the tick takes for each event.
        stop_event_timer_for_disconnect(self);
    }
    if (truthy(self.attr("isStreamingActive")(ports))) {
        if (!logger.is_none())
            logger.attr("warning")("%s: Disconnecting while streaming active. Stopping it.", self.attr("address"));
        self.attr("streamProcessDataStop")(ports);
    }
    if (!options.is_none() && truthy(options) && !truthy(check))
        set_disconnect_mode(self, ports, options, def_mode, logger);
    return py::none();
}

// Disconnects the devices of a forced master disconnect. A device that fails to disconnect loses its port
// without a second attempt; the first failure is given back after the master is unregistered.
std::exception_ptr disconnect_devices(py::handle address, py::handle ports, py::handle options) {
    std::exception_ptr first;
    py::list entries(ports.attr("items")());
    for (py::handle entry : entries) {
        py::object port = entry[py::int_(0)], dev = entry[py::int_(1)];
        try {
            py::object iodd = dev.attr("_connectediodd");
            if (!iodd.is_none()) iodd.attr("disconnect")();
            if (truthy(dev.attr("connected")())) dev.attr("disconnect")(options);
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            if (!first) first = std::current_exception();
            if (contains(drivers().attr("getPorts")(address), port))
                drivers().attr("removePort")(address, port, py::none());
        }
    }
    return first;
}

py::object disconnect_master(Args& a) {
    py::handle self = a[0], options = a[1], force = a[2], remove_origin = a[3], check_only = a[4];
    py::object address = self.attr("address");
    if (!truthy(drivers().attr("checkActiveMasterDriver")(address))) return py::none();
    py::object ports = drivers().attr("getPorts")(address);
    std::exception_ptr failure;
    if (truthy(ports)) {
        if (!truthy(force))
            fail("VarneloException", text_of({py::str("Master has active connections to devices: "), address,
                                              py::str(". Use force to disconnect anyway.")}));
        if (!truthy(check_only)) failure = disconnect_devices(address, ports, options);
    }
    if (truthy(check_only)) return py::none();
    self.attr("_connected") = false;
    if (!truthy(remove_origin)) {
        try {
            drivers().attr("removeActiveMasterDriver")(address, force);
        } catch (std::exception&) {
            if (!failure) throw;
        }
    }
    if (failure) std::rethrow_exception(failure);
    return py::none();
}

}  // namespace

void add_connection_ops(OpBodies& b) {
    b["reconnect"] = {reconnect};
    b["_reconnectCheck"] = {reconnect_check};
    b["_checkRefreshConnection"] = {[](Args&) -> py::object { return py::none(); }};
    b["_connectStat"] = {connect_stat};
    b["_disconnectDefault"] = {disconnect_default};
    b["_disconnectMaster"] = {disconnect_master};
}

}  // namespace tv::framework
