// The data-tree searches and the master identity read from the tree.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_request.hpp"

namespace tv::ifm {

using namespace family;

namespace {

bool ends_with(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool text_is(py::handle v, const char* text) {
    if (!PyUnicode_Check(v.ptr())) return false;
    return PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// The identifiers of an address text: one leading and one trailing "/" removed, split at every "/".
std::vector<Ref> split_address(std::string s) {
    std::vector<Ref> ids;
    if (!s.empty() && s.back() == '/') s.pop_back();
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        ids.push_back(text_ref(s.substr(start, slash == std::string::npos ? std::string::npos : slash - start)));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return ids;
}

Ref missing(py::handle name, bool raise) {
    if (raise) not_supported(name);
    return Ref::borrow(Py_None);
}

Ref list_of(py::handle seq) { return Ref::from(snapshot(seq)); }

}  // namespace

Ref tree_sub(py::handle tree, py::handle sub, bool ret_data, py::handle name, bool raise) {
    std::vector<Ref> ids;
    if (PyUnicode_Check(sub.ptr())) {
        std::string s = str_of(sub, "sub");
        if (!s.empty() && s[0] == '/') s.erase(0, 1);
        if (s.empty()) return item(tree, "subs");
        ids = split_address(std::move(s));
    } else {
        Ref parts = list_of(sub);
        const Py_ssize_t n = PyList_GET_SIZE(parts.get());
        if (n == 0) return item(tree, "subs");
        for (Py_ssize_t i = 0; i < n; ++i) ids.push_back(Ref::borrow(PyList_GET_ITEM(parts.get(), i)));
    }
    Ref node = Ref::borrow(tree);
    for (std::size_t depth = 0; depth < ids.size(); ++depth) {
        if (!has_key(node.handle(), "subs")) return missing(name, raise);
        Ref children = list_of(item(node.handle(), "subs").handle());
        Ref found;
        const Py_ssize_t n = PyList_GET_SIZE(children.get());
        for (Py_ssize_t i = 0; i < n && !found; ++i) {
            py::handle child = PyList_GET_ITEM(children.get(), i);
            Ref ident = item(child, "identifier");
            if (compare(ident.handle(), ids[depth].handle(), Py_EQ)) found = Ref::borrow(child);
        }
        if (!found) return missing(name, raise);
        if (depth + 1 == ids.size()) {
            if (!ret_data && has_key(found.handle(), "subs")) return item(found.handle(), "subs");
            return found;
        }
        node = std::move(found);
    }
    return missing(name, raise);
}

ValueInfo tree_value_info(py::handle tree, py::handle adr_arg, py::handle name, bool raise) {
    std::string adr = text_arg(adr_arg, "adr");
    if (adr.size() > 8 && (ends_with(adr, "/getdata") || ends_with(adr, "/setdata"))) adr.resize(adr.size() - 8);
    Ref adr_text = text_ref(adr);
    Ref node = tree_sub(tree, adr_text.handle(), true, name, true);
    ValueInfo info;
    Ref kind = item(node.handle(), "type");
    if (text_is(kind.handle(), "data")) {
        Ref format = item(node.handle(), "format");
        info.type = item(format.handle(), "type");
        info.valuation = has_key(format.handle(), "valuation") ? item(format.handle(), "valuation") : Ref::borrow(Py_None);
    } else {
        info.type = std::move(kind);
        info.valuation = Ref::borrow(Py_None);
    }
    if (text_is(info.type.handle(), "enum")) {
        Ref values = item(info.valuation.handle(), "valuelist");
        if (!PyDict_Check(values.get())) throw Error("TypeError", "ifm: value list of " + adr + " is not an object");
        info.list = Ref::steal(PyDict_New());
        Ref pairs = Ref::steal(PyDict_Items(values.get()));
        const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
            Ref key = Ref::steal(PyNumber_Long(PyTuple_GET_ITEM(pair, 0)));
            if (PyDict_SetItem(info.list.get(), key.get(), PyTuple_GET_ITEM(pair, 1)) < 0) throw py::error_already_set();
        }
        return info;
    }
    info.list = Ref::borrow(Py_None);
    if (raise) throw Error("TypeError", "ifm: cannot get enum list: " + adr + " is not an enum");
    return info;
}

Ref tree_services(py::handle tree, const std::string& sub, py::handle ident_arg, const std::string& pre,
                  py::handle name, bool strip_get_set, py::handle strip_arg) {
    RecursionGuard guard(" while walking an ifm data tree");
    const std::string ident = none(ident_arg) || !is_true(ident_arg) ? std::string() : text_arg(ident_arg, "ident");
    const std::string strip = none(strip_arg) || !is_true(strip_arg) ? std::string() : text_arg(strip_arg, "strip");
    Ref sub_text = text_ref(sub);
    Ref nodes = tree_sub(tree, sub_text.handle(), false, name, true);
    std::string prefix;
    Ref result = Ref::steal(PyList_New(0));
    if (PyDict_Check(nodes.get())) {
        Ref kind = item(nodes.handle(), "type");
        // A node without members and not a service offers nothing below it.
        if (!text_is(kind.handle(), "service")) return result;
        const std::string id = text_arg(item(nodes.handle(), "identifier").handle(), "identifier");
        prefix = sub.size() > id.size() ? sub.substr(0, sub.size() - id.size() - 1) : std::string();
        Ref one = Ref::steal(PyList_New(1));
        PyList_SET_ITEM(one.get(), 0, Py_NewRef(nodes.get()));
        nodes = std::move(one);
    } else {
        if (!sub.empty() && sub != "/") {
            prefix = sub[0] == '/' ? sub : "/" + sub;
            // A trailing "/" would double the separator of every address built on it.
            if (prefix.back() == '/') prefix.pop_back();
        } else {
            prefix = pre;
        }
        nodes = list_of(nodes.handle());
    }
    const Py_ssize_t n = PyList_GET_SIZE(nodes.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle node = PyList_GET_ITEM(nodes.get(), i);
        std::string adr = prefix + "/" + text_arg(item(node, "identifier").handle(), "identifier");
        Ref kind = item(node, "type");
        if (text_is(kind.handle(), "service")) {
            if (!ident.empty() && !ends_with(adr, ("/" + ident).c_str())) continue;
            if (strip_get_set && adr.size() > 8 && (ends_with(adr, "/getdata") || ends_with(adr, "/setdata")))
                adr.resize(adr.size() - 8);
            if (!strip.empty() && adr.compare(0, strip.size(), strip) == 0) adr.erase(0, strip.size());
            Ref text = text_ref(adr);
            if (PyList_Append(result.get(), text.get()) < 0) throw py::error_already_set();
            continue;
        }
        Ref below = tree_services(node, std::string(), ident_arg, adr, name, strip_get_set, strip_arg);
        const Py_ssize_t m = PyList_GET_SIZE(below.get());
        for (Py_ssize_t k = 0; k < m; ++k)
            if (PyList_Append(result.get(), PyList_GET_ITEM(below.get(), k)) < 0) throw py::error_already_set();
    }
    return result;
}

bool tree_has(py::handle tree, py::handle sub) {
    Ref found = tree_sub(tree, sub, false, Py_None, false);
    return !found.is_none() && is_true(found.handle());
}

// ---- master identity ----

Ref tag_info(py::handle address, py::handle tree, py::handle send, py::handle stat, py::handle no_lock) {
    Ref ident = text_ref("getdata");
    Ref adrs = tree_services(tree, "devicetag", ident.handle(), "", Py_None, false, Py_None);
    Ref strip = text_ref("/devicetag/");
    Tlg t{address, send, adrs.handle(), stat};
    t.no_lock = no_lock;
    return get_tlg_multi(t, Py_None, strip.handle());
}

Ref master_info(py::handle address, py::handle tree, py::handle send, py::handle stat, py::handle no_lock) {
    static const char* const leaf_keys[][2] = {
        {"productcode", "Product Code"},         {"serialnumber", "Serial Number"},
        {"swrevision", "Firmware Version"},      {"bootloaderrevision", "Bootloader Revision"},
        {"fieldbustype", "Fieldbus Type"},       {"hwrevision", "Hardware Revision"},
        {"vendor", "Vendor Name"},               {"devicefamily", "Device Family"},
        {"applicationtag", "Application Tag"},   {"applicationgroup", "Application Group"},
        {"machinecode", "Machine Code"},         {"tenant", "Tenant"},
    };
    Ref adrs = tree_services(tree, "deviceinfo", Py_None, "", Py_None, true, Py_None);
    Ref strip = text_ref("/deviceinfo/");
    Tlg t{address, send, adrs.handle(), stat};
    t.no_lock = no_lock;
    Ref ret = get_tlg_multi(t, Py_None, strip.handle());
    if (!PyDict_Check(ret.get())) throw Error("DriverException", "No master information from " + loose_text(address));
    Ref result = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(result.get(), "Address", address.ptr()) < 0) throw py::error_already_set();
    Ref product = item(ret.handle(), "productcode");
    if (PyDict_SetItemString(result.get(), "Product Name", product.get()) < 0) throw py::error_already_set();
    Ref tags = tag_info(address, tree, send, stat, no_lock);
    if (PyDict_Check(tags.get()) && PyDict_Update(ret.get(), tags.get()) < 0) throw py::error_already_set();
    Ref pairs = Ref::steal(PyDict_Items(ret.get()));
    const Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        PyObject* key = PyTuple_GET_ITEM(pair, 0);
        Ref renamed = Ref::borrow(key);
        for (const auto& row : leaf_keys)
            if (text_is(key, row[0])) {
                renamed = text_ref(row[1]);
                break;
            }
        if (PyDict_SetItem(result.get(), renamed.get(), PyTuple_GET_ITEM(pair, 1)) < 0) throw py::error_already_set();
    }
    Ref fieldbus = item(result.handle(), "Fieldbus Type");
    Ref adr = text_ref("deviceinfo/fieldbustype"), name = text_ref("Fieldbus Type");
    ValueInfo info = tree_value_info(tree, adr.handle(), name.handle(), true);
    const int known = PyDict_Contains(info.list.get(), fieldbus.get());
    if (known < 0) throw py::error_already_set();
    if (known) {
        Ref text = Ref::steal(PyObject_GetItem(info.list.get(), fieldbus.get()));
        if (PyDict_SetItemString(result.get(), "Fieldbus Type", text.get()) < 0) throw py::error_already_set();
    }
    return result;
}

}  // namespace tv::ifm
