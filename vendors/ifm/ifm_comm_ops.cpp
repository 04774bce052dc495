// IfmCommDriver: the request functions, datachanged services, tree searches and master identity; and the
// IfmBaseDriver mixin with its tree cache.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

namespace comm_ops {

constexpr long long fixed_client_id = 4242;

// address, sendRcvFnc, adr, stat, data, auth, cid, iodd, noLock, timeout
Tlg tlg_of(Args& a) {
    Tlg t{a[0], a[1], a[2], a[3]};
    t.data = a[4];
    t.auth = a[5];
    t.cid = a[6];
    t.iodd = a[7];
    t.no_lock = a[8];
    t.timeout = a[9];
    return t;
}

// address, sendRcvFnc, adr, stat, value, auth, cid, duration, iodd, noLock[, asStr]
py::object set_value(Args& a, bool as_str) {
    Tlg t{a[0], a[1], a[2], a[3]};
    t.auth = a[5];
    t.cid = a[6];
    t.iodd = a[8];
    t.no_lock = a[9];
    return set_tlg_value(t, a[4], a[7], as_str).object();
}

// The datachanged request of `service` on adr, with its payload.
Tlg datachanged(Args& a, Ref& adr, const char* service) {
    adr = text_ref(text_arg(a[2], "adr") + "/datachanged/" + service);
    Tlg t{a[0], a[1], adr.handle(), a[3]};
    t.auth = a[5];
    t.cid = a[6];
    return t;
}

std::string callback_piece(py::handle callback) { return "\"callback\":" + json_quote(str_form(callback)); }

bool flag_of(py::handle v) { return !none(v) && is_true(v); }

}  // namespace comm_ops

void add_ifm_comm_ops(Bodies& b) {
    using namespace comm_ops;
    b["_getTlg"] = [](Args& a) -> py::object { return get_tlg(tlg_of(a)).value.object(); };
    b["_getTlgData"] = [](Args& a) -> py::object { return get_tlg_data(tlg_of(a)).object(); };
    b["_getTlgValue"] = [](Args& a) -> py::object { return get_tlg_value(tlg_of(a)).object(); };
    // address, sendRcvFnc, adrs, stat, auth, cid, base, strip, iodd, noLock
    b["_getTlgMulti"] = [](Args& a) -> py::object {
        Tlg t{a[0], a[1], a[2], a[3]};
        t.auth = a[4];
        t.cid = a[5];
        t.iodd = a[8];
        t.no_lock = a[9];
        return get_tlg_multi(t, a[6], a[7]).object();
    };
    b["_setTlgValue"] = [](Args& a) -> py::object { return set_value(a, flag_of(a[10])); };
    b["_setTlgValueStr"] = [](Args& a) -> py::object { return set_value(a, true); };
    // address, sendRcvFnc, adr, stat, callback, auth, cid
    b["_getSubscriptionInfo"] = [](Args& a) -> py::object {
        Ref adr;
        Tlg t = datachanged(a, adr, "getsubscriptioninfo");
        const std::string payload = callback_piece(a[4]);
        return get_tlg_data(t, &payload).object();
    };
    b["_unsubscribe"] = [](Args& a) -> py::object {
        Ref adr;
        Tlg t = datachanged(a, adr, "unsubscribe");
        const std::string payload = callback_piece(a[4]);
        get_tlg(t, &payload);
        return py::none();
    };
    // address, sendRcvFnc, adr, stat, callback, datatosend, auth, cid, duration
    b["_subscribe"] = [](Args& a) -> py::object {
        Ref adr = text_ref(text_arg(a[2], "adr") + "/datachanged/subscribe");
        Tlg t{a[0], a[1], adr.handle(), a[3]};
        t.auth = a[6];
        t.cid = a[7];
        std::string payload = callback_piece(a[4]) + ",\"datatosend\":[";
        if (is_list(a[5])) {
            Ref all = Ref::from(snapshot(a[5]));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
                if (i) payload += ',';
                payload += json_quote(str_form(PyList_GET_ITEM(all.get(), i)));
            }
        } else {
            payload += json_quote(str_form(a[5]));
        }
        payload += ']';
        if (!none(a[8])) payload += ",\"duration\":" + json_quote(str_form(a[8]));
        get_tlg(t, &payload);
        return py::none();
    };
    // tree, sub, retData, name, raiseException
    b["_getTreeSub"] = [](Args& a) -> py::object {
        return tree_sub(a[0], a[1], flag_of(a[2]), a[3], flag_of(a[4])).object();
    };
    // tree, adr, name, raiseException
    b["_getTreeValueInfo"] = [](Args& a) -> py::object {
        ValueInfo i = tree_value_info(a[0], a[1], a[2], flag_of(a[3]));
        return Ref::steal(PyTuple_Pack(3, i.list.get(), i.type.get(), i.valuation.get())).object();
    };
    b["_getTreeValueList"] = [](Args& a) -> py::object {
        return tree_value_info(a[0], a[1], a[2], flag_of(a[3])).list.object();
    };
    b["_getTreeType"] = [](Args& a) -> py::object {
        return tree_value_info(a[0], a[1], a[2], flag_of(a[3])).type.object();
    };
    // tree, sub, ident, pre, name, stripGetSetData, strip
    b["_getServices"] = [](Args& a) -> py::object {
        return tree_services(a[0], text_arg(a[1], "sub"), a[2], text_arg(a[3], "pre"), a[4], flag_of(a[5]), a[6])
            .object();
    };
    // tree, sub, ident, pre, name
    b["_getServicesEnd"] = [](Args& a) -> py::object {
        Ref all = tree_services(a[0], text_arg(a[1], "sub"), a[2], text_arg(a[3], "pre"), a[4], true, Py_None);
        const Py_ssize_t n = PyList_GET_SIZE(all.get());
        Ref out = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const std::string s = str_of(PyList_GET_ITEM(all.get(), i));
            Ref last = text_ref(s.substr(s.rfind('/') + 1));
            if (PyList_Append(out.get(), last.get()) < 0) throw py::error_already_set();
        }
        return std::move(out).object();
    };
    // tree, sub, ident, pre
    b["_hasService"] = [](Args& a) -> py::object { return py::bool_(tree_has(a[0], a[1])); };
    // address, tree, sendRcvFnc, stat, noLock
    b["_getTagInfo"] = [](Args& a) -> py::object { return tag_info(a[0], a[1], a[2], a[3], a[4]).object(); };
    // address, tree, options, sendRcvFnc, stat, noLock
    b["_getMasterInfo"] = [](Args& a) -> py::object { return master_info(a[0], a[1], a[3], a[4], a[5]).object(); };
}

