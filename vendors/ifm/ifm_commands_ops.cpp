// IfmMasterDriver.IfmMasterCommands: the fixed commands and the data-tree browser.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

namespace command_ops {

Ref master_of(py::handle self) { return get_attr(self, attr_name("_master")); }
Ref stat_of(py::handle self) { return get_attr(self, attr_name("_stat")); }

std::string iot_setup(const Ref& master) {
    Ref s = get_attr(master, attr_name("STR_IOT_SETUP"));
    return text_arg(s.handle(), "STR_IOT_SETUP");
}

std::string port_adr(const Ref& master, py::handle port) {
    Ref s = invoke(master.handle(), "_getPortAdr", {port});
    return text_arg(s.handle(), "port address");
}

// The address `adr` below the port `port` (None: as it stands) and the statistics of that port.
struct Target {
    Ref full, stat;
};
Target target(const Ref& master, py::handle adr, py::handle port) {
    Target t;
    if (none(port)) {
        t.full = Ref::borrow(adr);
        Ref minus_one = int_ref(-1);
        t.stat = invoke(master.handle(), "_getStat", {minus_one});
    } else {
        t.full = text_ref(port_adr(master, port) + text_arg(adr, "adr"));
        t.stat = invoke(master.handle(), "_getStat", {port});
    }
    return t;
}

// The callback builder of the timer commands is the IP master's own.
void need_callback_builder(const Ref& master) {
    if (!hasattr(master.handle(), attr_name("_getSubscriptionCallback"))) raise_named("NotSupportedError");
}

struct Listing {
    Ref adrs, types;  // types: None for a plain listing
};

// _rawGetTree(adr, port, typeFilter, mode)
Listing raw_tree(py::handle self, py::handle adr_arg, bool port, py::handle type_filter, long long mode) {
    Ref master = master_of(self);
    Ref tree = invoke(master.handle(), "_getTree", {});
    Ref zero = int_ref(0);
    const std::string first = port_adr(master, zero);
    const std::string base = port ? first : std::string();
    const std::string adr = text_arg(adr_arg, "adr");
    std::string node = base + adr;
    if (!node.empty() && node.back() == '/') node.pop_back();
    Ref strip = text_ref(base);
    Ref all = tree_services(tree.handle(), node, Py_None, "", adr_arg, false, strip.handle());
    const std::string port_prefix = first.size() >= 3 ? first.substr(0, first.size() - 3) : first;
    const bool plain = mode >= 0 && mode <= 1;
    const bool filtered = !none(type_filter) && is_true(type_filter);
    Listing out;
    out.adrs = Ref::steal(PyList_New(0));
    out.types = plain ? Ref::borrow(Py_None) : Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        const std::string a = str_of(PyList_GET_ITEM(all.get(), i));
        std::string shown = a;
        if (!port && a.compare(0, port_prefix.size(), port_prefix) == 0) {
            if (a.compare(0, first.size(), first) != 0) continue;
            for (std::size_t at = shown.find("[1]"); at != std::string::npos; at = shown.find("[1]", at + 3))
                shown.replace(at, 3, "[x]");
        }
        Ref type = Ref::borrow(Py_None);
        if (!plain || filtered) {
            Ref whole = text_ref(base + a);
            type = std::move(tree_value_info(tree.handle(), whole.handle(), adr_arg, false).type);
        }
        if (filtered && !compare(type.handle(), type_filter, Py_EQ)) continue;
        Ref text = text_ref(shown);
        if (PyList_Append(out.adrs.get(), text.get()) < 0) throw py::error_already_set();
        if (!plain && PyList_Append(out.types.get(), type.get()) < 0) throw py::error_already_set();
    }
    return out;
}

bool flag(py::handle v) { return !none(v) && is_true(v); }

}  // namespace command_ops

