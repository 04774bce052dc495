// Process data out, transfer, and the pin outputs: one telegram per port or one all-ports telegram.
#include "common/family/master_ports.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_ops.hpp"

namespace tv::tmg {

// From tmg_pd_ops.cpp.
py::object tmg_process_pd_in(py::handle self, py::handle ret, long long port, long long code);
// These declarations are kept in step with tmg_pd_ops.cpp by hand: a parameter list changed there
// has to be changed here too, or the program no longer links.
py::object tmg_process_pd_ret(py::handle ports, py::handle retPD, long long pdSel);
py::object tmg_read_pd(py::handle self, py::handle ports, py::handle stat, long long code, long long pdSel, bool noLock);
long long tmg_parse_pd_ports(py::handle self, py::handle ports, long long pdSel);

namespace out_ops {

using namespace family;



// A Python truth value passes as well, because bool is a subclass of int; True therefore counts as
// the number 1.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A pin value: an integer or truth value becomes one byte; anything else must be bytes-like.
Bytes value_bytes(py::handle v, bool pin) {
    // With pin set, the number goes through the 8-bit field step before the cast, so True becomes
    // the single byte 0x01. Without pin an integer falls through to bytes_of and has to be
    // bytes-like there.
    if (pin && PyLong_Check(v.ptr())) return Bytes{static_cast<uint8_t>(codec([&] { return field(int_of(v, "value"), 8, "value"); }))};
    return bytes_of(v, "process data");
}

// _writeProcessData(self, ports, pdOut, stat, code=11, pdSel=1)
py::object write_pd(py::handle self, py::handle ports, py::handle pdOut, py::handle stat, long long c, long long pdSel) {
    // One telegram goes out per entry of the parsed port list, in list order, and each appends one
    // result. An error at the third port therefore leaves the first two already written.
    const bool portsIsList = is_list(ports), dataIsList = is_list(pdOut);
    const long long dataLen = dataIsList ? static_cast<long long>(PyObject_Length(pdOut.ptr())) : 0;
    if (dataLen < 0) throw py::error_already_set();
    // Only a plain number equal to ALL_PORTS selects the all-ports telegram; a list that contains
    // that number does not. The flag later suppresses the pin offset and the length check and
    // widens the accepted confirmation codes.
    const bool all = !portsIsList && !none(ports) && is_number(ports) && int_of(steal_or_throw(PyNumber_Long(ports.ptr())), "port") == ALL_PORTS;
    Ref portList = master_parse_ports(self, ports);
    const uint8_t code8 = static_cast<uint8_t>(codec([&] { return field(c, 8, "code"); }));
    const bool checkLength = portsIsList || !all;
    Ref results = Ref::steal(PyList_New(0));
    auto add = [&](Ref v) {
        // PyList_Append takes its own reference, so the Ref passed in can be released when the
        // lambda returns.
        if (PyList_Append(results.get(), v.get()) < 0) throw py::error_already_set();
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(portList.get()); ++i) {
        py::handle ph = PyList_GET_ITEM(portList.get(), i);
        long long p = int_of(ph, "port");
        // Digital outputs are addressed behind the C/Q ports: on a master with 8 ports, port 3 is
        // sent as port 11. The all-ports number must stay as it is, since its payload already
        // carries both halves.
        if (pdSel == 2 && !all) p += num_ports(self);
        // Without a caller's stat a new one is made for each telegram from the shifted port
        // number; a given stat is reused for the whole loop.
        Ref st = none(stat) ? stat_of(self, p) : Ref::borrow(stat);
        // The position i in the selection, not the port number, picks the value. The lookup goes
        // through the Python method on self, so an override in a subclass takes effect.
        Ref data = call_kw(self, "extractData", {pdOut, int_ref(i), flag(dataIsList), int_ref(dataLen)}, {});
        const Bytes value = value_bytes(data, pdSel >= 2);
        const Bytes t = codec([&] { return pd_write(code8, p, value, checkLength); });
        if (code8 == code::PD_OUT) {
            Reply r = process_tmg(self, t, st, {{"raiseErr", flag(false)}, {"retPort", flag(true)}});
            // For a plain write the result is the first payload byte as an integer. An empty
            // payload has no such byte and is raised as an unexpected response instead of being
            // read.
            const Bytes payload = accepted_payload(self, r);
            if (payload.empty()) throw Error("DriverException", unexpected_response(address_of(self), payload));
            add(int_ref(payload[0]));
        } else {
            // An all-ports exchange may be confirmed with the sent code or with PD_IN, so both are
            // handed over; a single port passes None. The result here is the whole payload, which
            // transfer decodes afterwards.
            Ref conf = all ? Ref::from(py::make_tuple(py::int_(code8), py::int_(code::PD_IN))) : Ref::borrow(Py_None);
            Reply r = process_tmg(self, t, st, {{"confCode", conf}, {"raiseErr", flag(false)}, {"retPort", flag(true)}});
            add(bytes_ref(accepted_payload(self, r)));
        }
    }
    // The shape of the result follows the argument: port 2 gives the bare value, while [2] or None
    // gives a list, even with one entry.
    if (PyList_GET_SIZE(results.get()) == 1 && !portsIsList && !none(ports) && is_number(ports))
        return Ref::borrow(PyList_GET_ITEM(results.get(), 0)).object();
    return std::move(results).object();
}

// The all-ports payload: per half, the value of each port 0..numPorts-1 at the position of its first
// occurrence in the selection; ports outside the master are skipped.
Bytes all_payload(py::handle self, py::handle portsPd, py::handle pdOut, py::handle portsDo, py::handle dOut,
                  long long pdSel) {
    const long long n = num_ports(self);
    std::map<long long, Bytes> halves[2];
    const py::handle sel[2] = {portsPd, portsDo}, vals[2] = {pdOut, dOut};
    // Half 0 takes the process data and half 1 the digital outputs. Both go through the same
    // steps, and an empty port list leaves its half without entries.
    for (int h = 0; h < 2; ++h) {
        Ref ports = master_parse_ports(self, sel[h]);
        Ref values = is_list(vals[h]) ? Ref::steal(PySequence_List(vals[h].ptr())) : Ref::steal(PyList_New(0));
        // A value that is no list is wrapped into a list of one, so the lookup below hands it to
        // each selected port.
        if (!is_list(vals[h]) && PyList_Append(values.get(), vals[h].ptr()) < 0) throw py::error_already_set();
        const Py_ssize_t m = PyList_GET_SIZE(values.get());
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ports.get()); ++k) {
            const long long p = int_of(PyList_GET_ITEM(ports.get(), k), "port");
            // A skipped port still uses up its position in the values: ports [1, 1, 2] with values
            // [a, b, c] give port 1 the value a and port 2 the value c.
            if (p < 0 || p >= n || halves[h].count(p)) continue;  // outside the master, or named before
            // Without this check the index m - 1 below would be -1.
            if (m == 0) throw Error("ValueError", "no value for port " + std::to_string(p));
            // When there are fewer values than ports the last one is repeated: ports [0, 2, 3]
            // with [a, b] give a, b, b.
            py::handle v = PyList_GET_ITEM(values.get(), std::min(k, m - 1));
            // The digital half accepts integers for any pdSel; the first half does so from pdSel 2
            // on, which covers the SIO outputs.
            halves[h][p] = value_bytes(v, h == 1 || pdSel >= 2);
        }
    }
    return codec([&] { return pd_all_payload(n, halves[0], halves[1]); });
}

