#include "framework/transport/ip_ops.hpp"

namespace tv::framework {

namespace {

PyObject* const eth_key_addresses = interned("_addresses");

std::string eth_broadcast_text(py::handle addr, py::handle netmask) {
    std::string mask = netmask.is_none() ? std::string() : str_of(netmask, "netmask");
    return dotted(parse_network(str_of(addr, "ipAddr"), mask).broadcast());
}

// The host's IPv4 interfaces: one record per network, the first address found wins.
py::list eth_host_interfaces() {
    py::list result;
    py::object table = fw().attr("psutil").attr("net_if_addrs")();
    for (py::handle entry : dict_values(as_dict(table, "interface table"))) {
        for (py::handle a : snapshot(entry)) {
            py::object family = a.attr("family");
            py::object fam_name = py::getattr(family, "name", py::none());
            if (fam_name.is_none() || !py::str(fam_name).equal(py::str("AF_INET"))) continue;
            py::object addr = a.attr("address");
            if (addr.equal(py::str("127.0.0.1"))) continue;
            py::object netmask = a.attr("netmask");
            py::object brd = a.attr("broadcast");
            if (brd.is_none() || !is_true(brd)) brd = py::str(eth_broadcast_text(addr, netmask));
            bool seen = false;
            for (py::handle rec : result) seen = seen || py::object(rec["broadcast"]).equal(brd);
            if (seen) continue;
            py::dict rec;
            rec["addr"] = addr;
            rec["netmask"] = netmask;
            rec["broadcast"] = brd;
            result.append(rec);
        }
    }
    return result;
}

py::tuple eth_exist_result(const py::list& interfaces) {
    py::object err = interfaces.empty() ? py::object(py::str("no network interfaces found or specified"))
                                        : py::object(py::none());
    return py::make_tuple(interfaces, py::none(), err);
}

}  // namespace

Impl eth_init() {
    return [](Args& a) -> py::object {
        setattr(a[0], eth_key_addresses, py::list());
        return py::none();
    };
}

Impl eth_exist() {
    return [](Args&) -> py::object { return eth_exist_result(eth_host_interfaces()); };
}

Impl http_broadcast_ip() {
    return [](Args& a) -> py::object {
        std::string mask = str_of(a[1], "netmask");
        return py::str(dotted(parse_network(str_of(a[0], "ipAddr"), mask).broadcast()));
    };
}

Impl eth_refresh_options() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object logger = ip_logger();
        py::object options = is_none(a[1]) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[1]);
        super_call("EthBaseDriver", self, "refreshOptions", {options});
        py::object wanted = options.attr("get")("interfaces");
        py::list records;
        const char* line = nullptr;
        if (!wanted.is_none() && is_true(wanted)) {
            py::object defmask = options.attr("get")("netmask", "/24");
            py::list entries;
            if (PyList_Check(wanted.ptr()) || PyTuple_Check(wanted.ptr()))
                entries = snapshot(wanted);
            else
                entries.append(wanted);
            for (py::handle e : entries) {
                py::dict rec;
                if (PyUnicode_Check(e.ptr())) {
                    rec["addr"] = e;
                    rec["netmask"] = defmask;
                } else {
                    // A new dictionary: the caller's entry is left as it was.
                    rec = py::reinterpret_steal<py::dict>(
                        steal_or_throw(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), e.ptr()))
                            .release());
                }
                py::object addr = rec[py::str("addr")];
                py::object mask = rec[py::str("netmask")];
                rec["broadcast"] = fw_class("HttpBaseDriver").attr("_getBroadcastIP")(addr, mask);
                records.append(rec);
            }
            line = "%s: using host interface: %s, netmask %s";
        } else {
            records = as_list(eth_exist()(a)[py::int_(0)], "interfaces");
            if (records.empty())
                throw Error("DriverException", str_of(py::str(driver_name(self))) +
                                                   ": failed to get interfaces (not connected to network)");
            line = "%s: host interface found: %s, netmask %s";
        }
        py::object old = py::getattr(self, "_addresses", py::none());
        if (!records.equal(old)) {
            py::object name = driver_name(self);
            for (py::handle rec : records) log_at(logger, "debug", line, {name, rec["addr"], rec["netmask"]});
        }
        setattr(self, eth_key_addresses, records);
        return py::none();
    };
}

}  // namespace tv::framework