void add_ifm_commands_ops(Bodies& b) {
    using namespace command_ops;
    // __init__(self, master)
    b["__init__"] = [](Args& a) -> py::object {
        Ref iodd_master = Ref::from(vendors::vm().attr("IoddMasterDriver"));
        Ref base = get_attr(iodd_master, attr_name("IpMasterCommands"));
        Ref init = get_attr(base, attr_name("__init__"));
        call(init.handle(), {a[0], a[1]});
        Ref minus_one = int_ref(-1);
        Ref stat = invoke(a[1], "_getStat", {minus_one});
        set_attr(a[0], attr_name("_stat"), stat);
        return py::none();
    };
    b["getStatus"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref tree = invoke(master.handle(), "_getTree", {});
        Ref name = text_ref("Status");
        Ref adrs = tree_services(tree.handle(), "processdatamaster", Py_None, "", name.handle(), true, Py_None);
        Ref strip = text_ref("/processdatamaster");
        Ref values = invoke(master.handle(), "_getTlgMultiTreeValues", {name, adrs, stat, strip}, kw_names({"strip"}));
        Ref replace = Ref::from(halvix_attr("dictReplace"));
        Ref slash = text_ref("/"), under = text_ref("_");
        return call(replace.handle(), values, slash, under, slash).object();
    };
    b["getAccessRights"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref name = text_ref("Access Rights"), adr = text_ref(iot_setup(master) + "/accessrights");
        return invoke(master.handle(), "_getTlgTreeValue", {name, adr, stat}).object();
    };
    // setAccessRights(self, access)
    b["setAccessRights"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref name = text_ref("Access Rights"), adr = text_ref(iot_setup(master) + "/accessrights");
        return invoke(master.handle(), "_setTlgTreeValue", {name, adr, stat, a[1]}).object();
    };
    // getPortPowerControl(self, ports)
    b["getPortPowerControl"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref tree = invoke(master.handle(), "_getTree", {});
        Ref one = int_ref(1);
        const std::string node1 = port_adr(master, one) + "powercontrol";
        Ref name = text_ref("Port Power Control");
        Ref adrs1 = tree_services(tree.handle(), node1, Py_None, "", name.handle(), true, Py_None);
        Ref ports = invoke(master.handle(), "_parsePorts", {a[1]});
        Ref port_list = Ref::from(snapshot(ports.handle()));
        Ref result = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(port_list.get()); ++i) {
            const std::string node = port_adr(master, PyList_GET_ITEM(port_list.get(), i)) + "powercontrol";
            // The data points found below the node of port index 1, moved below this port's node.
            Ref adrs = Ref::steal(PyList_New(0));
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(adrs1.get()); ++k) {
                const std::string p = str_of(PyList_GET_ITEM(adrs1.get(), k));
                Ref moved = text_ref(node + p.substr(node1.size()));
                if (PyList_Append(adrs.get(), moved.get()) < 0) throw py::error_already_set();
            }
            Ref strip = text_ref(node);
            Ref values = invoke(master.handle(), "_getTlgMulti", {adrs, stat, strip}, kw_names({"strip"}));
            if (PyList_Append(result.get(), values.get()) < 0) throw py::error_already_set();
        }
        if (!none(a[1]) && PyList_GET_SIZE(result.get()) == 1)
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(result.get(), 0));
        return std::move(result).object();
    };
    // getTimerSubscriptionInfo(self, timer, adr, cid)
    b["getTimerSubscriptionInfo"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        need_callback_builder(master);
        return invoke(master.handle(), "_getTimerSubscriptionInfo", {a[1], a[2], stat, a[3]}, kw_names({"cid"}))
            .object();
    };
    b["unsubscribeTimer"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        need_callback_builder(master);
        invoke(master.handle(), "_unsubscribeTimer", {a[1], a[2], stat, a[3]}, kw_names({"cid"}));
        return py::none();
    };
    b["factoryReset"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref adr = text_ref("firmware/factoryreset");
        invoke(master.handle(), "_getTlg", {adr, stat});
        return py::none();
    };
    b["reboot"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref adr = text_ref("firmware/reboot");
        invoke(master.handle(), "_getTlg", {adr, stat});
        return py::none();
    };
    // configNames(self, names, **kwargs)
    b["configNames"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]), stat = stat_of(a[0]);
        Ref keywords = Ref::from(a.kwargs());
        const bool has_keywords = PyDict_GET_SIZE(keywords.get()) > 0;
        py::handle names = a[1];
        if (!none(names)) as_dict(names, "names");
        const bool no_names = none(names) || PyDict_GET_SIZE(names.ptr()) == 0;
        if (!has_keywords && no_names) {
            Ref address = held(master_state(), master, kMasterCommAddr);
            Ref tree = invoke(master.handle(), "_getTree", {});
            Ref send = get_attr(master, attr_name("_sendRcv"));
            return tag_info(address.handle(), tree.handle(), send.handle(), stat.handle(), Py_False).object();
        }
        Ref tags;
        if (none(names)) {
            tags = std::move(keywords);
        } else {
            if (PyDict_Update(names.ptr(), keywords.get()) < 0) throw py::error_already_set();
            tags = Ref::borrow(names);
        }
        Ref items = Ref::steal(PyDict_Items(tags.get()));
        Ref result = Ref::borrow(Py_None);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            Ref adr = text_ref("/devicetag/" + text_arg(PyTuple_GET_ITEM(pair, 0), "tag name"));
            Ref r = invoke(master.handle(), "_setTlgValue", {adr, stat, PyTuple_GET_ITEM(pair, 1)});
            if (!r.is_none() && is_true(r.handle())) result = std::move(r);
        }
        return std::move(result).object();
    };
    // _rawGetTree(self, adr, port, typeFilter, mode)
    b["_rawGetTree"] = [](Args& a) -> py::object {
        Listing l = raw_tree(a[0], a[1], flag(a[2]), a[3], int_of(a[4], "mode"));
        return Ref::steal(PyTuple_Pack(2, l.adrs.get(), l.types.get())).object();
    };
    // getTree(self, adr, port)
    b["getTree"] = [](Args& a) -> py::object { return raw_tree(a[0], a[1], flag(a[2]), Py_None, 0).adrs.object(); };
    // helpTree(self, adr, port, typeFilter, doPrint)
    b["helpTree"] = [](Args& a) -> py::object {
        std::string adr = text_arg(a[1], "adr");
        long long mode = 0;
        while (!adr.empty() && adr.back() == '?') {
            adr.pop_back();
            ++mode;
        }
        if (mode == 0) mode = 1;
        Ref short_adr = text_ref(adr);
        Listing l = raw_tree(a[0], short_adr.handle(), flag(a[2]), a[3], mode);
        std::string text;
        const Py_ssize_t n = PyList_GET_SIZE(l.adrs.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (l.types.is_none()) {
                if (i) text += '\n';
                text += str_of(PyList_GET_ITEM(l.adrs.get(), i));
            } else {
                text += str_of(PyList_GET_ITEM(l.adrs.get(), i)) + ": " + str_form(PyList_GET_ITEM(l.types.get(), i)) +
                        "\n";
            }
        }
        if (!l.types.is_none() && !text.empty()) text.pop_back();
        Ref out = text_ref(text);
        if (!flag(a[4])) return std::move(out).object();
        static PyObject* const print = leak(py::module_::import("builtins").attr("print"));
        call(print, out);
        return py::none();
    };
    // getTreeValue(self, adr, port)
    b["getTreeValue"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Target t = target(master, a[1], a[2]);
        return invoke(master.handle(), "_getTlgTreeValue", {a[1], t.full, t.stat}).object();
    };
    // getTreeValueRaw(self, adr, port, check)
    b["getTreeValueRaw"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Target t = target(master, a[1], a[2]);
        return invoke(master.handle(), "_getTlgTreeValue", {a[1], t.full, t.stat, Py_True, a[3]},
                      kw_names({"raw", "check"}))
            .object();
    };
    // setTreeValue(self, adr, value, port)
    b["setTreeValue"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Target t = target(master, a[1], a[3]);
        return invoke(master.handle(), "_setTlgTreeValue", {a[1], t.full, t.stat, a[2]}).object();
    };
    // execTreeService(self, adr, data, port, cid, check)
    b["execTreeService"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Target t = target(master, a[1], a[3]);
        if (flag(a[5])) {
            Ref tree = invoke(master.handle(), "_getTree", {});
            tree_value_info(tree.handle(), t.full.handle(), a[1], false);
        }
        Ref r = invoke(master.handle(), "_getTlg", {t.full, t.stat, a[2], a[4]}, kw_names({"cid"}));
        if (!PyDict_Check(r.get())) return py::none();
        PyObject* data = PyDict_GetItemWithError(r.get(), attr_name("data"));
        if (data) return py::reinterpret_borrow<py::object>(data);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    };
    b["getIotSetup"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Ref adr = text_ref(iot_setup(master));
        return invoke(a[0], "getTreeValue", {adr}).object();
    };
    b["getIotSecurity"] = [](Args& a) -> py::object {
        Ref master = master_of(a[0]);
        Ref adr = text_ref(iot_setup(master) + "/security");
        return invoke(a[0], "getTreeValue", {adr}).object();
    };
    b["getFieldbusSetup"] = [](Args& a) -> py::object {
        Ref adr = text_ref("fieldbussetup");
        return invoke(a[0], "getTreeValue", {adr}).object();
    };
}

}  // namespace tv::ifm
