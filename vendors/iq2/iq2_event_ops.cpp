// Iq2MasterDriver: reading and decoding events, and the master event table.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/iq2/iq2_codec.hpp"
#include "vendors/module/util.hpp"

namespace tv::iq2 {

namespace event_ops {

using namespace family;
using namespace master_ops;

// readEvent(self, port=None, stat=None, timeout=0)
py::object read_event(Args& a) {
    py::handle self = a[0];
    Ref zero = int_ref(0);
    {
        Ref avail = call_method(self, N("getStatusEventAvailable"), zero);
        if (!is_true(avail)) return py::make_tuple(py::none(), py::none(), false);
    }
    Ref stat = stat_of(self, zero);
    const Bytes raw = iol_cmd(self, 0x28, {}, stat, false);
    Ref ret = bytes_ref(raw);
    Ref address = held(master_state(), self, kAddressSlot);
    Ref parser;
    {
        Ref cls = Ref::from(vendors::vm().attr("Iq2MasterDriver"));
        parser = get_attr(cls, N("_parseRawEvent"));
    }
    Ref store = Ref::borrow(Py_False);
    Ref ev = call_method(self, N("_iq2processEvent"), zero, ret, address, parser, store);
    Ref out = Ref::steal(PyTuple_Pack(3, zero.get(), ev.get(), Py_False));
    return std::move(out).object();
}

// _parseRawEvent(ret, port, address, eventCounters)
py::object parse_raw_event(Args& a) {
    py::handle ret = a[0], port = a[1], counters = a[3];
    const Bytes raw = bytes_of(ret, "ret");
    RawEvent ev{};
    try {
        ev = decode_event(raw);
    } catch (const ShortRecord& e) {
        throw Error("IndexError", e.what());
    }
    Ref common = framework_class("CommonMasterDriver");
    Ref q = int_ref(ev.qualifier);
    Ref type = call_method(common, N("_evTypeFromRaw"), q);
    Ref mode = call_method(common, N("_evModeFromRaw"), q);
    if (PySequence_Contains(counters.ptr(), port.ptr()) == 0) {
        Ref z = int_ref(0);
        if (PyObject_SetItem(counters.ptr(), port.ptr(), z.get()) < 0) throw py::error_already_set();
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    {
        Ref cur = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
        Ref one = int_ref(1);
        Ref next = Ref::steal(PyNumber_Add(cur.get(), one.get()));
        if (PyObject_SetItem(counters.ptr(), port.ptr(), next.get()) < 0) throw py::error_already_set();
    }
    Ref source;
    {
        Ref kavrel = framework_class("Kavrel");
        Ref es = get_attr(kavrel, N("EventSource"));
        source = call_method(es, N("fromSimple"), flag(ev.master()));
    }
    Ref count = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
    Ref code = int_ref(ev.code);
    Ref now = float_ref(wall_seconds());
    Ref tuple = Ref::steal(PyTuple_Pack(7, code.get(), type.get(), mode.get(), source.get(), count.get(), now.get(), Py_None));
    Ref inst = int_ref(ev.instance());
    Ref out = Ref::steal(PyTuple_Pack(4, tuple.get(), inst.get(), flag(ev.master()).ptr(), port.ptr()));
    return std::move(out).object();
}

Ref std_events() {
    Ref common = framework_class("CommonMasterDriver");
    Ref tables = get_attr(common, N("_masterEvents"));
    Ref key = text_ref("STD");
    return Ref::steal(PyObject_GetItem(tables.get(), key.get()));
}

}  // namespace event_ops

void add_iq2_event_ops(family::Bodies& b) {
    using namespace event_ops;
    b["readEvent"] = read_event;
    b["_parseRawEvent"] = parse_raw_event;
    b["isMasterEventCode"] = [](Args& a) -> py::object {
        Ref t = std_events();
        const int r = PySequence_Contains(t.get(), a[0].ptr());
        if (r < 0) throw py::error_already_set();
        return py::bool_(r == 1);
    };
    b["getMasterEventName"] = [](Args& a) -> py::object {
        Ref t = std_events();
        Ref cls = framework_class("IoddMasterDriver");
        return call_method(cls, N("getMasterEventNameEx"), t, a[0], a[1]).object();
    };
    b["getMasterEventDef"] = [](Args&) -> py::object { return std_events().object(); };
}

}  // namespace tv::iq2
