/*
 * Serves the data side of the simulated master's core: ISDU access, stored data-storage images,
 * process data, pins and a timed sample stream, all registered on a Python class by
 * add_core_data_ops. The state lives in attributes of the Python object and is looked up by name
 * on each call. Reads of inputs go to the device on the port, while outputs are kept in the core's
 * own stores and read back from there. Operations that take `ports` turn it into a list, work
 * through it in order and mostly shape the answer with port_result. For the stream, a timer thread
 * fills a queue that the parse function drains, and stopping puts None behind the last sample.
 */
#include "simulation/master/sim_master.hpp"

#include "common/family/convert.hpp"

namespace tv::sim {

namespace {

using A = Args;

// `d.get(key)` of a dict that a caller may have replaced.
Ref dict_get(py::handle d, py::handle key) {
    // A dict subclass also takes the direct lookup below, so a `get` it overrides is not called;
    // other mappings answer through their own `get`.
    if (!PyDict_Check(d.ptr())) return invoke(d, "get", key);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    // A null result means either a missing key or an error such as an unhashable key, and only the
    // pending exception tells them apart. A missing key becomes None.
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return Ref::borrow(v ? v : Py_None);
}

// ISDU access and data storage.

void check_iolink(py::handle self, py::handle port, py::handle iodd) {
    Ref state = core_has_iolink(self, port);
    Ref zero = new_int(0);
    // A state above 0 passes. At 0 or less the port number is judged first, so a number outside
    // the master is reported as out of range and not as an IOLinkException.
    if (compare(state, zero, Py_LE)) {
        check_port_in_range(self, port);
        Ref cls = own(halvix_attr("IOLinkException"));
        Ref one = new_int(1);
        tv::raise(tv::call(cls, one, iodd).object());
    }
}

// The device facade on a port, or DriverException when the port has none.
Ref device_or_fail(py::handle self, py::handle port) {
    Ref dev = device_on_port(self, port);
    if (dev.is_none()) {
        Ref p = to_int(port);
        fail("DriverException", cat({nm("No simulation device available at port "), p}));
    }
    return dev;
}

// The argument types of a device access, and the subindex the protocol carries; the simulated device answers
// for the other values.
void check_access_args(py::handle port, py::handle index, py::handle sub, py::handle data = py::handle()) {
    family::int_of(port, "port");
    family::int_of(index, "index");
    family::int_in(sub, "subIdx", 0, 255);
    // The default `data` is a null handle, which is how a read skips this check. None passed by a
    // caller of write is a real object and does get checked.
    if (data) family::bytes_of(data, "data");
}

py::object read(A& a) { return core_read_port(a[0], a[1], a[2], a[3], a[5]).object(); }

// Checks run from the arguments to the core, the port state and the device, in the same order as
// core_read_port, so a wrong type is reported even when the port has no device.
py::object write(A& a) {
    py::handle self = a[0];
    check_access_args(a[1], a[2], a[3], a[4]);
    check_core_valid(self);
    check_iolink(self, a[1], a[6]);
    Ref dev = device_or_fail(self, a[1]);
    return device_write(dev, a[2], a[3], a[4]).object();
}

py::object get_data_storage(A& a) {
    py::handle self = a[0];
    check_core_valid(self);
    Ref images = at(self, "_dataStorage");
    Ref image = item(images, a[1]);
    // A port without an image answers with a tuple of the same six positions, so a caller can
    // unpack the result without asking first whether anything is stored.
    if (is_true(image)) return std::move(image).object();
    return py::make_tuple(0, 0, 0, py::list(), py::dict(), 0);
}

py::object set_data_storage(A& a) {
    py::handle self = a[0];
    check_core_valid(self);
    Ref images = at(self, "_dataStorage");
    // The positions are fixed: 0 vendor id, 1 device id, 2 checksum, 3 index list, 4 data, 5
    // `ds0`. The driver's data-storage command stores and reads images by these positions, so a
    // change here must be made there too.
    Ref image = tuple_of({a[2], a[3], a[4], a[5], a[6], a[7]});
    set_item(images, a[1], image);
    return py::none();
}

// Gives the raw setting of the port. `_getDsConfig` returns it as it stands, and `_isDsEnabled`
// turns it into a yes or no.
Ref ds_config(py::handle self, py::handle port) {
    Ref modes = at(self, "_cfgDsMode");
    Ref p = to_int(port);
    return item(modes, p);
}

// Process data.

py::object read_process_data(A& a) {
    py::handle self = a[0], ports = a[1];
    check_core_valid(self);
    Ref values = new_list();
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        // Fetched once: a device removed in between gives what a port without one gives.
        Ref dev = device_on_port(self, p);
        // A port without a device must still exist: a number outside the master raises, while a
        // valid empty port contributes zero_byte() and the loop goes on.
        if (dev.is_none()) check_port_in_range(self, p);
        Ref v = dev.is_none() ? own(zero_byte()) : device_read_pd(dev);
        append(values, v);
    }
    return port_result(self, values, ports);
}

// Process data as a caller gives it for a port: bytes-like only.
void check_pd_value(py::handle v) {
    if (bytes_like(v)) return;
    // The Python error is set first and error_already_set then carries it through the C++ frames.
    // The type name is cut at 200 characters.
    PyErr_Format(PyExc_TypeError, "process data must be a bytes-like object, not '%.200s'", Py_TYPE(v.ptr())->tp_name);
    throw py::error_already_set();
}

py::object write_process_data(A& a) {
    py::handle self = a[0], ports = a[1], data = a[2];
    check_core_valid(self);
    // A list or tuple holds values for several ports; a bytes-like object is a single value and
    // must not be taken apart byte by byte.
    const bool islist = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr());
    Py_ssize_t len = islist ? length(data) : 0;
    Ref pd_out = at(self, "pdOut");
    Ref sel = family::master_parse_ports(self, ports, data);
    // Every port and value is checked before any is stored.
    std::vector<Ref> chosen;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        check_port_in_range(self, PyList_GET_ITEM(sel.get(), i));
        // The references keep exactly the objects that were checked, so the second loop stores
        // those even if the caller's list changes meanwhile.
        chosen.push_back(extract(data, i, islist, len));
        check_pd_value(chosen.back());
    }
    Ref values = new_list();
    // Storing does not call the device, so there is no device answer to pass on and each port
    // reports 0.
    Ref zero = new_int(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        set_item(pd_out, PyList_GET_ITEM(sel.get(), i), chosen[static_cast<size_t>(i)]);
        append(values, zero);
    }
    return port_result(self, values, ports);
}

