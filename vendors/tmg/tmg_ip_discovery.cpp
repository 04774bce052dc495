#include "common/family/family.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_codec.hpp"
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_ip_parse.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <chrono>
#include <map>
#include <memory>

namespace tv::tmg {

namespace {

using namespace family;

py::object ip_disc_kavrel_base() { return py::module_::import("tarnvik.base._KavrelBase"); }

py::str ip_disc_text(const std::string& s) {
    return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_DecodeUTF8(s.data(), s.size(), "strict")).release());
}

// Runs a parse step; bytes that are not UTF-8 raise the interpreter's own decoding error.
template <typename F>
auto ip_disc_decoded(F&& f) -> decltype(f()) {
    try {
        return codec(f);
    } catch (const TextError& e) {
        steal_or_throw(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size(), "strict"));
        throw Error("UnicodeError", "invalid UTF-8");
    }
}

// An attribute of `obj`, as a `Ref`.
Ref ip_disc_attr(py::handle obj, const char* name) { return Ref::steal(PyObject_GetAttrString(obj.ptr(), name)); }

// (vendor name, product name, product code) of a master's IDs.
std::tuple<Ref, Ref, Ref> ip_disc_names(uint32_t vid, uint32_t did) {
    Ref base = Ref::from(ip_disc_kavrel_base());
    Ref v = int_ref(vid), d = int_ref(did);
    Ref dflt = text_ref("unknown");
    Ref vendor;
    {
        Ref cls = ip_disc_attr(base, "IoddBaseDriver");
        Ref fn = ip_disc_attr(cls, "_vidToStr");
        vendor = call_fn(fn, {v, dflt});
    }
    Ref pair;
    {
        Ref cls = ip_disc_attr(base, "CommonMasterDriver");
        Ref fn = ip_disc_attr(cls, "_didToNameCode");
        pair = call_fn(fn, {v, d});
    }
    as_tuple(pair, "_didToNameCode");
    if (PyTuple_GET_SIZE(pair.get()) != 2) throw Error("ValueError", "_didToNameCode must give (name, code)");
    return {std::move(vendor), Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

[[noreturn]] void ip_disc_master_error(py::handle address, ByteSpan data) {
    Ref b = bytes_ref(data);
    Ref cls = Ref::from(halvix_attr("MasterException"));
    Ref exc = call_fn(cls, {address, b});
    raise(exc);
}

void ip_disc_set(const Ref& dict, const char* key, const Ref& value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw py::error_already_set();
}

// _getMasterInfo(data, address)
py::object ip_disc_get_master_info(py::handle data_obj, py::handle address) {
    const Bytes data = bytes_of(data_obj, "data");
    auto f = ip_disc_decoded([&] { return parse_master_info(data); });
    if (!f) ip_disc_master_error(address, data);
    auto [vendor, product, code] = ip_disc_names(f->vid, f->did);
    Ref info = Ref::steal(PyDict_New());
    ip_disc_set(info, "Address", Ref::borrow(address));
    ip_disc_set(info, "Vendor ID", int_ref(f->vid));
    ip_disc_set(info, "Device ID", int_ref(f->did));
    ip_disc_set(info, "Vendor Name", vendor);
    ip_disc_set(info, "Product Name", product);
    ip_disc_set(info, "Product Code", code);
    ip_disc_set(info, "Firmware Version", Ref::from(ip_disc_text(f->firmware)));
    ip_disc_set(info, "Stack Version", Ref::from(ip_disc_text(f->stack)));
    return std::move(info).object();
}

// ---- log lines ----

// `logger.<level>(fmt, args...)` on the host API's logger, when there is one.
void ip_disc_log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    family::log_to(registry_logger(), level, fmt, args);
}

// The printed form of a byte string, b'...'.
Ref ip_disc_printed(py::handle data) { return Ref::steal(PyObject_Repr(data.ptr())); }

[[noreturn]] void ip_disc_invalid_data(py::handle data) {
    throw Error("DriverException", "Invalid data received: " + loose_text(ip_disc_printed(data)));
}

// ---- senders ----

// Only senders the link has sent a telegram to have their events and stream samples taken.
bool ip_disc_known_sender(py::handle self, py::handle addr) { return ip_link_sent_to(self, addr); }

// The networks a running discovery takes replies from, per base driver.
struct IpDiscTargets {
    std::vector<std::string> hosts;
    std::vector<std::pair<std::string, std::string>> nets;  // (netmask, broadcast)
};
std::multimap<const void*, std::shared_ptr<IpDiscTargets>>& ip_disc_running() {
    static auto* m = new std::multimap<const void*, std::shared_ptr<IpDiscTargets>>();
    return *m;
}

bool ip_disc_in_net(py::handle sender, const std::string& netmask, const std::string& broadcast) {
    try {
        Ref mask = text_ref(netmask);
        Ref base = Ref::from(ip_disc_kavrel_base());
        Ref cls = ip_disc_attr(base, "HttpBaseDriver");
        Ref fn = ip_disc_attr(cls, "_getBroadcastIP");
        Ref brd = call_fn(fn, {sender, mask});
        return PyUnicode_Check(brd.get()) && str_of(brd) == broadcast;
    } TV_PASS_THREAD_EXIT catch (py::error_already_set&) {
        return false;
    } catch (const Error&) {
        return false;
    }
}

// The host interface records of the driver, as (netmask, broadcast) texts.
std::vector<std::pair<std::string, std::string>> ip_disc_interface_nets(py::handle self) {
    std::vector<std::pair<std::string, std::string>> out;
    Ref addresses = Ref::from(getattr_or_null(self, "_addresses"));
    if (!addresses || addresses.is_none()) return out;
    Ref records = Ref::from(snapshot(addresses));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records.get()); ++i) {
        PyObject* rec = PyList_GET_ITEM(records.get(), i);
        if (!PyDict_Check(rec)) continue;
        PyObject* mask = PyDict_GetItemString(rec, "netmask");
        PyObject* brd = PyDict_GetItemString(rec, "broadcast");
        if (!mask || !brd || !PyUnicode_Check(mask) || !PyUnicode_Check(brd)) continue;
        out.emplace_back(str_of(mask), str_of(brd));
    }
    return out;
}