void add_ifm_base_ops(Bodies& b) {
    using namespace comm_ops;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref cid = int_ref(fixed_client_id);
        set_attr(self, attr_name("_cid"), cid);
        for (const char* name : {"_tree", "_eventSubscribedPorts", "_timerSubscribedPorts"}) {
            Ref d = Ref::steal(PyDict_New());
            set_attr(self, attr_name(name), d);
        }
        return py::none();
    };
    // address, sendRcv, stat, auth, cid, noLock
    b["_getTree"] = [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1];
        {
            Ref cache = get_attr(self, attr_name("_tree"));
            as_dict(cache.handle(), "_tree");
            PyObject* hit = PyDict_GetItemWithError(cache.get(), address.ptr());
            if (hit) return py::reinterpret_borrow<py::object>(hit);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        Ref adr = text_ref("gettree");
        Ref cid = base_client_id(self);
        Ref cls = Ref::from(vendors::vm().attr("IfmIpBaseDriver"));
        Ref timeout = get_attr(cls, attr_name("_discoverTimeout"));
        Tlg t{address, a[2], adr.handle(), a[3]};
        t.auth = a[4];
        t.cid = cid.handle();
        t.no_lock = a[6];
        t.timeout = timeout.handle();
        Ref tree = get_tlg_data(t);
        if (tree.is_none()) return py::none();
        Ref cache = get_attr(self, attr_name("_tree"));
        as_dict(cache.handle(), "_tree");
        if (PyDict_SetItem(cache.get(), address.ptr(), tree.get()) < 0) throw py::error_already_set();
        return std::move(tree).object();
    };
    b["_getSubscribedPorts"] = [](Args& a) -> py::object {
        Ref ports = get_attr(a[0], attr_name("_eventSubscribedPorts"));
        as_dict(ports.handle(), "_eventSubscribedPorts");
        PyObject* hit = PyDict_GetItemWithError(ports.get(), a[1].ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::list();
    };
}

}  // namespace tv::ifm