// Exchanges data with the devices port by port, unlike write_process_data, which only stores. When
// a later port raises, the exchanges with earlier ports have already happened.
py::object transfer_process_data(A& a) {
    py::handle self = a[0], ports = a[1], data = a[2];
    check_core_valid(self);
    const bool islist = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr());
    Ref values = new_list();
    Ref sel = family::master_parse_ports(self, ports, data);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        Ref dev = device_on_port(self, p);
        if (!dev.is_none()) {
            // The index is the position in the parsed port list, not the port number: for a parsed
            // list of ports 2 and 5, port 5 takes entry 1. A value that is no list or tuple goes
            // whole to each device.
            Ref value = islist ? get_index(data, i) : Ref::borrow(data);
            Ref r = invoke(dev, "transferProcessData", value);
            append(values, r);
        } else {
            check_port_in_range(self, p);
            Ref z = own(zero_byte());
            append(values, z);
        }
    }
    return port_result(self, values, ports);
}

// Reads back the stored output, cut to the length the port's mode allows: 0 bytes for SIO_INPUT, 1
// byte for SIO_OUTPUT, and the configured output size in the other modes.
py::object get_write_process_data(A& a) {
    py::handle self = a[0], ports = a[1];
    check_core_valid(self);
    Ref master = master_ref();
    Ref mode_cls = at(master, "Mode");
    Ref sio_in = at(mode_cls, "SIO_INPUT"), sio_out = at(mode_cls, "SIO_OUTPUT");
    Ref values = new_list();
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        check_port_in_range(self, p);
        Ref entry = item(at(self, "pdOut"), p);
        Ref mode = item(at(self, "_cfgPortMode"), p);
        Ref n;
        if (eq(mode, sio_in))
            n = new_int(0);
        else if (eq(mode, sio_out))
            n = new_int(1);
        else
            n = item(at(self, "_cfgPdOutBytes"), p);
        if (is_true(n)) {
            // Equals `entry[:n]` in Python. With 2 configured bytes, a stored 01 02 03 gives 01
            // 02; a value shorter than `n` comes back whole, since slicing does not pad.
            Ref cut = Ref::steal(PySlice_New(Py_None, n.get(), Py_None));
            Ref v = item(entry, cut);
            append(values, v);
        } else {
            // A length of 0 still answers with one zero byte and not with empty bytes. The size is
            // passed explicitly because a C string would end at that zero.
            Ref v = Ref::steal(PyBytes_FromStringAndSize("\0", 1));
            append(values, v);
        }
    }
    return port_result(self, values, ports);
}