// The targets of `discover(address)`: the addresses asked by themselves (their replies only), or the
// host networks (or the records given) for a broadcast.
std::shared_ptr<IpDiscTargets> ip_disc_targets_of(py::handle self, py::handle address) {
    auto t = std::make_shared<IpDiscTargets>();
    auto add_host = [&](py::handle host) { t->hosts.push_back(str_of(host, "address")); };
    if (none(address) || !is_true(address)) {
        t->nets = ip_disc_interface_nets(self);
    } else if (PyUnicode_Check(address.ptr())) {
        add_host(address);
    } else {
        for (py::handle item : snapshot(address)) {
            if (PyUnicode_Check(item.ptr())) {
                add_host(item);
            } else if (PyDict_Check(item.ptr())) {
                PyObject* mask = PyDict_GetItemString(item.ptr(), "netmask");
                PyObject* brd = PyDict_GetItemString(item.ptr(), "broadcast");
                if (mask && brd && PyUnicode_Check(mask) && PyUnicode_Check(brd))
                    t->nets.emplace_back(str_of(mask), str_of(brd));
            }
        }
    }
    return t;
}

// Whether a discovery reply of `sender` is taken: always when no discovery of `self` runs.
bool ip_disc_reply_taken(py::handle self, py::handle sender) {
    auto [lo, hi] = ip_disc_running().equal_range(self.ptr());
    if (lo == hi) return true;
    std::vector<std::shared_ptr<IpDiscTargets>> all;
    for (auto it = lo; it != hi; ++it) all.push_back(it->second);
    const std::string s = str_of(sender, "sender");
    for (const auto& t : all) {
        for (const auto& h : t->hosts)
            if (h == s) return true;
        for (const auto& [mask, brd] : t->nets)
            if (ip_disc_in_net(sender, mask, brd)) return true;
    }
    return false;
}

// ---- stream reception ----

// Names and constants of the calls below, made once: no temporary of these frames outlives a call that
// may give up the GIL.
struct IpDiscKeys {
    PyObject *setUdpTimeout, *recvfrom, *recvTMG, *stopCmd, *sendTMGdata, *processStream, *processEventTmg,
        *udpDiscover, *processTMG, *getMasterInfo, *registerMasterIp, *get, *putNowait, *udp, *streamBuffer,
        *unknownStreams, *discovery, *raiseErr, *zero, *size, *no;
};
const IpDiscKeys& ip_disc_keys() {
    static const IpDiscKeys k = [] {
        auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
        IpDiscKeys v{s("setUdpTimeout"), s("recvfrom"), s("_recvTMG"), s("_streamProcessDataStopCmd"),
                     s("_sendTMGdata"), s("_processStream"), s("_processEventTmg"), s("_udpDiscover"),
                     s("_processTMG"), s("_getMasterInfo"), s("_registerMasterIp"), s("get"), s("put_nowait"),
                     s("_udp"), s("_pdStreamBuffer"), s("_pdUnknownStreams"), s("_discovery"),
                     family::kw_names({"raiseErr"}), PyLong_FromLong(0), PyLong_FromLong(1024), Py_False};
        Py_INCREF(Py_False);
        return v;
    }();
    return k;
}

