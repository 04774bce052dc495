// The ifm IoT-Core request layer and data-tree searches, shared by the ifm operation bodies. Arguments
// are borrowed handles; results are `Ref`s, held across the calls into Python that follow.
#pragma once

#include "common/family/family.hpp"

#include <string>

namespace tv::ifm {

namespace py = pybind11;

// Text that must be a str; TypeError naming `what` otherwise.
std::string text_arg(py::handle value, const char* what);
// str(value).
std::string str_form(py::handle value);
// obj[key], Python's errors for a missing key or an object without items.
Ref item(py::handle obj, const char* key);
bool has_key(py::handle obj, const char* key);

// One request with the arguments of `IfmCommDriver._getTlg`.
struct Tlg {
    py::handle address, send, adr, stat;
    py::handle data = Py_None, auth = Py_None, cid = Py_None, iodd = Py_None, no_lock = Py_False;
    py::handle timeout = Py_None;  // None: 0
    // Without `send`: the USB master whose `_sendRcv` is the class's own, run in C++.
    py::handle owner = py::handle();
};

// The reply dictionary, or with `reboot` the text of code 230.
struct TlgResult {
    Ref value;
    bool reboot = false;
};

// `send(address, text, stat, auth, noLock, timeout)` done in C++ when `send` is the USB master's own bound
// `_sendRcv`; an empty reference, with nothing done, for any other callable.
Ref usb_own_send(py::handle send, py::handle address, py::handle text, py::handle stat, py::handle auth,
                 py::handle no_lock, py::handle timeout);
// Whether `self._sendRcv` is the USB master's own, found without making the bound method.
bool usb_sends_own(py::handle self);
// `self._sendRcv(address, text, stat, auth, noLock, timeout)` of a master for which `usb_sends_own` held.
Ref usb_send_own(py::handle self, py::handle address, py::handle text, py::handle stat, py::handle no_lock);

// The request text of `t` with `payload` as its data (null: `t.data`).
std::string request_text(const Tlg& t, const std::string* payload = nullptr);
TlgResult get_tlg(const Tlg& t, const std::string* payload = nullptr);
// The reply's "data"; None for code 230.
Ref get_tlg_data(const Tlg& t, const std::string* payload = nullptr);
// With `plain`, a plain answer of code 200 leaves its value's text there and gives an empty reference.
Ref get_tlg_value(const Tlg& t, std::string* plain = nullptr);
// `t.adr` is the list of addresses; `base` and `strip` as `_getTlgMulti` takes them.
Ref get_tlg_multi(const Tlg& t, py::handle base, py::handle strip);
// None on 200, the text of 230.
Ref set_tlg_value(const Tlg& t, py::handle value, py::handle duration, bool as_str);

// Data-tree searches.
Ref tree_sub(py::handle tree, py::handle sub, bool ret_data, py::handle name, bool raise);
struct ValueInfo {
    Ref list, type, valuation;
};
ValueInfo tree_value_info(py::handle tree, py::handle adr, py::handle name, bool raise);
// A list of str.
Ref tree_services(py::handle tree, const std::string& sub, py::handle ident, const std::string& pre, py::handle name,
                  bool strip_get_set, py::handle strip);
bool tree_has(py::handle tree, py::handle sub);

// `IfmCommDriver._getTagInfo` / `_getMasterInfo`.
Ref tag_info(py::handle address, py::handle tree, py::handle send, py::handle stat, py::handle no_lock);
Ref master_info(py::handle address, py::handle tree, py::handle send, py::handle stat, py::handle no_lock);

// `IfmIpBaseDriver.<name>(code)`.
Ref code_text(const char* name, py::handle code);

// `self.<name>(args...)`, the trailing arguments named by `kwnames` (from `kw_names`).
inline Ref invoke(py::handle self, const char* name, std::initializer_list<py::handle> args,
                  PyObject* kwnames = nullptr) {
    return Ref::from(call_method(self, family::attr_name(name), args, py::handle(kwnames)));
}

// Raises `NotSupportedError(name=name)`.
[[noreturn]] void not_supported(py::handle name);

}  // namespace tv::ifm