// The device description on a port (`getSimDevices` without failing), or None.
Ref iodd_or_none(py::handle self, py::handle port) {
    // The keyword name belongs to the last value, so the call reads `getSimDevices(port,
    // raiseException=False)`. The answer may be a list or a single description; an empty list
    // becomes None, so callers test for one case.
    Ref devs = invoke_kw(self, "getSimDevices", {port, Py_False}, kw_names({"raiseException"}));
    if (PyList_Check(devs.get())) {
        if (PyList_GET_SIZE(devs.get()) == 0) return none_ref();
        return get_index(devs, 0);
    }
    return devs;
}

py::object set_read_process_data(A& a) {
    py::handle self = a[0], ports = a[1], pdIn = a[2], invalid = a[3];
    check_core_valid(self);
    const bool several = is_list_none(ports);
    // A list is spread over the ports only if `ports` itself stands for several. Otherwise it is
    // passed whole to the one port.
    bool pdList = several && is_list(pdIn);
    if (pdList) {
        Ref int_list = own(halvix_attr("is_int_list"));
        // A list of integers is itself one process data value, so it is kept whole and given to
        // each device. Other lists hold one value per port.
        pdList = !is_true(tv::call(int_list, pdIn));
    }
    const bool invList = several && is_list(invalid);
    Py_ssize_t pdLen = pdList ? length(pdIn) : 0, invLen = invList ? length(invalid) : 0;
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        Ref iodd = iodd_or_none(self, p);
        // Ports without a device are passed over, but the index still moves on: with ports 0, 1, 2
        // and nothing on port 1, port 2 is still served with index 2.
        if (iodd.is_none()) continue;
        Ref dev = at(iodd, "_dev");
        Ref v = extract(pdIn, i, pdList, pdLen), inv = extract(invalid, i, invList, invLen);
        invoke(dev, "setReadProcessData", v, inv);
    }
    return py::none();
}

Ref iodd_on_port(py::handle self, py::handle port) {
    // Leaves `raiseException` at its default, unlike iodd_or_none, so getSimDevices decides how a
    // port without a device ends. From a list the first description is taken.
    Ref devs = invoke(self, "getSimDevices", port);
    if (PyList_Check(devs.get())) return get_index(devs, 0);
    return devs;
}

py::object get_status_pd_invalid(A& a) {
    py::handle self = a[0], port = a[1];
    Ref dev = device_on_port(self, port);
    if (!dev.is_none()) return invoke(dev, "getStatusPdInvalid").object();
    // With no device there is nothing that could deliver valid data, so an empty port reports its
    // process data as invalid.
    return py::bool_(true);
}

Ref int_val(py::handle v) {
    // Only a plain int is returned as it is. Subclasses, such as bool or an integer enumeration,
    // take the way through to_int.
    if (PyLong_CheckExact(v.ptr())) return Ref::borrow(v);
    return to_int(v);
}

py::object int_bytes_val(py::handle v) {
    Ref i = int_val(v);
    Ref one = new_int(1);
    Ref order = new_str("big");
    // One byte holds 0..255: 5 becomes the byte 05, while 256 or a negative number raises
    // OverflowError from `to_bytes`.
    return invoke(i, "to_bytes", one, order).object();
}

// Pins.

py::object read_input(py::handle self, py::handle ports, const char* op) {
    check_core_valid(self);
    Ref values = new_list();
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), i));
        // The device core answers: the device driver would ask this master again. Each store is
        // read once; a device that just left gives what an empty port gives.
        Ref devs = at(self, "_simDevices"), drivers = at(self, "_simDeviceDrivers");
        // A port counts as occupied when it is in `_simDevices` and also has a driver. dict_get
        // answers None for a missing key, so an entry that vanishes between the two lookups reads
        // as 0 and raises no KeyError.
        Ref drv = contains(devs, p) ? dict_get(drivers, p) : none_ref();
        Ref v;
        if (drv.is_none()) {
            v = new_int(0);
        } else {
            Ref dcore = at(drv, "core");
            // `op` is the name of the method on the device's core, which lets the digital and the
            // SIO input share this loop.
            v = invoke(dcore, op);
        }
        append(values, v);
    }
    return port_result(self, values, ports);
}