bool ip_disc_is_sample(ByteSpan d) { return d.size() >= 4 && d[2] == FRAME_MARK && d[3] == code::STREAM_SAMPLE; }

// Files one stream sample: into its sender's queue, else as a stream without a consumer of a sender the
// link knows; samples of other senders are dropped.
void ip_disc_deliver_sample(py::handle self, py::handle addr, py::handle data, ByteSpan d) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref buffers = get_attr(self, k.streamBuffer);
    Ref queue = call_method(buffers.handle(), k.get, addr);
    if (queue.is_none() && !ip_disc_known_sender(self, addr)) {
        ip_disc_log("debug", "TMG-IP: stream data from unknown sender %s dropped: %s", {addr, ip_disc_printed(data)});
        return;
    }
    if (d.size() < 5) ip_disc_invalid_data(data);
    if (!queue.is_none()) {
        call_method(queue.handle(), k.putNowait, data);
        return;
    }
    Ref unknown = get_attr(self, k.unknownStreams);
    Ref port = Ref::steal(PyLong_FromLong(d[4]));
    if (PyObject_SetItem(unknown.get(), addr.ptr(), port.get()) < 0) throw py::error_already_set();
}

bool ip_disc_no_datagram(py::error_already_set& e) {
    return e.matches(PyExc_BlockingIOError) || e.matches(PyExc_TimeoutError);
}

// _processStream(self, addr, data)
py::object ip_disc_process_stream(py::handle self, py::handle addr_in, py::handle data_in) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref addr = Ref::borrow(addr_in), data = Ref::borrow(data_in);
    call_method(self, k.setUdpTimeout, py::handle(k.zero));
    try {
        for (;;) {
            ip_disc_deliver_sample(self, addr.handle(), data.handle(), bytes_of(data.handle(), "data"));
            Ref got;
            {
                Ref udp = get_attr(self, k.udp);
                try {
                    got = call_method(udp.handle(), k.recvfrom, py::handle(k.size));
                } catch (py::error_already_set& e) {
                    if (!ip_disc_no_datagram(e)) throw;
                    data = Ref::borrow(Py_None);
                    break;
                }
            }
            Ref sender;
            {
                auto pair = unpack(got.handle(), 2);
                data = Ref::borrow(pair[0]);
                sender = Ref::from(item(pair[1], 0));
            }
            const Bytes d = bytes_of(data.handle(), "datagram");
            const bool known = ip_disc_known_sender(self, sender.handle());
            addr = std::move(sender);
            if (d.size() < 4 && known) ip_disc_invalid_data(data.handle());
            if (!ip_disc_is_sample(d)) break;
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            call_method(self, k.setUdpTimeout, {});
        } TV_PASS_THREAD_EXIT catch (py::error_already_set&) {
            // the first failure is the one to report
        }
        throw;
    }
    call_method(self, k.setUdpTimeout, {});
    return py::make_tuple(std::move(data).object(), std::move(addr).object());
}

// _streamProcessDataStopCmd(self, address, port)
py::object ip_disc_stream_stop_cmd(py::handle self, py::handle address, py::handle port) {
    const Bytes t = codec([&] { return stream_stop(int_of(port, "port")); });
    Ref b = Ref::from(to_bytes(t));
    // Marked before the sending: another thread's exchange may meet the confirmation before this one reads.
    ip_link_note_stream_stop(self, address, true);
    try {
        call_method(self, ip_disc_keys().sendTMGdata, address, b.handle());
    } TV_PASS_THREAD_EXIT catch (...) {
        ip_link_note_stream_stop(self, address, false);
        throw;
    }
    return py::none();
}

double ip_disc_number(py::handle self, const char* name, double def) {
    Ref v = Ref::from(getattr_or_null(self, name));
    if (!v || v.is_none()) return def;
    const double d = PyFloat_AsDouble(v.get());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return def;
    }
    return d;
}

// Waits for the stop confirmation of `addr`; false when it does not come within one receive's bound.
bool ip_disc_await_stop(py::handle self, py::handle addr, py::handle stat) {
    const double bound = ip_disc_number(self, "_recvRetries", 2) * ip_disc_number(self, "_udpTimeout", 2.3);
    const double end = steady_seconds() + bound;
    for (;;) {
        Ref got;
        try {
            got = call_method(self, ip_disc_keys().recvTMG, addr, stat);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            return false;
        }
        {
            Ref datagram;
            {
                auto pair = unpack(got.handle(), 2);
                datagram = Ref::from(std::move(pair[0]));
            }
            const Bytes d = bytes_of(datagram, "datagram");
            if (d.size() >= 4 && d[2] == FRAME_MARK && d[3] == code::STREAM_START) return true;
            ip_disc_log("debug", "TMG-IP %s: dropped while stopping a stream: %s", {addr, ip_disc_printed(datagram)});
        }
        if (steady_seconds() >= end) return false;
    }
}