// _writeProcessDataAll(self, portsPd, pdOut, portsDo, dOut, stat, code=11, pdSel=1)
py::object write_pd_all(py::handle self, py::handle portsPd, py::handle pdOut, py::handle portsDo, py::handle dOut,
                        py::handle stat, long long c, long long pdSel) {
    const Bytes payload = all_payload(self, portsPd, pdOut, portsDo, dOut, pdSel);
    Ref all = int_ref(ALL_PORTS), data = bytes_ref(payload);
    // The finished payload goes out as one value under the port number ALL_PORTS, so write_pd
    // sends a single telegram and returns its bare result.
    return write_pd(self, all, data, stat, c, pdSel);
}

bool multi(py::handle self, py::handle ports) { return is_true(call_kw(self, "_isMultiPorts", {ports}, {})); }

Ref all_ports_list(py::handle self, py::handle ports) {
    // A given selection is passed through unchanged, so a single number stays a number and
    // write_pd can still unwrap its result.
    if (!none(ports)) return Ref::borrow(ports);
    Ref l = Ref::steal(PyList_New(0));
    for (long long p = 0, n = num_ports(self); p < n; ++p) {
        Ref v = int_ref(p);
        if (PyList_Append(l.get(), v.get()) < 0) throw py::error_already_set();
    }
    return l;
}

// writeProcessData / writeDigitalOutput / writeSioOutput (self, ports, value, stat)
py::object public_write(Args& a, long long pdSel) {
    py::handle self = a[0], ports = a[1], value = a[2], stat = a.size() > 3 ? a[3] : py::handle(Py_None);
    Ref empty = Ref::steal(PyList_New(0));
    py::handle nothing = Py_None;
    if (multi(self, ports)) {
        // Digital outputs fill the second half of the payload and leave the first selection empty.
        // Process data and SIO outputs do the reverse in the next line.
        if (pdSel == 2) return write_pd_all(self, empty, nothing, ports, value, stat, code::PD_OUT, 2);
        return write_pd_all(self, ports, value, empty, nothing, stat, code::PD_OUT, pdSel);
    }
    Ref sel = all_ports_list(self, ports);
    return write_pd(self, sel, value, stat, code::PD_OUT, pdSel);
}