// Writes one of two stores, chosen by `sio`: `pdOut` takes two bytes, `_digitalOutput` the integer
// itself. Ports are stored one after the other, so a value that fails to convert leaves the
// earlier ports written.
py::object write_output(py::handle self, py::handle ports, py::handle value, bool sio) {
    check_core_valid(self);
    const bool islist = is_list(value);
    Py_ssize_t len = islist ? length(value) : 0;
    Ref target = at(self, sio ? "pdOut" : "_digitalOutput");
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref v = to_int(extract(value, i, islist, len));
        if (sio) {
            Ref two = new_int(2);
            Ref order = new_str("big");
            // High byte first: 1 is stored as 00 01 and 258 as 01 02. Values outside 0..65535
            // raise OverflowError. get_output relies on the same byte order.
            v = invoke(v, "to_bytes", two, order);
        }
        set_item(target, PyList_GET_ITEM(sel.get(), i), v);
    }
    return py::int_(0);
}

// Counterpart of write_output. For SIO it turns the stored bytes back into a number, so 01 02
// reads as 258; the other store already holds integers.
py::object get_output(py::handle self, py::handle ports, bool sio) {
    check_core_valid(self);
    Ref source = at(self, sio ? "pdOut" : "_digitalOutput");
    Ref values = new_list();
    Ref sel = family::master_parse_ports(self, ports);
    Ref int_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyLong_Type));
    Ref order = new_str("big");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sel.get()); ++i) {
        Ref entry = item(source, PyList_GET_ITEM(sel.get(), i));
        // Any bytes-like value: an untouched port holds a byte array.
        if (sio) entry = invoke(int_type, "from_bytes", entry, order);
        append(values, entry);
    }
    return port_result(self, values, ports);
}

py::object set_input(py::handle self, py::handle ports, py::handle value, bool sio) {
    check_core_valid(self);
    const bool islist = is_list_none(ports) && is_list(value);
    Py_ssize_t len = islist ? length(value) : 0;
    Py_ssize_t i = 0;
    Ref sel = family::master_parse_ports(self, ports);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(sel.get()); ++k) {
        Ref p = Ref::borrow(PyList_GET_ITEM(sel.get(), k));
        Ref iodd = iodd_or_none(self, p);
        if (iodd.is_none()) {
            // The counter moves on for an empty port too, which keeps the entries of a value list
            // in step with the ports behind it.
            ++i;
            continue;
        }
        Ref dev = at(iodd, "_dev");
        Ref v = extract(value, i++, islist, len);
        invoke(dev, sio ? "setReadSioInput" : "setReadDigitalInput", v);
    }
    return py::none();
}

// The simulated stream.