// _checkAndStopStreaming(self, stat)
py::object ip_disc_check_and_stop(py::handle self, py::handle stat) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref unknown = get_attr(self, k.unknownStreams);
    Ref keys = Ref::steal(PySequence_List(unknown.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref addr = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
        Ref port = call_method(unknown.handle(), k.get, addr.handle());
        if (port.is_none()) continue;
        ip_disc_log("info", "TMG-IP: Unexpected streaming detected at %s port %s. Stopping it.",
                    {addr.handle(), port.handle()});
        call_method(self, k.stopCmd, addr.handle(), port.handle());
        // An unconfirmed stop fails no exchange, whose own reply came; the entry stays, so that the next
        // exchange asks the master to stop again.
        if (!ip_disc_await_stop(self, addr.handle(), stat)) {
            ip_disc_log("warning", "TMG-IP: stop of streaming at %s port %s not confirmed",
                        {addr.handle(), port.handle()});
            continue;
        }
        if (PyObject_DelItem(unknown.get(), addr.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    return py::none();
}

// ---- discovery ----

// _processDiscoverRet(self, data, addr)
py::object ip_disc_process_ret(py::handle self, py::handle data_in, py::handle addr_in) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref data = Ref::borrow(data_in), addr = Ref::borrow(addr_in);
    for (bool drained = false;;) {
        const Bytes d = bytes_of(data.handle(), "data");
        const bool event = d.size() >= 4 && d[2] == FRAME_MARK && d[3] == code::EVENT;
        const bool sample = ip_disc_is_sample(d);
        if ((event || sample) && !ip_disc_known_sender(self, addr.handle())) {
            ip_disc_log("debug", "TMG-IP: data from unknown sender %s dropped: %s",
                        {addr.handle(), ip_disc_printed(data.handle())});
            return py::make_tuple(py::none(), false);
        }
        if (!event && !sample && !ip_disc_reply_taken(self, addr.handle())) {
            ip_disc_log("debug", "TMG-IP: discovery reply from %s outside the discovered networks dropped: %s",
                        {addr.handle(), ip_disc_printed(data.handle())});
            return py::make_tuple(py::none(), false);
        }
        if (d.size() < 5) ip_disc_invalid_data(data.handle());
        if (event) {
            call_method(self, k.processEventTmg, data.handle(), addr.handle());
            return py::make_tuple(std::move(data).object(), false);
        }
        if (sample) {
            if (drained) break;
            Ref r = call_method(self, k.processStream, addr.handle(), data.handle());
            Ref next, sender;
            {
                auto pair = unpack(r.handle(), 2);
                next = Ref::borrow(pair[0]);
                sender = Ref::borrow(pair[1]);
            }
            if (next.is_none()) return py::make_tuple(py::none(), true);
            // The datagram after the samples may come from another sender than the samples.
            if (!sender.handle().equal(addr.handle())) {
                Ref printed = ip_disc_printed(next.handle());
                ip_disc_log("debug", "TMG-IP: datagram from %s after stream data of %s dropped: %s",
                            {sender.handle(), addr.handle(), printed});
                return py::make_tuple(py::none(), false);
            }
            data = std::move(next);
            drained = true;
            continue;
        }
        if (auto fault = discovery_reply_fault(d)) {
            Ref why = text_ref(*fault);
            Ref printed = ip_disc_printed(data.handle());
            ip_disc_log("debug", "TMG-IP: invalid discovery reply from %s (%s): %s", {addr.handle(), why, printed});
            return py::make_tuple(py::none(), false);
        }
        return py::make_tuple(std::move(data).object(), true);
    }
    return py::make_tuple(py::none(), false);
}

// _processDiscoverData(self, data, addr, options=None)
py::object ip_disc_process_data(py::handle data) {
    const Bytes d = bytes_of(data, "data");
    const DiscoveryFields f = ip_disc_decoded([&] { return parse_discovery_reply(d); });
    auto [vendor, product, code] = ip_disc_names(f.vid, f.did);
    return py::make_tuple(py::str(f.mac), ip_disc_text(f.firmware), py::int_(f.vid), py::int_(f.did),
                          ip_disc_text(f.name), vendor.handle(), product.handle(), code.handle(), py::none());
}

// discover(self, address=None, options=None, match=None)
py::object ip_disc_discover(py::handle self, py::handle address, py::handle options, py::handle match) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref req;
    {
        Ref block = get_attr(self, k.discovery);
        req = bytes_ref(discovery_request(bytes_of(block, "_discovery")));
    }
    auto targets = ip_disc_targets_of(self, address);
    // A discovery sent to one master is a telegram sent to it: its events and samples are taken.
    if (!none(address) && PyUnicode_Check(address.ptr()) && is_true(address)) ip_link_note_sent(self, address);
    auto& running = ip_disc_running();
    auto entry = running.emplace(self.ptr(), std::move(targets));
    Ref r;
    try {
        r = call_method(self, k.udpDiscover, req.handle(), address, options, match);
    } catch (...) {
        running.erase(entry);
        throw;
    }
    running.erase(entry);
    return std::move(r).object();
}

// ---- single exchanges ----

// (payload, code or reply tail, port) of an exchange that raises nothing for another code.
struct IpDiscReply {
    Ref payload, code;
};
IpDiscReply ip_disc_exchange(py::handle self, py::handle address, const Bytes& telegram, py::handle stat) {
    const IpDiscKeys& k = ip_disc_keys();
    Ref t = Ref::from(to_bytes(telegram));
    PyObject* argv[] = {self.ptr(), address.ptr(), t.get(), stat.ptr(), k.no};
    Ref r = Ref::steal(PyObject_VectorcallMethod(k.processTMG, argv, 4, k.raiseErr));
    as_tuple(r.handle(), "_processTMG result");
    if (PyTuple_GET_SIZE(r.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    return {Ref::borrow(PyTuple_GET_ITEM(r.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(r.get(), 1))};
}

Bytes ip_disc_tail(const IpDiscReply& r) {
    if (!r.code.is_none() && PyObject_CheckBuffer(r.code.get())) return bytes_of(r.code.handle(), "reply");
    return {};
}

// discoveryBlink(self, target)
py::object ip_disc_blink(py::handle self, py::handle target) {
    Ref address = Ref::from(call_method(self, "_targetToAddress", {target}));
    if (address.is_none()) throw Error("TypeError", "target must be an address text or an IoddMasterBridge");
    Ref stat;
    {
        Ref master_port = int_ref(-1);
        stat = Ref::from(call_method(self, "_getStat", {address.handle(), master_port.handle()}));
    }
    IpDiscReply r = ip_disc_exchange(self, address.handle(), {0x05, 0x00, FRAME_MARK, BLINK, 0x00}, stat.handle());
    if (r.payload.is_none())
        throw Error("DriverException", unexpected_response(loose_text(address.handle()), ip_disc_tail(r)));
    return py::none();
}

// getMasterInfo(self, address, stat)
py::object ip_disc_master_info(py::handle self, py::handle address, py::handle stat) {
    const IpDiscKeys& k = ip_disc_keys();
    IpDiscReply r = ip_disc_exchange(self, address, {0x05, 0x00, FRAME_MARK, MASTER_INFO, 0x00}, stat);
    if (r.payload.is_none()) ip_disc_master_error(address, ip_disc_tail(r));
    Ref info = call_method(self, k.getMasterInfo, r.payload.handle(), address);
    call_method(self, k.registerMasterIp, address);
    return std::move(info).object();
}

}  // namespace

void add_tmg_ip_discovery_ops(OpBodies& b) {
    b["_getMasterInfo"] = [](Args& a) -> py::object { return ip_disc_get_master_info(a[0], a[1]); };
    b["_processStream"] = [](Args& a) -> py::object { return ip_disc_process_stream(a[0], a[1], a[2]); };
    b["_checkAndStopStreaming"] = [](Args& a) -> py::object { return ip_disc_check_and_stop(a[0], a[1]); };
    b["_streamProcessDataStopCmd"] = [](Args& a) -> py::object { return ip_disc_stream_stop_cmd(a[0], a[1], a[2]); };
    b["_processDiscoverRet"] = [](Args& a) -> py::object { return ip_disc_process_ret(a[0], a[1], a[2]); };
    b["_processDiscoverData"] = [](Args& a) -> py::object { return ip_disc_process_data(a[1]); };
    b["discover"] = [](Args& a) -> py::object { return ip_disc_discover(a[0], a[1], a[2], a[3]); };
    b["discoveryBlink"] = [](Args& a) -> py::object { return ip_disc_blink(a[0], a[1]); };
    b["getMasterInfo"] = [](Args& a) -> py::object { return ip_disc_master_info(a[0], a[1], a[2]); };
}

}  // namespace tv::tmg
