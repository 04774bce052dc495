// Data storage as one object of the port, and the master's events through the gateway polling.
#include "vendors/rest/rest_master_ops.hpp"
#include "vendors/rest/rest_state.hpp"

#include <cmath>

namespace tv::rest {

namespace ds_event_ops {

using namespace family;

Ref module(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// _readDataStorage(self, port, iodd=None) -> (reply, checksum)
py::object read_ds(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref stat = stat_of(self, port);
    Ref reply = master_request(self, ds_adr(path_port(port)), stat);
    Ref raw = call_kw(self, "read", {port, int_ref(3), int_ref(4)});
    const Bytes b = bytes_of(raw, "checksum");
    Ref chk = Ref::from(int_be(b));
    return Ref::steal(PyTuple_Pack(2, reply.get(), chk.get())).object();
}

// _writeDataStorage(self, port, data, iodd=None)
py::object write_ds(Args& a) {
    py::handle self = a[0], port = a[1];
    const std::string adr = ds_adr(path_port(port));
    Ref stat = stat_of(self, port);
    master_request(self, adr, stat, {{"data", a[2]}});
    return py::none();
}

// Standard base64 of the bytes, as text.
Ref base64_text(py::handle raw) {
    Bytes copied;
    return text_ref(family::base64(bytes_view(raw, copied, "data storage content")));
}

py::object empty_image() { return py::make_tuple(0, 0, 0, py::none(), py::none(), py::none()); }

// _processDataStorageData(data, chksum)
py::object process(py::handle data, py::handle chksum) {
    Ref header = !none(data) && is_true(data) ? member(data, "header") : Ref::borrow(Py_None);
    if (none(header) || !is_true(header)) return empty_image();
    Ref vid = member(header, "vendorId"), did = member(header, "deviceId");
    Ref content = member(data, "content");
    Ref b64 = module("base64");
    Ref raw = call_kw(b64, "b64decode", {content}, {{"validate", Py_True}});
    Ref little = text_ref("little");
    Ref decoded = call_kw(framework_class("IoddMasterDriver"), "_decodeDS", {raw, little});
    std::vector<py::object> two = unpack(decoded, 2);
    return py::make_tuple(std::move(vid).object(), std::move(did).object(), py::reinterpret_borrow<py::object>(chksum),
                          std::move(two[0]), std::move(two[1]), py::none());
}

// The data-storage object of an image; built before any lock is taken.
Ref gen_object(py::handle vid, py::handle did, py::handle index_list, py::handle dsdata) {
    Ref header = new_dict();
    put(header, "vendorId", vid);
    put(header, "deviceId", did);
    put(header, "iolinkRevision", text_ref("1.1"));
    Ref fmt = text_ref("<H");
    Ref raw = call_kw(framework_class("IoddMasterDriver"), "_encodeDS", {index_list, dsdata, fmt});
    Ref content = base64_text(raw);
    Ref obj = new_dict();
    put(obj, "header", header);
    put(obj, "content", content);
    return obj;
}

// _genDataStorageData(vid, did, chksum, indexList, dsdata, ds0)
py::object generate(Args& a) { return gen_object(a[0], a[1], a[3], a[4]).object(); }

// getDataStorage(self, port, iodd=None)
py::object get_ds(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref pair = locked_transfer(self, [&] { return call_kw(self, "_readDataStorage", {port}); });
    std::vector<py::object> two = unpack(pair, 2);
    Ref reply = Ref::from(std::move(two[0])), chk = Ref::from(std::move(two[1]));
    return process(reply, chk);
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)
py::object set_ds(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref obj = gen_object(a[2], a[3], a[5], a[6]);
    locked_transfer(self, [&] { return call_kw(self, "_writeDataStorage", {port, obj}); });
    return py::none();
}

// dataStorageCommand(self, port, cmd, iodd=None)
py::object ds_command(Args& a) {
    py::handle self = a[0];
    Ref cmds = master_attr("DataStorageCmd");
    Ref upload = get_attr(cmds, attr_name("UPLOAD"));
    if (!compare(a[2], upload, Py_EQ))
        raise_named("NotSupportedError", {text_ref("Data Storage command not supported by REST masters")});
    const uint8_t cmd = 0x05;
    Ref data = bytes_ref(ByteSpan(&cmd, 1));
    Ref code = call_kw(self, "write", {a[1], int_ref(2), int_ref(0), data, Py_None});
    const std::optional<long long> c = int_value_of(code);
    if (!c || *c != 0) {
        const std::string shown = c ? std::to_string(*c) : loose_text(code);
        raise_named("RequestException",
                     {text_ref("Request failed for " + address_of(self) + ": Data storage upload refused (" + shown + ")"),
                      c ? int_ref(*c) : int_ref(-1)});
    }
    return py::none();
}

// ---- events ----

Ref event_def() {
    Ref events = get_attr(framework_class("CommonMasterDriver"), attr_name("_masterEvents"));
    return member(events, "STD");
}

// readEvent(self, port=None, stat=None, timeout=0, store=False)
py::object read_event(Args& a) {
    py::handle self = a[0];
    py::handle timeout = a.size() > 3 ? a[3] : py::handle();
    double t = 0.0;
    if (timeout && !none(timeout)) {
        t = PyFloat_AsDouble(timeout.ptr());
        if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    }
    Ref wait = (std::isnan(t) || t < 7.0) ? float_ref(7.0) : Ref::borrow(timeout);
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref send = master_member(self, kSendRcvSlot);
    Ref stat = stat_of(self, -1);
    Ref timer = get_attr(self, attr_name("_eventTimer"));
    Ref parse = get_attr(self, attr_name("_parsePorts"));
    py::handle store = a.size() > 4 ? a[4] : py::handle(Py_False);
    return call_kw(base, "readGatewayEvent", {address, send, arg_or_none(a, 1), stat, wait, store, timer, parse})
        .object();
}

// Whether the base driver holds a status event of this master for the port.
bool has_status_event(py::handle self, py::handle port) {
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref all = Ref::from(getattr_or_null(base, "_statusEvents"));
    if (!all || none(all)) return false;
    Ref address = get_attr(self, attr_name("address"));
    Ref mine = Ref::steal(PyObject_CallMethod(all.get(), "get", "O", address.get()));
    if (none(mine)) return false;
    return contains(mine, port);
}

// _getStatusEventAvailableDirect(self, port=None)
py::object event_available_direct(Args& a) {
    py::handle self = a[0], port = arg_or_none(a, 1);
    Ref ports;
    if (PyList_Check(port.ptr())) {
        ports = Ref::steal(PySequence_List(port.ptr()));
    } else if (none(port)) {
        Ref n = get_attr(self, attr_name("numPorts"));
        const long long count = int_of(n, "numPorts");
        ports = Ref::steal(PyList_New(0));
        for (long long p = 0; p < count; ++p)
            if (PyList_Append(ports.get(), int_ref(p).get()) < 0) throw py::error_already_set();
    } else {
        ports = Ref::steal(PyList_New(0));
        if (PyList_Append(ports.get(), port.ptr()) < 0) throw py::error_already_set();
    }
    Ref result = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
        Ref modes = master_member(self, kPortModesSlot);
        Ref mode = Ref::steal(PyObject_GetItem(modes.get(), p.get()));
        bool has = false;
        if (mode_activated(mode)) {
            if (has_status_event(self, p)) {
                has = true;
            } else {
                Ref r = call_kw(self, "readEvent", {p, Py_None, int_ref(0), Py_True});
                Ref ev = Ref::steal(PySequence_GetItem(r.get(), 1));
                has = !none(ev) && is_true(ev);
            }
        }
        if (PyList_Append(result.get(), flag(has).ptr()) < 0) throw py::error_already_set();
    }
    if (none(port) || PyList_Check(port.ptr())) return std::move(result).object();
    return Ref::borrow(PyList_GET_ITEM(result.get(), 0)).object();
}

}  // namespace ds_event_ops


void add_rest_ds_ops(family::Bodies& b) {
    using namespace ds_event_ops;
    b["getDataStorage"] = get_ds;
    b["setDataStorage"] = set_ds;
    b["dataStorageCommand"] = ds_command;
    b["_readDataStorage"] = read_ds;
    b["_writeDataStorage"] = write_ds;
    b["_processDataStorageData"] = [](Args& a) { return process(a[0], a[1]); };
    b["_genDataStorageData"] = generate;
    b["_readDsChunkSize"] = [](Args&) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    };
}

void add_rest_event_ops(family::Bodies& b) {
    using namespace ds_event_ops;
    b["readEvent"] = read_event;
    b["disableEventChecking"] = [](Args&) { return py::object(py::none()); };
    b["enableEventChecking"] = [](Args&) { return py::object(py::none()); };
    b["getMasterEventDef"] = [](Args&) { return event_def().object(); };
    b["isMasterEventCode"] = [](Args& a) {
        Ref defs = event_def();
        if (PyObject_Hash(a[1].ptr()) == -1) {
            PyErr_Clear();
            return py::object(py::bool_(false));
        }
        return py::object(py::bool_(contains(defs, a[1])));
    };
    b["getMasterEventName"] = [](Args& a) {
        Ref defs = event_def();
        Ref fn = master_attr("getMasterEventNameEx");
        return call_fn(fn, {defs, a[1], arg_or_none(a, 2)}).object();
    };
    b["_getStatusEventAvailableDirect"] = event_available_direct;
}

}  // namespace tv::rest