py::object stream_start(A& a) {
    // Answers with a pair of code and sample time: (1, 0) for a time of 0 or less, (2, 0) when a
    // stream is running, (-1, ms) when the setup is refused and (0, ms) once started.
    py::handle self = a[0], port = a[1], sampleTimeMs = a[2];
    check_core_valid(self);
    {
        Ref zero = new_int(0);
        if (compare(sampleTimeMs, zero, Py_LE)) return py::make_tuple(1, 0);
    }
    // A timer other than None is the mark of a running stream. stream_stop sets it back to None,
    // which allows the next start.
    if (!at(self, "_pdStreamTimer").is_none()) return py::make_tuple(2, 0);
    Ref spec_r = invoke(self, "getStreamingSpec");
    if (!PyTuple_Check(spec_r.get())) wrong_type("getStreamingSpec()", "tuple", spec_r);
    if (PyTuple_GET_SIZE(spec_r.get()) < 4) throw Error("ValueError", "getStreamingSpec() gave fewer than 4 values");
    // getStreamingSpec gives (minDt, scale, maxDt, minDtTimedMs).
    Ref s0 = get_index(spec_r, 0), s1 = get_index(spec_r, 1), s2 = get_index(spec_r, 2), s3 = get_index(spec_r, 3);
    // The order differs from the specification: scale comes before the smallest step. With the
    // values registered here, the call gets 10, 1, 2550, 0.5 after the sample time.
    Ref setup = invoke(self, "_checkStreamSetup", sampleTimeMs, s1, s0, s2, s3, a[3]);
    if (!PyTuple_Check(setup.get())) wrong_type("stream setup", "tuple", setup);
    if (PyTuple_GET_SIZE(setup.get()) < 3) throw Error("ValueError", "stream setup gave fewer than 3 values");
    Ref dt = get_index(setup, 0), scale = get_index(setup, 1), refused = get_index(setup, 2);
    // The time really used is the step count times the scale. A step count of 10 with scale 10
    // gives 100 ms, and a timer period of 0.1 s further down.
    Ref ms = Ref::steal(PyNumber_Multiply(dt.get(), scale.get()));
    // A refusal returns before anything is stored on the core, so the port and queue of an earlier
    // stream stay as they were.
    if (is_true(refused)) {
        Ref minus = new_int(-1);
        return tuple_of({minus, ms}).object();
    }
    // Port and queue must be in place before the timer starts, because stream_tick reads both on
    // the timer's thread.
    family::put_attr(self, "_pdPort", port);
    {
        Ref queue_mod = at(sim_module(), "queue");
        // Each start makes a new queue, so samples or an end marker left over from an earlier
        // stream cannot reach the new reader.
        Ref q = invoke(queue_mod, "Queue");
        family::put_attr(self, "_pdStreamData", q);
    }
    Ref drivers = drivers_ref();
    Ref api = at(drivers, "iodd");
    Ref logger = api.is_none() ? none_ref() : at(api, "_logger");
    Ref address = at(self, "address");
    Ref name = own(cat({nm("SimPdStream ('"), address, nm("', "), port, nm(")")}));
    Ref thousand = new_float(1000.0);
    Ref period = Ref::steal(PyNumber_TrueDivide(ms.get(), thousand.get()));
    // Looked up on the object and not bound to stream_tick directly, so a subclass that replaces
    // the callback is respected.
    Ref callback = at(self, "_pdGenStreamTimerCallback");
    Ref timer_cls = own(halvix_attr("RepeatTimer"));
    Ref timer = tv::call(timer_cls, name, period, callback, logger);
    // The timer is recorded before it runs, so a stop finds it from the first sample on.
    family::put_attr(self, "_pdStreamTimer", timer);
    cancel_before_exit(timer);
    invoke(timer, "start");
    Ref zero = new_int(0);
    return tuple_of({zero, ms}).object();
}

py::object stream_stop(A& a) {
    py::handle self = a[0];
    check_core_valid(self);
    Ref timer = at(self, "_pdStreamTimer");
    // Stopping a stream that is not running does nothing, so a second stop adds no second end
    // marker.
    if (timer.is_none()) return py::none();
    // No sample may land behind the end marker.
    forget_before_exit(timer);
    invoke(timer, "cancel");
    {
        Ref threading = at(sim_module(), "threading");
        Ref current = invoke(threading, "current_thread");
        // A stop may come from the timer's own thread, for example out of the callback. Python
        // refuses to join the current thread, so the wait is left out then.
        if (!eq(current, timer)) invoke(timer, "join");
    }
    Ref q = at(self, "_pdStreamData");
    // None marks the end of the stream. The queue itself stays on the core, so samples taken
    // before the stop can still be drained afterwards.
    invoke(q, "put", Py_None);
    family::put_attr(self, "_pdStreamTimer", Py_None);
    family::put_attr(self, "_pdPort", Py_None);
    return py::none();
}

py::object parse_stream(A& a) {
    Ref q = at(a[0], "_pdStreamData");
    if (q.is_none()) {
        // No stream was ever started: nothing to drain, and nothing to take.
        if (is_true(a[2])) return py::none();
        Ref queue_mod = at(sim_module(), "queue");
        Ref empty = at(queue_mod, "Empty");
        // Raises the same exception that `get_nowait` raises on an empty queue, so a caller
        // handles both cases alike.
        tv::raise(tv::call(empty).object());
    }
    // `finish` decides what an empty queue means. After sample S and the end marker, calls give S,
    // then None; a further call gives None again with `finish` and raises `Empty` without it.
    if (is_true(a[2]) && is_true(invoke(q, "empty"))) return py::none();
    return invoke(q, "get_nowait").object();
}

