// RestIpMasterDriver (identification, command set by MAC prefix, connect and disconnect), the per-port device
// driver RestIp, and the constructor of the REST command sets.
#include "vendors/rest/rest_ops.hpp"
#include "vendors/rest/rest_state.hpp"
#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"

namespace tv::rest {

using namespace family;

namespace rest_ip_master {


Ref attr(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }

// Port number -1 selects the record of the master itself instead of that of one of its ports.
Ref master_stat(py::handle self) { return family::port_stat(self, int_ref(-1)); }

// Runs `step`, keeping only a failure that is no ordinary exception.
template <typename F>
void quietly(F&& step) {
    try {
        step();
    } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave even in the
        // middle of a clean-up and the caller's later steps are then skipped.
        if (!e.matches(PyExc_Exception)) throw;
    } catch (Error&) {
    }
}

// A value that is no str counts as no match instead of raising, so an odd MAC entry ends in the
// general command set. With start position 0, rfind can match at index 0 alone and does not scan
// the rest.
bool starts_with(py::handle text, const char* prefix) {
    if (!PyUnicode_Check(text.ptr())) return false;
    return str_of(text).rfind(prefix, 0) == 0;
}

// __init__(self, baseDrv, address, options=None, connect=False)
py::object init(Args& a) {
    py::handle self = a[0], base = a[1], options = a[3];
    // The address and the connect flag are examined before the base constructor runs, so an error
    // raised by either leaves self untouched.
    require_master_address(a[2]);
    const bool connect = is_true(a[4]);
    {
        // Taken from the class and called with self passed by hand, so the method resolution
        // order, in which IpMasterDriver comes first, plays no part.
        Ref init = attr(vendor_class("RestMasterDriver"), "__init__");
        call_fn(init, {self, base, a[2], options, a[4], int_ref(0)});
    }
    // Read back from self instead of using a[2], so the rest of the constructor works with the
    // address as the base constructor left it.
    Ref address = attr(self, "address");
    set_attr(self, attr_name("_commAddr"), address);
    set_attr(self, attr_name("_sendRcv"), attr(base, "_sendRcv"));
    set_attr(self, attr_name("_commThreadLock"), attr(base, "_threadLock"));
    set_attr(self, attr_name("_netip"), Py_None);
    set_attr(self, attr_name("_netport"), Py_None);
    // The command set depends on the MAC address, so the master info is needed even when connect
    // is false; a failing query or a missing "Mac Address" entry ends the construction.
    Ref info = call_method(base, attr_name("getMasterInfo"), address, py::handle(Py_None));
    Ref mac;
    {
        PyObject* v = PyObject_GetItem(info.get(), text_ref("Mac Address").get());
        if (!v) throw py::error_already_set();
        mac = Ref::steal(v);
    }
    // A MAC of "00:06:77:12:34:56" selects SickRestMasterCommands. The prefixes hold digits and
    // colons alone, so letter case does not matter, but a MAC written with dashes falls through to
    // RestMasterCommands.
    const char* kind = starts_with(mac, "00:19:31:")   ? "BalluffRestMasterCommands"
                       : starts_with(mac, "00:06:77:") ? "SickRestMasterCommands"
                                                       : "RestMasterCommands";
    {
        Ref cls = attr(vendor_class("RestMasterDriver"), kind);
        // The command object reads the statistics record of self in its constructor, so it is made
        // after the base constructor has run and before the step below, which is given the connect
        // flag.
        set_attr(self, attr_name("commands"), call(cls, self));
    }
    finish_master_init(self, options, connect, address);
    return py::none();
}

// Takes back what a failed connect did; the common ending took back its own registration already.
void undo_connect(py::handle self, py::handle address, bool listed, bool registered) {
    // Each step is wrapped on its own, so an ordinary failure in one does not keep the next ones
    // from running.
    quietly([&] { call_method(self, attr_name("_stopEventTimer"), Py_False); });
    if (listed) quietly([&] { call_method(attr(self, "baseDrv"), attr_name("removeConnected"), address); });
    if (registered)
        quietly([&] { call_method(driver_registry(), attr_name("removeActiveMasterDriver"), address, Py_True); });
    put_member(master_state(), self, kConnectedSlot, Py_False);
}

// connect(self, options=None, check=False, activatePorts=True)
py::object connect(Args& a) {
    py::handle self = a[0];
    const bool check = is_true(a[2]);
    Ref base = attr(self, "baseDrv");
    // Shared by reference between the lambdas below, which are therefore valid only while this
    // call runs. It turns true after addConnected has returned, so the undo does not remove an
    // entry that was not added.
    bool listed = false;
    IpConnect how;
    how.kind = "REST-IP";
    how.listed = [&](py::handle address) {
        call_method(base, attr_name("addConnected"), address);
        listed = true;
    };
    how.done = [&](py::handle address) {
        if (check) return;
        // A single read of the gateway events is made when no event timer runs and the base driver
        // holds no latest event yet; a connect that merely checks has returned before this.
        if (!is_true(attr(self, "_eventTimer")) && !is_true(base_member(base, kEventLatestSlot))) {
            Ref send = master_member(self, kSendRcvSlot);
            Ref parse = attr(self, "_parsePorts");
            call_kw(base, "readGatewayEvent", {address, send}, {{"parsePorts", parse}});
        }
    };
    how.undo = [&](py::handle address, bool finished) { undo_connect(self, address, listed, finished); };
    ip_master_connect(self, a[1], check, is_true(a[3]), how);
    return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object disconnect(Args& a) {
    py::handle self = a[0];
    IpDisconnect how;
    // Not listed when the registry drops a master that never finished connecting.
    how.released = [&](py::handle address) {
        Ref base = attr(self, "baseDrv");
        if (is_true(call_method(base, attr_name("isConnected"), address)))
            call_method(base, attr_name("removeConnected"), address);
    };
    ip_master_disconnect(self, a[1], a[2], a[3], a[4], how);
    return py::none();
}

// getMasterInfo(self)
py::object get_master_info(Args& a) {
    py::handle self = a[0];
    Ref base = attr(self, "baseDrv");
    // The query is counted on the master's own record, and the object returned to the caller is
    // the very one passed on as _masterInfo, with no copy made in between.
    Ref info = call_method(base, attr_name("getMasterInfo"), attr(self, "address"), master_stat(self));
    set_attr(self, attr_name("_masterInfo"), info);
    return std::move(info).object();
}

// getStatusEventAvailable(self, port=None)
py::object event_available(Args& a) {
    py::handle self = a[0];
    // While the event timer is set, the answer comes from the base driver's buffer; without it the
    // master is asked directly, through self, so that a subclass can replace that method.
    if (is_true(attr(self, "_eventTimer"))) {
        Ref base = attr(self, "baseDrv");
        return call_method(base, attr_name("_getStatusEventAvailableFromBuffer"),
                           {attr(self, "address"), a[1], attr(self, "numPorts")});
    }
    return call_method(self, attr_name("_getStatusEventAvailableDirect"), {a[1]});
}

// ---- RestIp

py::object dev_pd_valid(Args& a) {
    Ref master = attr(a[0], "master");
    // The flag is kept on the master and not per port, so setting it through one device driver
    // changes it for the others that share the master.
    put_member(master_state(), master, kPdOutValidSlot, is_true(a[1]) ? Py_True : Py_False);
    return py::int_(0);
}

// _updateTimeout(self, minTimeout): raises the time-out of all later requests of the base driver.
py::object dev_update_timeout(Args& a) {
    Ref base = attr(a[0], "baseDrv");
    Ref current = base_member(base, kHttpTimeoutSlot);
    // The time-out can grow but not shrink: with 5 in force, a request for 8 goes on, while 5 or 3
    // returns without touching anything.
    if (!compare(a[1], current, Py_GT)) return py::none();
    Ref options = Ref::steal(PyDict_New());
    {
        // refreshOptions is handed one dict, so the options used last are copied into it first.
        // The copy keeps the stored dict unchanged, and a missing _lastOptions just leaves it
        // empty.
        PyObject* kept = PyObject_GetAttr(base.get(), attr_name("_lastOptions"));
        if (kept) {
            Ref held = Ref::steal(kept);
            if (PyDict_Check(kept) && PyDict_Update(options.get(), kept) < 0) throw py::error_already_set();
        } else {
            PyErr_Clear();
        }
    }
    // Set after the copy, so it replaces a "timeout" among the kept options.
    if (PyDict_SetItemString(options.get(), "timeout", a[1].ptr()) < 0) throw py::error_already_set();
    call_method(base, attr_name("refreshOptions"), options);
    // Pools made from now on take the new default; every request is given `_httpTimeout` in any case.
    Ref pool = base_member(base, kHttpSlot);
    if (!pool.is_none()) {
        Ref kw = attr(pool, "connection_pool_kw");
        if (PyObject_SetItem(kw.get(), text_ref("timeout").get(), a[1].ptr()) < 0) throw py::error_already_set();
        call_method(pool, attr_name("clear"));
    }
    return py::none();
}

}  // namespace rest_ip_master

// The keys have to equal the method names in the RestIpMasterDriver rows of rest_master.cpp, since
// a body is matched to its row by name.
void add_rest_ip_master_ops(Bodies& b) {
    using namespace rest_ip_master;
    b["__init__"] = init;
    b["connect"] = connect;
    b["connected"] = [](Args& a) -> py::object { return master_member(a[0], kConnectedSlot).object(); };
    b["disconnect"] = disconnect;
    b["getMasterInfo"] = get_master_info;
    b["getStatusEventAvailable"] = event_available;
}

void add_rest_ip_device_ops(Bodies& b) {
    using namespace rest_ip_master;
    family::IpDevice how;
    // The remaining device methods come from the common IP device code; this hook and
    // _updateTimeout are the parts particular to REST.
    how.pd_valid = dev_pd_valid;
    add_ip_device_ops(b, how);
    b["_updateTimeout"] = dev_update_timeout;
}

void add_rest_commands_ops(Bodies& b) {
    // __init__(self, master): the base keeps the master; the master's own statistics record.
    b["__init__"] = [](Args& a) -> py::object {
        // The base constructor is fetched from IpMasterCommands by name and run first; the record
        // is then looked up from the master argument, not from the command object.
        Ref base = rest_ip_master::attr(rest_ip_master::attr(framework_class("IoddMasterDriver"), "IpMasterCommands"), "__init__");
        call(base, a[0], a[1]);
        set_attr(a[0], attr_name("_stat"), rest_ip_master::master_stat(a[1]));
        return py::none();
    };
}

}  // namespace tv::rest