// transferProcessData(self, ports, pdOut, stat)
py::object transfer(Args& a) {
    py::handle self = a[0], ports = a[1], value = a[2], stat = a.size() > 3 ? a[3] : py::handle(Py_None);
    Ref result;
    Ref empty = Ref::steal(PyList_New(0));
    py::handle nothing = Py_None;
    Ref sel = all_ports_list(self, ports);
    if (multi(self, ports)) result = Ref::from(write_pd_all(self, ports, value, empty, nothing, stat, code::PD_TRANSFER, 1));
    else result = Ref::from(write_pd(self, sel, value, stat, code::PD_TRANSFER, 1));
    // A list means one reply per port, decoded one by one with its own port number. A bare result
    // is either one port's payload or the all-ports payload, and is handled after this block.
    if (PyList_Check(result.get())) {
        Ref out = Ref::steal(PyList_New(0));
        Ref tports = master_parse_ports(self, sel);
        // Replies and ports are paired by position, so the shorter list bounds the loop.
        const Py_ssize_t count = std::min(PyList_GET_SIZE(result.get()), PyList_GET_SIZE(tports.get()));
        for (Py_ssize_t i = 0; i < count; ++i) {
            Ref payload = Ref::borrow(PyList_GET_ITEM(result.get(), i));
            Ref value = Ref::from(tmg_process_pd_in(self, payload, int_of(PyList_GET_ITEM(tports.get(), i), "port"), code::PD_IN));
            if (PyList_Append(out.get(), value.get()) < 0) throw py::error_already_set();
        }
        return std::move(out).object();
    }
    // A list or None yields ALL_PORTS here, which makes the decoder split the payload into
    // records; tmg_process_pd_ret then picks those of the selected ports.
    const long long port = tmg_parse_pd_ports(self, ports, 1);
    Ref retPD = Ref::from(tmg_process_pd_in(self, result, port, code::PD_IN));
    return tmg_process_pd_ret(ports, retPD, 1);
}


}  // namespace out_ops

// Returns the first reply byte of an all-ports write, or nullopt when the payload is None or
// empty, where write_pd would raise. The stat is passed on as given and not built from a port.
std::optional<int> tmg_write_all_result(py::handle self, py::handle portsPd, py::handle pdOut, py::handle portsDo,
                                        py::handle dOut, py::handle stat) {
    using namespace out_ops;
    const Bytes payload = all_payload(self, portsPd, pdOut, portsDo, dOut, 1);
    const Bytes t = codec([&] { return pd_write(code::PD_OUT, ALL_PORTS, payload, false); });
    Reply r = process_tmg(self, t, stat, {{"raiseErr", flag(false)}, {"retPort", flag(true)}});
    if (none(r.payload)) return std::nullopt;
    const Bytes reply = bytes_of(r.payload, "reply payload");
    if (reply.empty()) return std::nullopt;
    return reply[0];
}

void add_tmg_out_ops(family::Bodies& b) {
    using namespace out_ops;
    // _writeProcessData(self, ports, pdOut, stat, code=11, pdSel=1)
    b["_writeProcessData"] = [](Args& a) { return write_pd(a[0], a[1], a[2], a[3], int_arg(a, 4, 11), int_arg(a, 5, 1)); };
    // _writeProcessDataAll(self, portsPd, pdOut, portsDo, dOut, stat, code=11, pdSel=1)
    b["_writeProcessDataAll"] = [](Args& a) {
        return write_pd_all(a[0], a[1], a[2], a[3], a[4], a[5], int_arg(a, 6, 11), int_arg(a, 7, 1));
    };
    // The three public writes differ in pdSel: 1 for process data, 2 for digital outputs, 3 for
    // SIO outputs.
    b["writeProcessData"] = [](Args& a) { return public_write(a, 1); };
    b["writeDigitalOutput"] = [](Args& a) { return public_write(a, 2); };
    b["writeSioOutput"] = [](Args& a) { return public_write(a, 3); };
    b["transferProcessData"] = transfer;
    // getWriteDigitalOutput / getWriteSioOutput (self, ports, stat): the pin state read again.
    b["getWriteDigitalOutput"] = [](Args& a) { return tmg_read_pd(a[0], a[1], arg_or_none(a, 2), code::PD_IN, 2, false); };
    // As in the digital read above, the state comes from a PD_IN telegram, and pdSel decides which
    // part of the record is returned.
    b["getWriteSioOutput"] = [](Args& a) { return tmg_read_pd(a[0], a[1], arg_or_none(a, 2), code::PD_IN, 3, false); };
}

}  // namespace tv::tmg