py::object stream_tick(A& a) {
    // Runs on the stream timer's thread.
    py::handle self = a[0];
    Ref q = at(self, "_pdStreamData");
    Ref port = at(self, "_pdPort");
    Ref sample = invoke(self, "readProcessData", port, Py_None);
    // The queue is made without a size limit, so `put` does not hold up the timer thread when the
    // reader is slow.
    invoke(q, "put", sample);
    return py::none();
}

}  // namespace

// Builds the message in the numbering shown to users, which adds `portNumbering` to the internal
// number. With numbering 1 and 8 ports, internal port 8 is shown as 9, with 1..8 as valid.
[[noreturn]] void port_out_of_range(py::handle holder, py::handle port, py::handle count) {
    Ref base = at(holder, "baseDrv");
    Ref p = at(base, "portNumbering");
    Ref shown = Ref::steal(PyNumber_Add(p.get(), port.ptr()));
    Ref one = new_int(1);
    Ref sum = Ref::steal(PyNumber_Add(p.get(), count.ptr()));
    Ref last = Ref::steal(PyNumber_Subtract(sum.get(), one.get()));
    fail("DriverException", cat({nm("Port out of range: "), shown, nm(" (valid: "), p, nm(".."), last, nm(")")}));
}

void check_port_in_range(py::handle core, py::handle port) {
    // Only a port number is judged here; other kinds fail as before.
    if (!PyLong_Check(port.ptr())) return;
    // Internal ports count from 0: with 4 ports, 0 to 3 pass, while -1 and 4 are refused.
    // Comparing Python objects avoids overflow for very large numbers.
    Ref n = at(core, "numPorts");
    Ref zero = new_int(0);
    if (compare(port, zero, Py_LT) || compare(port, n, Py_GE)) port_out_of_range(core, port, n);
}

// The one read path for the core's `read` and for the driver's direct way. Argument types come
// first and the device last, so each later step may rely on the earlier checks.
Ref core_read_port(py::handle self, py::handle port, py::handle index, py::handle sub_idx, py::handle iodd) {
    check_access_args(port, index, sub_idx);
    check_core_valid(self);
    check_iolink(self, port, iodd);
    Ref dev = device_or_fail(self, port);
    return device_read(dev, index, sub_idx);
}

