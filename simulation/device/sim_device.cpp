// Sim: the simulated device plugged into a simulated master port, and the device driver of the
// simulation family. Its work is done by its core.
#include "common/class_builder.hpp"
#include "common/family/call.hpp"
#include "common/stat_hook.hpp"
#include "simulation/bind.hpp"
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

using namespace pybind11::literals;

// Each error has a standard code and a second one for masters that use TMG events. event_code
// chooses between them, so a missing device is reported as 0x1800 or as 16.
constexpr long kNoDevice = 0x1800, kWrongVendor = 0x1802, kWrongDevice = 0x1803;
constexpr long kTmgNoDevice = 16, kTmgWrongVendor = 67, kTmgWrongDevice = 68;
// Threshold for the event logic: plugging and unplugging raise an event just when the port's
// configured mode is 6 or higher.
constexpr long kPreoperate = 6;

// The core's process-data read, done in C++ by the master's read paths unless replaced.
OwnOps g_core_ops;

// The facade's members and the core's flags that every checked operation reads.
enum SimAttr : size_t { kSimCore, kSimMaster, kSimPort };
// Created on first use and not when the library is loaded. The order of the names must match
// SimAttr, whose values are used as indexes: kSimMaster is 1 and so means "master".
AttrSet& sim_attrs() {
    static AttrSet attrs{"core", "master", "port"};
    return attrs;
}
// Reads the holder slot first and falls back to an attribute lookup when the slot gives nothing.
// The result owns a reference, so the core stays alive even if Python code replaces the attribute
// during the operation.
Ref core_of(py::handle self) {
    if (PyObject* v = slot_of(self.ptr(), kFacadeCoreSlot)) return Ref::borrow(v);
    return sim_attrs().at(self, kSimCore);
}
// Gives a None object, not an empty Ref, for a device without a master. Callers test is_none() to
// recognise the unplugged state.
Ref master_of(py::handle self) {
    if (PyObject* v = slot_of(self.ptr(), kFacadeMasterSlot)) return Ref::borrow(v);
    return sim_attrs().at(self, kSimMaster);
}
Ref port_of(py::handle self) {
    if (PyObject* v = slot_of(self.ptr(), kFacadePortSlot)) return Ref::borrow(v);
    return sim_attrs().at(self, kSimPort);
}

Ref event_enum(const char* kind, const char* member) {
    Ref kavrel = at(sim_module(), "Kavrel");
    Ref cls = at(kavrel, kind);
    return at(cls, member);
}

// A per-port list of a master core at `port`.
Ref port_entry(py::handle master_core, const char* list, py::handle port) {
    Ref l = at(master_core, list);
    return get_item(l, port);
}

// The port's configured mode on a master core, as its integer value.
long long port_mode(py::handle master_core, py::handle port) {
    Ref mode = port_entry(master_core, "_cfgPortMode", port);
    return index_ll(mode);
}

// Whether a mode counts as activated is decided by the Python Mode class, so the configured value
// is first turned into a member of it. port_mode, by contrast, is meant for comparing numbers.
bool mode_activated(py::handle master_core, py::handle port) {
    Ref master = at(sim_module(), "IoddMasterDriver");
    Ref mode_cls = at(master, "Mode");
    Ref cfg = port_entry(master_core, "_cfgPortMode", port);
    Ref mode = tv::call(mode_cls, cfg);
    Ref on = call(mode, "activated");
    return is_true(on);
}

// Asks the master core on every call. For a wrong vendor the result is 67 if `_useTmgEvents`
// answers true, and 0x1802 otherwise.
long event_code(py::handle master_core, long standard, long tmg) {
    Ref r = call(master_core, "_useTmgEvents");
    return is_true(r) ? tmg : standard;
}