// In methods a[0] is the object and the declared parameters follow from a[1] on, while the two
// static helpers start at a[0]. Adding or moving a parameter shifts the positions the functions
// above use.
void add_core_data_ops(ClassBuilder& c) {
    const py::object none = py::none();
    c.def("read", {"port", "index", arg("subIdx") = 0, arg("stat") = none, arg("iodd") = none,
                   arg("noLock") = false},
          read);
    c.def("write", {"port", "index", "subIdx", "data", "stat", arg("iodd") = none}, write);
    c.def("getDataStorage", {"port", arg("iodd") = none}, get_data_storage);
    c.def("setDataStorage", {"port", "vid", "did", "chksum", "indexList", "dsdata", "ds0", arg("iodd") = none},
          set_data_storage);
    c.def("_getDsConfig", {"port"}, [](A& a) -> py::object { return ds_config(a[0], a[1]).object(); });
    c.def("_isDsEnabled", {"port"}, [](A& a) -> py::object {
        Ref cfg = to_int(ds_config(a[0], a[1]));
        Ref zero = new_int(0);
        return py::bool_(compare(cfg, zero, Py_GT));
    });
    c.def("_isDsInvalid", {"dsCfg", "port"}, [](A& a) -> py::object {
        // Bit 0 or 1 of the setting: upload, download or both; any size of integer, as Python's `&`.
        Ref cfg = to_int(a[1]);
        Ref mask = new_int(3);
        // A setting of 4 gives 4 & 3 = 0 and is never invalid; 5 gives 1, so the image decides.
        Ref bits = Ref::steal(PyNumber_And(cfg.get(), mask.get()));
        if (!is_true(bits)) return py::bool_(false);
        Ref images = at(a[0], "_dataStorage");
        // Only a stored None counts as a missing image, which is also what the CLEAR command
        // writes.
        return py::bool_(item(images, a[2]).is_none());
    });
    c.def("readProcessData", {"ports", "stat", arg("noLock") = false}, read_process_data);
    c.def("writeProcessData", {"ports", "pdOut", "stat"}, write_process_data);
    c.def("transferProcessData", {"ports", "pdOut", "stat"}, transfer_process_data);
    c.def("getWriteProcessData", {"ports", "stat"}, get_write_process_data);
    c.def("setReadProcessData", {"ports", "pdIn", arg("invalid") = false}, set_read_process_data);
    c.def("setBlobRead", {"port", "bid", "data"}, [](A& a) -> py::object {
        check_core_valid(a[0]);
        Ref iodd = iodd_on_port(a[0], a[1]);
        invoke(iodd, "setBlobRead", a[2], a[3]);
        return py::none();
    });
    c.def("getBlobWritten", {"port", "bid"}, [](A& a) -> py::object {
        check_core_valid(a[0]);
        Ref iodd = iodd_on_port(a[0], a[1]);
        return invoke(iodd, "getBlobWritten", a[2]).object();
    });
    c.def("getStatusPdInvalid", {"port"}, get_status_pd_invalid);
    c.def_static("_intVal", {"val"}, [](A& a) -> py::object { return int_val(a[0]).object(); });
    c.def_static("_intBytesVal", {"val"}, [](A& a) -> py::object { return int_bytes_val(a[0]); });
    c.def("readDigitalInput", {"ports", "stat"},
          [](A& a) -> py::object { return read_input(a[0], a[1], "readDigitalInput"); });
    c.def("readSioInput", {"ports", "stat"}, [](A& a) -> py::object { return read_input(a[0], a[1], "readSioInput"); });
    // The public names go through the underscored method on the object and not straight to the C++
    // function, so one replacement in a subclass covers the digital and the SIO variant. The get
    // and set pairs below follow the same pattern.
    c.def("writeDigitalOutput", {"ports", "value", "stat"},
          [](A& a) -> py::object { return invoke(a[0], "_writeDigitalOutput", a[1], a[2], a[3], Py_False).object(); });
    c.def("writeSioOutput", {"ports", "value", "stat"},
          [](A& a) -> py::object { return invoke(a[0], "_writeDigitalOutput", a[1], a[2], a[3], Py_True).object(); });
    c.def("getWriteDigitalOutput", {"ports", "stat"},
          [](A& a) -> py::object { return invoke(a[0], "_getWriteDigitalOutput", a[1], a[2], Py_False).object(); });
    c.def("getWriteSioOutput", {"ports", "stat"},
          [](A& a) -> py::object { return invoke(a[0], "_getWriteDigitalOutput", a[1], a[2], Py_True).object(); });
    c.def("setReadDigitalInput", {"ports", "value"}, [](A& a) -> py::object {
        invoke(a[0], "_setReadDigitalInput", a[1], a[2], Py_False);
        return py::none();
    });
    c.def("setReadSioInput", {"ports", "value"}, [](A& a) -> py::object {
        invoke(a[0], "_setReadDigitalInput", a[1], a[2], Py_True);
        return py::none();
    });
    c.def("_writeDigitalOutput", {"ports", "value", "stat", arg("sio") = false},
          [](A& a) -> py::object { return write_output(a[0], a[1], a[2], is_true(a[4])); });
    c.def("_getWriteDigitalOutput", {"ports", "stat", arg("sio") = false},
          [](A& a) -> py::object { return get_output(a[0], a[1], is_true(a[3])); });
    c.def("_setReadDigitalInput", {"ports", "value", "sio"},
          [](A& a) -> py::object { return set_input(a[0], a[1], a[2], is_true(a[3])); });
    // stream_start asks for these limits through the method, so a subclass may give others, as a
    // tuple of at least four values.
    c.def("getStreamingSpec", {}, [](A&) -> py::object { return py::make_tuple(1, 10, 2550, 0.5); });
    c.def("streamProcessDataStartCmd", {"port", arg("sampleTimeMs") = 100, arg("timedSampling") = none},
          stream_start);
    c.def("parseStreamProcessDataCmd", {"data", "finish"}, parse_stream);
    c.def("streamProcessDataStopCmd", {}, stream_stop);
    c.def("_pdGenStreamTimerCallback", {}, stream_tick);
}

}  // namespace tv::sim