// If the module has no SimMasterDriver, the lookup error is cleared and the answer is false, so
// plugin goes on to treat the argument as an address. An error from the instance check itself is
// passed on.
bool is_master_driver(py::handle obj) {
    PyObject* cls = PyObject_GetAttrString(sim_module().ptr(), "SimMasterDriver");
    if (!cls) {
        PyErr_Clear();
        return false;
    }
    Ref c = Ref::steal(cls);
    int r = PyObject_IsInstance(obj.ptr(), c.get());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool same(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// Works in stages: choose the master, choose the port, take over driver options, move the device
// from the unplugged list to the master, then update the master's process-data settings and raise
// the event. The device counts as plugged in only after the master has accepted it.
void plugin(py::handle self, py::handle address, py::handle port_arg) {
    Ref core = core_of(self);
    check_valid(core);
    if (flag(core, "_pluggedin")) {
        Ref master = at(self, "master");
        Ref addr = at(master, "address");
        Ref port = at(self, "port");
        throw Error("VarneloException", "Simulation device already plugged in: " + text_of(addr) + " port " +
                                            text_of(port) + ". Unplug first.");
    }
    Ref base = at(self, "baseDrv");
    Ref previous = at(self, "master");
    // Without a current master, the one remembered by unplug is used if it still reports itself
    // valid. That lets unplug followed by plugin without arguments return to the same master.
    if (previous.is_none()) {
        Ref bak = at(core, "_masterBak");
        if (!bak.is_none() && is_true(call(bak, "isValid"))) previous = std::move(bak);
    }
    Ref target;
    // The order sets the priority: a driver object, then an address, then the previous master,
    // then the single existing simulation master. A falsy address counts as not given.
    if (is_master_driver(address)) {
        target = Ref::borrow(address);
    } else if (is_true(address)) {
        target = call(base, "getSimMasterDrivers", address);
    } else if (!previous.is_none()) {
        target = Ref::borrow(previous);
    } else {
        Ref all = call(base, "getSimMasterDrivers");
        // With no master or with several, there is no clear choice and the call is refused. This
        // branch is reached just when neither an address nor a previous master is known.
        if (PyObject_Length(all.get()) != 1)
            throw Error("VarneloException", "Only one simulation master allowed without specifying address.");
        target = get_index(all, 0);
    }
    Ref port;
    Ref own_port = at(self, "port");
    bool keep_port = false;
    // The device's own port is kept if it has had no master yet or goes back to one with the same
    // address. A device that had port 2 on one master and moves to another asks the new master for
    // a port. The tests are for None, so port 0 counts as a real port.
    if (port_arg.is_none() && !own_port.is_none()) {
        if (previous.is_none()) {
            keep_port = true;
        } else {
            Ref a1 = at(previous, "address"), a2 = at(target, "address");
            keep_port = same(a1, a2);
        }
    }
    if (!port_arg.is_none()) {
        port = Ref::borrow(port_arg);
    } else if (keep_port) {
        port = std::move(own_port);
    } else {
        port = call(target, "getSimNewPort");
    }
    // The options come from the description and are read again at each plugin. They are negative
    // switches, so each is inverted: `noDefaults` set to true makes readDefaultIfEmpty false. A
    // missing option counts as false and leaves the reading behaviour on.
    Ref iodd = at(core, "iodd");
    {
        Ref base_cls = at(sim_module(), "IoddBaseDriver");
        Ref drv_opts = at(iodd, "driverOptions");
        Ref family = new_str("Sim");
        Ref opts = call(base_cls, "getDriverOptions", drv_opts, family);
        Ref no_defaults = new_str("noDefaults"), no_zero = new_str("noZeroInit");
        Ref off = bool_ref(false);
        Ref d = call(opts, "get", no_defaults, off);
        family::put_attr(core, "readDefaultIfEmpty", bool_ref(!is_true(d)));
        Ref z = call(opts, "get", no_zero, off);
        family::put_attr(core, "readZeroIfEmpty", bool_ref(!is_true(z)));
    }
    // Off the unplugged list first: a device that is on no list is refused before the master
    // records it, and a refused port puts it back.
    call(base, "_deleteUnpluggedSimDevice", self);
    try {
        call(target, "addSimDevice", self, port);
    } TV_PASS_THREAD_EXIT catch (...) {
        call(base, "addUnpluggedSimDevice", self);
        throw;
    }
    // Master and port are read back from the device, so the steps below use what it carries after
    // addSimDevice and not what was asked for.
    Ref master = at(self, "master");
    port = at(self, "port");
    Ref mcore = at(master, "core");
    // The master's process-data lengths are taken from the device only if the configured mode is
    // an activated one. Otherwise its lists keep their entries.
    if (mode_activated(mcore, port)) {
        Ref in_len = at(core, "pdInByteLength"), out_len = at(core, "pdOutByteLength");
        Ref in_list = at(mcore, "_cfgPdInBytes"), out_list = at(mcore, "_cfgPdOutBytes");
        put_item(in_list, port, in_len);
        put_item(out_list, port, out_len);
    }
    {
        Ref logger = at(iodd, "_logger");
        Ref text = new_str("Attached simulation device to master \"%s\".");
        Ref addr = at(master, "address");
        call(logger, "info", text, addr);
    }
    // Set after the master has taken the device, so a refused plugin leaves the flag false and can
    // be tried again. The remembered master is dropped because the device has a current one now.
    family::put_attr(core, "_pluggedin", Py_True);
    family::put_attr(core, "_masterBak", Py_None);
    Ref tcore = at(target, "core");
    Ref out_len = at(core, "pdOutByteLength");
    if (index_ll(out_len) != 0) {
        // A bytearray made from an integer is zero-filled: an output length of 4 gives four zero
        // bytes. The device therefore starts with cleared outputs. With length 0 the master's
        // entry is left alone.
        Ref fresh = Ref::steal(PyByteArray_FromObject(out_len.get()));
        Ref pd_out = at(tcore, "pdOut");
        put_item(pd_out, port, fresh);
    }
    if (port_mode(tcore, port) >= kPreoperate) {
        // Zero means that no mismatch was found, which works because the mismatch codes are all
        // non-zero.
        long code = 0;
        Ref mode;
        Ref insp = port_entry(tcore, "_cfgInspLevel", port);
        // IDs are compared just when the port has a non-zero inspection level and its IO-Link
        // state is positive. At level 0, a device with foreign IDs is reported like a matching
        // one.
        const bool checked = index_ll(insp) != 0;
        if (checked) {
            Ref iol = port_entry(tcore, "_iolMode", port);
            if (index_ll(iol) > 0) {
                Ref vid = port_entry(tcore, "_cfgVid", port), dvid = at(core, "vendorId");
                Ref did = port_entry(tcore, "_cfgDid", port), ddid = at(core, "deviceId");
                // The vendor is compared first, so a device that differs in both IDs is reported
                // as wrong vendor alone.
                if (!same(vid, dvid)) {
                    code = event_code(tcore, kWrongVendor, kTmgWrongVendor);
                } else if (!same(did, ddid)) {
                    code = event_code(tcore, kWrongDevice, kTmgWrongDevice);
                }
                if (code) mode = event_enum("EventMode", "APPEARED");
            }
        }
        // Without a mismatch, the event says that the no-device error has disappeared. It is the
        // counterpart of the APPEARED event that unplug raises with the same code.
        if (!code) {
            code = event_code(tcore, kNoDevice, kTmgNoDevice);
            mode = event_enum("EventMode", "DISAPPEARED");
        }
        Ref c = new_int(code);
        Ref type = event_enum("EventType", "ERROR");
        call(target, "triggerEvent", port, c, type, mode);
    }
}

// Refuses a device that is not plugged in, then lets check_active_connection object unless `force`
// allows it. Both come before the first change, so a refusal leaves the lists of the base driver
// and the master untouched.
void unplug(py::handle self, py::handle force) {
    Ref core = core_of(self);
    if (!flag(core, "_pluggedin")) throw Error("VarneloException", "Simulation device already unplugged");
    check_active_connection(core, force);
    // Port and master are fetched before the master core lets go of the device, because the log
    // text, the remembered master and the event still need them afterwards.
    Ref port = at(self, "port");
    Ref master = at(self, "master");
    Ref base = at(self, "baseDrv");
    call(base, "addUnpluggedSimDevice", self);
    Ref mcore = at(master, "core");
    call(mcore, "_unplugSimDevice", self);
    {
        Ref iodd = at(core, "iodd");
        Ref logger = at(iodd, "_logger");
        Ref text = new_str("Detached simulation device from master \"%s\".");
        Ref addr = at(master, "address");
        call(logger, "info", text, addr);
    }
    family::put_attr(core, "_pluggedin", Py_False);
    // Remembered for two readers: plugin without an address goes back to this master, and
    // disconnect takes the address from it when the device has no master any more.
    family::put_attr(core, "_masterBak", master);
    // The event is raised for a connected device on a port in mode 6 or higher. This function does
    // not clear `_connected` itself, so a connected device can be unplugged and still need its
    // disconnect.
    if (flag(core, "_connected") && port_mode(mcore, port) >= kPreoperate) {
        Ref c = new_int(event_code(mcore, kNoDevice, kTmgNoDevice));
        Ref type = event_enum("EventType", "ERROR"), mode = event_enum("EventMode", "APPEARED");
        call(master, "triggerEvent", port, c, type, mode);
    }
}

// --- device driver ----------------------------------------------------------------------------

// The operations of the facade that its checks and the master's read paths do in C++ unless
// replaced: bit i of a mask of `g_simops` is operation i.
enum SimOp : uint32_t {
    // The bit positions must follow the list of names given to g_simops.init at the end of
    // bind_sim. There "_checkComm" is the fourth name, index 3, and so belongs to 1u << 3. A name
    // added in one place needs its bit in the other.
    kOpRead = 1u << 0,
    kOpWrite = 1u << 1,
    kOpReadPd = 1u << 2,
    kOpCheckComm = 1u << 3,
    kOpCheckMaster = 1u << 4,
    kOpConnected = 1u << 5,
    kOpPluggedin = 1u << 6,
    kOpHasIol = 1u << 7,
    kOpIolMode = 1u << 8,
};
OwnOps g_simops;

Ref check_comm(py::handle self, bool check_iol);

// The operations a communication check can consist of. If a subclass or instance replaces one of
// them, the fast check gives up and the long way calls the replacement.
constexpr uint32_t kOpChecks = kOpCheckComm | kOpCheckMaster | kOpConnected | kOpPluggedin | kOpHasIol | kOpIolMode;

// The port's IO-Link state, read on every call: the master core's list changes in place.
bool port_in_iolink(PyObject* modes, PyObject* port) {
    // Exact types are required, so neither the test nor the indexing below can run overridden
    // Python code.
    if (!PyList_CheckExact(modes) || !PyLong_CheckExact(port)) return false;
    const Py_ssize_t i = PyLong_AsSsize_t(port);
    // A negative port is refused and does not count from the end of the list as it would in
    // Python. An integer too large for Py_ssize_t comes back as -1 with an error set, hence the
    // clearing. In these cases false just sends the caller to the long way.
    if (i < 0 || i >= PyList_GET_SIZE(modes)) {
        PyErr_Clear();
        return false;
    }
    const auto mode = as_ll(PyList_GET_ITEM(modes, i));
    return mode && *mode > 0;
}

// What the plain checks found: the facade's core, master and port, the master core's IO-Link states, and the
// device core's part.
struct Found {
    // Owning references, so the objects stay alive while the caller works with the core state in
    // `hot`.
    Ref core, master, port, modes;
    CoreHot hot;
};

// The checks of `_checkComm(True)` for a facade whose checks are its own and whose objects are in the plain
// state: connected, plugged into a plugged-in master, its port in IO-Link mode. Read afresh on every call from
// the objects' C++ state and members; false when the long way decides (which also raises what fails). `need`
// names further operations that must be the facade's own. The device core's part is read last: no Python code
// runs after it until the caller holds what it borrows.
bool hot_checked(py::handle self, uint32_t need, Found& f) {
    // Every requested bit must be present: one replaced check is enough to leave the fast path.
    // The test comes first, before any other member of the facade is read.
    if (g_simops.own(self, kOpChecks | need) != (kOpChecks | need)) return false;
    StateHolder* h = holder_of(self.ptr(), kFacadeKind);
    if (h && h->slots[kFacadeCoreSlot] && h->slots[kFacadeMasterSlot] && h->slots[kFacadePortSlot]) {
        // All three in the holder: read without a look-up each.
        if (h->slots[kFacadeMasterSlot] == Py_None) return false;
        f.core = Ref::borrow(h->slots[kFacadeCoreSlot]);
        f.master = Ref::borrow(h->slots[kFacadeMasterSlot]);
        f.port = Ref::borrow(h->slots[kFacadePortSlot]);
        // The device core's holder is fetched while the master's chain is read: the two wait side by side.
        fetch_ahead(f.master.get());
        fetch_ahead(holder_of(f.core.get(), kCoreKind), 2);
    } else {
        // At least one slot is unset, so each member is fetched with its own fallback. A master of
        // None is left to the long way, which raises the right exception.
        f.core = core_of(self);
        f.master = master_of(self);
        if (f.master.is_none()) return false;
        f.port = port_of(self);
    }
    // The master is tested before core_hot is called, so that the device core's state is the last
    // thing read.
    if (!master_hot(f.master, f.modes) || !port_in_iolink(f.modes.get(), f.port.get())) return false;
    const CoreHot* c = core_hot(f.core, f.hot);
    return c && c->connected && c->pluggedin;
}

// The device core after the checks of an ISDU operation.
Ref checked_core(py::handle self, uint32_t need = 0) {
    // The fast result gives up its core reference to the caller. If it fails for whatever reason,
    // the full check repeats the tests and either raises or returns the core.
    Found f;
    if (hot_checked(self, need, f)) return std::move(f.core);
    return check_comm(self, true);
}

// The body of `_checkMasterComm`: the device's connection and the master's plug-in state; gives the
// master (None when unplugged and `unplugged_ok`).
Ref check_master_comm(py::handle self, py::handle core, uint32_t own, bool unplugged_ok) {
    // The core's flag is read directly while `connected` is the facade's own. A replaced method is
    // called and its answer counts instead.
    const bool connected = (own & kOpConnected) ? core_flag(core, kCoreConnected) : is_true(invoke(self, "connected"));
    // Tested before the master, so a device that is neither connected nor plugged in reports
    // NotConnectedException and not a communication failure.
    if (!connected) raise_named("NotConnectedException");
    Ref master = master_of(self);
    if (!master.is_none()) {
        // A master that exists but is itself not plugged in is an error even with `unplugged_ok`,
        // which excuses just the missing master.
        if (!master_plugged_in(master)) raise_named("CommunicationFailedError");
        return master;
    }
    if (!unplugged_ok) raise_named("CommunicationFailedError");
    return master;
}

// `_checkMasterComm` through the object when replaced.
Ref master_comm(py::handle self, py::handle core, uint32_t own, bool unplugged_ok) {
    if (own & kOpCheckMaster) return check_master_comm(self, core, own, unplugged_ok);
    // The return value of a replacement is ignored: it reports trouble by raising. The master is
    // read afterwards, as the replacement may have changed it.
    invoke(self, "_checkMasterComm", bool_ref(unplugged_ok));
    return master_of(self);
}

// The body of `_hasIolink`: the master core's IO-Link state of the device's port.
Ref iol_mode(py::handle self, py::handle master) {
    Ref mcore = master_core_of(master);
    Ref port = port_of(self);
    return master_iol_mode(mcore, port);
}

Ref iol_state(py::handle self, py::handle master, uint32_t own) {
    // The facade's own `_hasIolink` is run without a Python call. A replaced one is called with
    // diag set to False.
    if (own & kOpIolMode) return iol_mode(self, master);
    return invoke(self, "_hasIolink", Py_False);
}

// The body of `hasIolink`.
Ref has_iolink(py::handle self, uint32_t own) {
    // Returns the state as found, without judging it. check_comm_body is the one that requires it
    // to be greater than zero.
    Ref core = core_of(self);
    Ref master = master_comm(self, core, own, false);
    return iol_state(self, master, own);
}

bool positive(py::handle v) {
    // Integers take the short way. Other objects, which a replaced hasIolink may return, are
    // compared with 0 by Python's own rules.
    if (auto n = as_ll(v)) return *n > 0;
    Ref zero = new_int(0);
    return compare(v, zero, Py_GT);
}

// The body of `_checkComm`; gives the device core.
Ref check_comm_body(py::handle self, uint32_t own, bool check_iol) {
    // Failures come in a fixed order: not connected, no usable master, not plugged in, no IO-Link.
    // A connected device that has been unplugged and has no master therefore fails in master_comm,
    // before its own flag is looked at.
    Ref core = core_of(self);
    Ref master = master_comm(self, core, own, false);
    const bool plugged = (own & kOpPluggedin) ? core_flag(core, kCorePluggedin) : is_true(invoke(self, "pluggedin"));
    if (!plugged) raise_named("CommunicationFailedError");
    // Callers that just need a reachable device leave this out. A replaced hasIolink is called
    // without arguments and takes the place of the master check as well as the state lookup.
    if (check_iol) {
        Ref mode;
        if (own & kOpHasIol) {
            // `hasIolink` runs the master check again; only a replaced check can answer otherwise.
            if (!(own & kOpCheckMaster)) master = master_comm(self, core, own, false);
            mode = iol_state(self, master, own);
        } else {
            mode = invoke(self, "hasIolink");
        }
        if (!positive(mode)) {
            Ref iodd = at(self, "iodd");
            raise_iol_code(iodd, 1);
        }
    }
    return core;
}

// The communication check before an operation, through the object when replaced; gives the core.
Ref check_comm(py::handle self, bool check_iol) {
    // The mask is fetched once and handed down, so the steps of one check agree on which
    // operations are replaced.
    const uint32_t own = g_simops.own(self, kOpChecks);
    if (own & kOpCheckComm) return check_comm_body(self, own, check_iol);
    invoke(self, "_checkComm", bool_ref(check_iol));
    return core_of(self);
}

// Missing options and a missing key both give the fallback: with options None, "portMode" yields
// "operate".
Ref options_get(py::handle options, const char* key, const char* fallback) {
    Ref dflt = new_str(fallback);
    if (options.is_none()) return dflt;
    Ref k = new_str(key);
    return call(options, "get", k, dflt);
}

Ref common_drivers_ref() {
    Ref base = at(sim_module(), "IoddBaseDriver");
    return at(base, "commonDrivers");
}

// Returns at once if the device is not connected, so a second call changes nothing. Otherwise it
// tells the master, clears the flag and removes the device from the registry of common drivers.
py::object disconnect(py::handle self, py::handle options, py::handle iodd) {
    Ref core = core_of(self);
    if (!flag(core, "_connected")) return py::none();
    Ref master = at(self, "master");
    Ref port = at(self, "port");
    // An unplugged device has no master left to tell, but its registry entry still has to go.
    if (!master.is_none()) call(master, "_disconnectDefault", port, options, Py_False, iodd);
    // Cleared before the registry is touched, so a disconnect called again from there returns at
    // once.
    family::put_attr(core, "_connected", Py_False);
    Ref address = none_ref();
    // The entry the connect made, where the registry holds it: `master` or `port` written since must not leave it
    // behind for the life of the process.
    {
        Ref drivers = common_drivers_ref();
        // A registry without `_ports`, or with something other than a dict there, leaves `table`
        // unused, and the entry is then found by address and port further down.
        Ref table = Ref::from(getattr_or_null(drivers, interned("_ports")));
        Ref at_address, at_port;
        if (table && PyDict_Check(table.get())) {
            // Identities only: no Python code runs while the tables are walked.
            PyObject *a, *ports;
            Py_ssize_t i = 0;
            // The table maps address to port to driver. The search is for the object itself, so a
            // device registered under port 1 is found there even if its `port` has since been set
            // to 2.
            while (!at_address && PyDict_Next(table.get(), &i, &a, &ports)) {
                if (!PyDict_Check(ports)) continue;
                PyObject *p, *drv;
                Py_ssize_t j = 0;
                while (PyDict_Next(ports, &j, &p, &drv))
                    if (drv == self.ptr()) {
                        // Owning references are taken because removePort changes the very dicts
                        // that hold these keys.
                        at_address = Ref::borrow(a);
                        at_port = Ref::borrow(p);
                        break;
                    }
            }
        }
        // The removal waits until the walk is over, since a dict must not change while PyDict_Next
        // goes through it.
        if (at_address) {
            call(drivers, "removePort", at_address, at_port, Py_None);
            family::put_attr(self, "_connectediodd", Py_None);
            return py::none();
        }
    }
    // Used when the search found nothing: the address comes from the current master, or from the
    // one unplug remembered. If neither is known, no entry is removed and the connection members
    // are cleared all the same.
    if (!master.is_none()) {
        address = at(master, "address");
    } else {
        Ref bak = at(core, "_masterBak");
        if (!bak.is_none()) address = at(bak, "address");
    }
    if (!address.is_none()) {
        Ref drivers = common_drivers_ref();
        call(drivers, "removePort", address, port, Py_None);
    }
    family::put_attr(self, "_connectediodd", Py_None);
    return py::none();
}

// Registers the device, marks it connected, configures the port and reads the first parameter
// page. Refused before any change if the device is not valid or not plugged in.
py::object connect(py::handle self, py::handle options, py::handle iodd) {
    Ref core = core_of(self);
    check_valid(core);
    if (!flag(core, "_pluggedin")) raise_named("SimNotPluggedinException");
    const double t0 = family::wall_seconds();
    Ref master = at(self, "master");
    Ref port = at(self, "port");
    {
        // Stands before the flag is set and outside the try block: if the registry refuses the
        // port, the exception leaves the device disconnected and there is nothing to undo.
        Ref drivers = common_drivers_ref();
        Ref address = at(master, "address");
        call(drivers, "addPort", address, port, self);
    }
    family::put_attr(core, "_connected", Py_True);
    family::put_attr(self, "_connectediodd", iodd);
    // Forgets the identity kept from an earlier connection.
    family::put_attr(self, "_devIdent", Py_None);
    // A connect that fails leaves the device disconnected; undone after the handler, as the undoing calls
    // into Python.
    Ref failure;
    try {
        Ref act = options_get(options, "activatePorts", "on");
        Ref off = new_str("off");
        // The text "off" alone suppresses the port configuration. Any other value, or no option at
        // all, activates the port.
        const bool activate = !same(act, off);
        Ref master_cls = at(sim_module(), "IoddMasterDriver");
        Ref mode_cls = at(master_cls, "Mode");
        // Parsed even when activation is off, so a mode text that fromStr rejects makes the
        // connect fail in both cases.
        Ref mode_text = options_get(options, "portMode", "operate");
        Ref mode = call(mode_cls, "fromStr", mode_text);
        // Only the mode and the lengths: the port's data storage, inspection level and expected IDs stay.
        if (activate) {
            Ref in_len = at(self, "pdInByteLength"), out_len = at(self, "pdOutByteLength");
            // The five names belong to the last five values, and the first five are positional:
            // port, mode, None and the two lengths. A value added to one list without the other
            // would shift this pairing.
            invoke_kw(master, "setPortConfig",
                      {port, mode, Py_None, in_len, out_len, Py_None, Py_None, Py_None, Py_None, Py_None},
                      kw_names({"dsCfg", "iolVer", "inspLevel", "vid", "did"}));
        }
        // Without page 1 no device answered: the device is not connected.
        if (master_plugged_in(master)) call(self, "_connectReadPage1");
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    if (failure) {
        // `_connected` is still set here, so disconnect goes its full way and takes the registry
        // entry out again. Afterwards the original error is raised.
        disconnect(self, options, Py_None);
        family::raise_caught(std::move(failure));
    }
    // Reached on success alone, so failed attempts do not count towards the duration.
    add_duration(self, "drvConnectDuration", family::wall_seconds() - t0);
    return py::bool_(true);
}

// An operation of the core behind a check: 0 none, 1 the master check (unplugged devices
// answered by `fallback`), 2 the communication check, 3 with the IO-Link test.
Impl forward(const char* op, size_t nargs, int check, py::object (*fallback)() = nullptr, bool gives_none = false) {
    PyObject* n = nm(op).ptr();
    // Runs the selected check, then calls the method of the same name on the core with the
    // arguments after self. The lambda keeps its settings by value because it outlives this call.
    return [n, nargs, check, fallback, gives_none](Args& a) -> py::object {
        py::handle self = a[0];
        Ref core;
        if (check == 1) {
            core = core_of(self);
            // An unplugged device is allowed through, and comes back as a master of None. With a
            // fallback it is then answered without the core: reading process data gives one zero
            // byte, writing gives 0.
            Ref master = master_comm(self, core, g_simops.own(self, kOpCheckMaster | kOpConnected), true);
            if (fallback && master.is_none()) return fallback();
        } else if (check >= 2) {
            core = check_comm(self, check == 3);
        } else {
            core = core_of(self);
        }
        // Room for the core and five arguments, so nargs must not exceed 5. triggerEvent uses all
        // five.
        PyObject* argv[6] = {core.get()};
        for (size_t i = 1; i <= nargs; ++i) argv[i] = a[i].ptr();
        // Calling by name lets a core subclass supply its own version. The count includes the core
        // itself, which is the first argument of a method call.
        Ref r = Ref::steal(PyObject_VectorcallMethod(n, argv, 1 + nargs, nullptr));
        // With gives_none the core's result is dropped, and the Python caller gets None. An
        // exception from the core still passes through.
        return gives_none ? py::object(py::none()) : std::move(r).object();
    };
}

// A new object on each call, because a bytearray can be changed by whoever receives it.
py::object one_zero_byte() { return steal_or_throw(PyByteArray_FromStringAndSize("\0", 1)); }
py::object zero() { return py::int_(0); }

// Creates the core first, then runs the base initialiser on the facade with the same four
// arguments. Core and facade are thus two objects, each set up from the same master, port,
// description and base driver.
void init_sim(Args& a) {
    py::handle self = a[0];
    {
        Ref core_cls = at(sim_module(), "SimCore");
        Ref core = tv::call(core_cls, a[1], a[2], a[3], a[4], a[5]);
        family::put_attr(self, "core", core);
    }
    {
        Ref kavrel = at(sim_module(), "Kavrel");
        call(kavrel, "__init__", self, a[1], a[2], a[3], a[4]);
    }
    // With `content` true, the object is neither listed as an unplugged device nor plugged in.
    if (is_true(a[5])) return;
    Ref base = at(self, "baseDrv");
    // Must come before plugin, which takes the device off this list and is refused for a device
    // that is not on it.
    call(base, "addUnpluggedSimDevice", self);
    // A given port plugs the device in at once, with plugin choosing the master by its own rules.
    // Without a port, the device waits on the unplugged list.
    if (!a[2].is_none()) plugin(self, Py_None, Py_None);
}

// The device's state with the master's checks, for device information.
bool info_ready(py::handle self, Ref& core) {
    // `core` is filled in even when the answer is false. A disconnected or unplugged device gives
    // false, which getDeviceInfo turns into None, while a master that is not plugged in raises.
    core = core_of(self);
    if (!flag(core, "_connected") || !flag(core, "_pluggedin")) return false;
    Ref master = at(self, "master");
    if (master.is_none()) return false;
    if (!master_plugged_in(master)) raise_named("CommunicationFailedError");
    return true;
}

}  // namespace

// SimCommon and SimCore must already be bound: the first is the base class, the second is needed
// for g_core_ops at the end.
void bind_sim(py::module_& m) {
    ClassBuilder c(m, "Sim", {m.attr(nm("SimCommon"))}, "IODD Read / write simulation class");
    slot_properties(c, kFacadeKind, {"core", "master", "port"});
    py::object ident = py::module_::import("builtins").attr("range")(16, 25);
    c.def("__init__", {"master", "port", "iodd", arg("baseDrv") = py::none(), arg("content") = false},
          [](Args& a) -> py::object {
              init_sim(a);
              return py::none();
          });
    c.def("plugin", {arg("address") = py::none(), arg("port") = py::none()},
          [](Args& a) -> py::object {
              plugin(a[0], a[1], a[2]);
              return py::none();
          },
          "Plug in simulation device into master.");
    c.def("unplug", {arg("force") = false}, [](Args& a) -> py::object {
        unplug(a[0], a[1]);
        return py::none();
    });
    // Answered by the core without any communication check, as are the next three, so they work on
    // an unplugged or disconnected device too.
    c.def("isValid", {}, [](Args& a) -> py::object { return py::bool_(is_valid(core_of(a[0]))); });
    c.def("pluggedin", {}, [](Args& a) -> py::object { return at(core_of(a[0]), "_pluggedin").object(); });
    c.def("connected", {}, [](Args& a) -> py::object { return at(core_of(a[0]), "_connected").object(); });
    c.def("checkValid", {}, [](Args& a) -> py::object {
        check_valid(core_of(a[0]));
        return py::none();
    });
    c.def("isSimDevice", {}, forward("isSimDevice", 0, 0));
    c.def("connect", {arg("options") = py::none(), arg("iodd") = py::none()},
          [](Args& a) { return connect(a[0], a[1], a[2]); });
    c.def("disconnect", {arg("options") = py::none(), arg("iodd") = py::none()},
          [](Args& a) { return disconnect(a[0], a[1], a[2]); });
    // Runs the body directly and does not ask whether `_checkMasterComm` is replaced. A subclass
    // version that calls this one through super() would otherwise be called again without end.
    c.def("_checkMasterComm", {arg("unpluggedDevOk") = false}, [](Args& a) -> py::object {
        check_master_comm(a[0], core_of(a[0]), g_simops.own(a[0], kOpConnected), is_true(a[1]));
        return py::none();
    });
    // Calls the body for the same reason as `_checkMasterComm`. The mask still matters, as the
    // single steps inside may be replaced.
    c.def("_checkComm", {arg("checkIol") = false}, [](Args& a) -> py::object {
        check_comm_body(a[0], g_simops.own(a[0], kOpChecks), is_true(a[1]));
        return py::none();
    });
    c.def("hasIolink", {arg("diag") = false}, [](Args& a) { return has_iolink(a[0], g_simops.own(a[0], kOpChecks)).object(); });
    // Looks up the port's state without any check beforehand. hasIolink is the variant that checks
    // connection and master first.
    c.def("_hasIolink", {arg("diag") = false}, [](Args& a) {
        Ref master = at(a[0], "master");
        return iol_mode(a[0], master).object();
    });
    c.def("_updateTimeout", {"minTimeout"}, [](Args&) -> py::object { return py::none(); });
    c.def("__repr__", {}, [](Args& a) { return info_text(core_of(a[0]), nm("SimDriver")); },
          "Returns the object data in JSON format");

    c.def("read", {"index", arg("subIdx") = 0, arg("simAccessRightsCheck") = true, arg("data") = py::none()},
          [](Args& a) {
              Found f;
              // No further operation is asked for, since whoever gets here is already running the
              // facade's own read. The core state found by the check is passed on to core_read.
              if (hot_checked(a[0], 0, f)) return core_read(f.core, &f.hot, a[1], a[2], a[3], a[4]);
              Ref core = check_comm(a[0], true);
              return core_read(core, a[1], a[2], a[3], a[4]);
          });
    c.def("write",
          {"index", "subIdx", "data", arg("simAccessRightsCheck") = true, arg("simWriteValueCheck") = true},
          [](Args& a) {
              Ref core = checked_core(a[0]);
              return core_write(core, a[1], a[2], a[3], a[4], a[5]);
          });
    // Methods forwarded with check 0 set up the simulation and need no connection, so values and
    // callbacks can be prepared before the device is plugged in.
    c.def("setBlockParamWriteCheckDataCallback", {"callback"}, forward("setBlockParamWriteCheckDataCallback", 1, 0));
    c.def("setWriteCallback", {"index", "subIdx", "callback"}, forward("setWriteCallback", 3, 0));
    // Check 1 lets an unplugged but connected device answer with the fallback. The methods with
    // check 2 raise in that state.
    c.def("readProcessData", {}, forward("readProcessData", 0, 1, one_zero_byte));
    c.def("writeProcessData", {"pdOut"}, forward("writeProcessData", 1, 1, zero));
    c.def("transferProcessData", {"pdOut"}, forward("transferProcessData", 1, 2));
    c.def("setWriteProcessDataValid", {"pdValid"}, forward("setWriteProcessDataValid", 1, 2, nullptr, true));
    c.def("setReadProcessData", {"pdIn", arg("invalid") = false}, forward("setReadProcessData", 2, 0));
    c.def("setReadDigitalInput", {"value"}, forward("setReadDigitalInput", 1, 0));
    c.def("setReadSioInput", {"value"}, forward("setReadSioInput", 1, 0));
    c.def("setBlobRead", {"bid", "data"}, forward("setBlobRead", 2, 0));
    c.def("getBlobWritten", {"bid"}, forward("getBlobWritten", 1, 0));
    c.def("setChunkDuration", {"duration"}, forward("setChunkDuration", 1, 0, nullptr, true));
    c.def("getWriteProcessData", {}, forward("getWriteProcessData", 0, 1, one_zero_byte));
    c.def("getStatusEventAvailable", {}, forward("getStatusEventAvailable", 0, 2));
    c.def("getStatusPdInvalid", {}, forward("getStatusPdInvalid", 0, 2));
    c.def("getDeviceInfo", {arg("identIndexes") = ident, arg("data") = py::none()}, [](Args& a) -> py::object {
        Ref core;
        if (!info_ready(a[0], core)) return py::none();
        return device_info(core, a[1], a[2]);
    });
    // None for a device that is disconnected or has no master. A master that exists but is not
    // plugged in raises instead.
    c.def("getMasterInfo", {}, [](Args& a) -> py::object {
        Ref core = core_of(a[0]);
        if (!flag(core, "_connected")) return py::none();
        Ref master = at(a[0], "master");
        if (master.is_none()) return py::none();
        if (!master_plugged_in(master)) raise_named("CommunicationFailedError");
        return call(core, "getMasterInfo").object();
    });
    c.def("triggerEvent", {"event", "evtype", "mode", "source", arg("delay") = 0}, forward("triggerEvent", 5, 0));
    c.def("matchIdentifier", {"text", arg("identIndexes") = ident}, forward("matchIdentifier", 2, 0));
    py::object cls = c.finish();
    // Needs the finished class, as does g_simops.init, which compares later objects against the
    // operations this class defines.
    register_holder_class(cls, kFacadeKind);
    // The order of the names gives the bit numbers of SimOp: "read" is bit 0 and "_hasIolink" bit
    // 8.
    g_simops.init(cls, {"read", "write", "readProcessData", "_checkComm", "_checkMasterComm", "connected", "pluggedin",
                        "hasIolink", "_hasIolink"});
    // A single operation, so its mask is bit 0, the 1u that device_read_pd asks for.
    g_core_ops.init(m.attr("SimCore"), {"readProcessData"});
}

// Entry for C++ callers that read through a device. A replaced `read` is called through Python, an
// own one is done here with the access-rights check on and no substitute data.
Ref device_read(py::handle dev, py::handle index, py::handle sub_idx) {
    Found f;
    if (hot_checked(dev, kOpRead, f)) return own(core_read(f.core, &f.hot, index, sub_idx, Py_True, Py_None));
    const uint32_t ops = g_simops.own(dev, kOpRead | kOpChecks);
    if (!(ops & kOpRead)) return invoke(dev, "read", index, sub_idx);
    // The mask just fetched is reused when `_checkComm` is the facade's own. Otherwise check_comm
    // calls the replacement and fetches the core afterwards.
    Ref core = (ops & kOpCheckComm) ? check_comm_body(dev, ops, true) : check_comm(dev, true);
    return own(core_read(core, index, sub_idx, Py_True, Py_None));
}

// Same three ways as device_read: the fast check, a replaced `write` through Python, or the full
// check and then the core. Access rights and written values are both checked.
Ref device_write(py::handle dev, py::handle index, py::handle sub_idx, py::handle data) {
    Found f;
    if (hot_checked(dev, kOpWrite, f)) return own(core_write(f.core, index, sub_idx, data, Py_True, Py_True));
    const uint32_t ops = g_simops.own(dev, kOpWrite | kOpChecks);
    if (!(ops & kOpWrite)) return invoke(dev, "write", index, sub_idx, data);
    Ref core = (ops & kOpCheckComm) ? check_comm_body(dev, ops, true) : check_comm(dev, true);
    return own(core_write(core, index, sub_idx, data, Py_True, Py_True));
}

// There is no IO-Link test here, in line with the forwarded readProcessData, which uses the master
// check alone.
Ref device_read_pd(py::handle dev) {
    const uint32_t ops = g_simops.own(dev, kOpReadPd | kOpCheckMaster | kOpConnected);
    if (!(ops & kOpReadPd)) return invoke(dev, "readProcessData");
    Ref core = core_of(dev);
    Ref master = master_comm(dev, core, ops, true);
    // Same answer as the Python method gives for a connected device without a master: one zero
    // byte.
    if (master.is_none()) return own(one_zero_byte());
    // The core is asked separately, since its readProcessData can be replaced while the facade's
    // is not. In that case the replacement is called.
    if (g_core_ops.own(core, 1u)) return own(read_process_data(core));
    return invoke(core, "readProcessData");
}

}  // namespace tv::sim
