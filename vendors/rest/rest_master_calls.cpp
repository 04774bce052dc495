/*
 * Carries the REST driver's calls from Python values to a request and back. Arguments are first
 * checked and turned into plain C++ values for the path functions of the codec, then
 * master_request sends the path, and the reply helpers check the shape of the answer before a
 * caller uses it. Failures leave either as Error, which names the Python exception type, or as a
 * pending Python exception. The functions work on Python objects, so the GIL has to be held, and
 * the cached lookups depend on that too.
 */
#include "vendors/rest/rest_master_ops.hpp"
#include "common/family/port_stat.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/reply_member.hpp"
#include "common/py_versions.hpp"
#include "vendors/rest/rest_ops.hpp"
#include "vendors/rest/rest_state.hpp"

#include <cstring>

#include <climits>

namespace tv::rest {

using namespace family;

// A number is a port counted from zero and is raised by one when the path is built, while text
// goes into the path as it is: 0 leads to "ports/1/", but "0" leads to "ports/0/".
PathPort path_port(py::handle port) {
    PathPort p;
    if (PyUnicode_Check(port.ptr())) {
        p.is_text = true;
        p.text = str_of(port, "port");
        return p;
    }
    if (!PyIndex_Check(port.ptr()))
        throw Error("TypeError", std::string("port must be an integer or text, not ") + Py_TYPE(port.ptr())->tp_name);
    const std::optional<long long> v = index_value(port);
    if (!v) throw Error("OverflowError", "port out of range");
    p.number = *v;
    return p;
}

// An integer is turned into text through Python's own conversion, so its size is not limited to
// long long as it is in path_port.
std::string path_word(py::handle value, const char* what) {
    if (PyUnicode_Check(value.ptr())) return str_of(value, what);
    if (!PyIndex_Check(value.ptr()))
        throw Error("TypeError",
                    std::string(what) + " must be an integer or text, not " + Py_TYPE(value.ptr())->tp_name);
    Ref number = Ref::steal(PyNumber_Index(value.ptr()));
    Ref t = Ref::steal(PyObject_Str(number.get()));
    return str_of(t, what);
}

// Text has to consist of ASCII digits: "24" passes, while "-1", "0x18" and an empty text raise
// ValueError. Leading zeros are kept, since the text is returned unchanged.
std::string index_word(py::handle index) {
    if (PyUnicode_Check(index.ptr())) {
        const std::string text = str_of(index, "index");
        if (!decimal(text)) {
            Ref shown = Ref::steal(PyObject_Repr(index.ptr()));
            throw Error("ValueError", "index must be an integer or decimal text, not " + str_of(shown, "index"));
        }
        return text;
    }
    if (!PyIndex_Check(index.ptr()))
        throw Error("TypeError", std::string("index must be an integer or decimal text, not ") + Py_TYPE(index.ptr())->tp_name);
    return path_word(index, "index");
}

// None means that the codec's default base applies; any text, even an empty one, replaces it.
Base base_of(py::handle base) {
    if (none(base)) return std::nullopt;
    if (!PyUnicode_Check(base.ptr()))
        throw Error("TypeError", std::string("base must be text, not ") + Py_TYPE(base.ptr())->tp_name);
    return str_of(base, "base");
}

std::string dev_adr_of(py::handle alias, py::handle base) {
    // An alias comes in three forms. Text is used as it is, a pair holds master and port, and a
    // bare port belongs to master 1: (2, 0) gives "master2port1" and 3 gives "master1port4".
    const Base b = base_of(base);
    if (PyUnicode_Check(alias.ptr())) return dev_adr(str_of(alias, "alias"), b);
    if (PyTuple_Check(alias.ptr()) || PyList_Check(alias.ptr())) {
        std::vector<py::object> items = unpack(alias, 2);
        Ref master = Ref::from(std::move(items[0])), port = Ref::from(std::move(items[1]));
        const PathPort p = path_port(port);
        // The port of a pair has to be a number because one is added to it; the message is the one
        // Python gives for adding an int to a str.
        if (p.is_text) throw Error("TypeError", "can only concatenate str (not \"int\") to str");
        return dev_adr(device_alias(path_word(master, "master number"), p.number), b);
    }
    const PathPort p = path_port(alias);
    if (p.is_text) return dev_adr(p.text, b);
    return dev_adr(device_alias("1", p.number), b);
}

// Addresses a port of master 1 under the default base.
std::string port_adr_of(py::handle port) { return port_adr(path_port(port), "1", std::nullopt); }

Ref stat_of(py::handle self, py::handle port) { return family::port_stat(self, port); }
Ref stat_of(py::handle self, long long port) {
    Ref p = int_ref(port);
    return stat_of(self, p);
}

namespace {

// Whether `self._getTlg` and the comm driver's `_getTlg` it forwards to are both the package's own, so
// that the request is made here without the two dispatches.
bool own_request_path(py::handle self) {
    static OwnSite site("_getTlg");
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* master_own = nullptr;
    static PyObject* comm_cls = nullptr;
    static PyObject* comm_own = nullptr;
    // Looked up on first use and kept for the life of the process; while the result is null, the
    // next call tries again.
    if (!comm_own) {
        Ref comm = vendor_class("RestCommDriver");
        comm_own = own_function(comm, attr_name("_getTlg"));
        // Holding a reference keeps the class alive, so its address cannot be reused by another
        // class and the identity test below stays meaningful.
        if (!comm_cls) comm_cls = Py_NewRef(comm.get());
    }
    if (!master_own) master_own = own_function(vendor_class("RestMasterDriver"), attr_name("_getTlg"));
    if (!comm_own) return false;
    // Tested for each self, so an object whose _getTlg has been replaced gets the ordinary Python
    // call.
    if (!site.is_own(self, master_own)) return false;
    // Two more things may have changed since the first call: the class the module name refers to,
    // and the _getTlg found on that class. Either one leads back to the Python call.
    Ref comm = module_attr(tv::vendors::vm(), attr_name("RestCommDriver"));
    if (!comm.is(comm_cls)) return false;
    static ClassReads<1> comm_reads;
    return comm_reads.of(reinterpret_cast<PyTypeObject*>(comm_cls), attr_name("_getTlg")).found == comm_own;
}

}  // namespace

Ref master_request(py::handle self, const std::string& path, py::handle stat, Keywords keywords) {
    Ref adr = text_ref(path);
    if (own_request_path(self)) {
        // The master's `_getTlg(adr, stat, data=None, iodd=None, noLock=False, timeout=0, req=None)`.
        py::handle data = Py_None, iodd = Py_None, no_lock = Py_False, timeout, req = Py_None;
        bool known = true;
        // Names are compared by content. An unknown one gives up the direct route, so that the
        // Python signature of _getTlg deals with it as in any other call.
        for (const auto& [name, value] : keywords) {
            if (!std::strcmp(name, "data")) data = value;
            else if (!std::strcmp(name, "iodd")) iodd = value;
            else if (!std::strcmp(name, "noLock")) no_lock = value;
            else if (!std::strcmp(name, "timeout")) timeout = value;
            else if (!std::strcmp(name, "req")) req = value;
            else known = false;
        }
        if (known) {
            // The direct route skips the method that would supply these three values, so they are
            // read from the master's state at each request.
            Ref addr = master_member(self, kCommAddrSlot), send = master_member(self, kSendRcvSlot),
                auth = master_member(self, kAuthSlot);
            try {
                return get_tlg(addr, send, adr, stat, data, auth, iodd, no_lock, timeout, req);
            } catch (const Error& e) {
                // Seen by the callers as the call of `_getTlg` raises it.
                raise_as_python(e);
            }
        }
    }
    return call_kw(self, "_getTlg", {adr, stat}, keywords);
}

Ref member(py::handle obj, const char* key) {
    Ref k = text_ref(key);
    return Ref::steal(PyObject_GetItem(obj.ptr(), k.get()));
}

Ref reply_field(py::handle self, py::handle reply, const char* key) {
    return family::reply_member(reply, key, address_of(self));
}

Ref reply_items(py::handle self, py::handle reply) {
    // The result is a new list, so a caller may add or remove items without changing the reply;
    // the items themselves are shared.
    if (!PyList_Check(reply.ptr()))
        throw Error("DriverException", "Reply of " + address_of(self) + " is no list: " + reply_text(reply));
    return Ref::steal(PySequence_List(reply.ptr()));
}

// holder is the part of the reply that has "value"; the whole reply is there for the error
// message. [1, 255] gives two bytes, while [256] raises ValueError and ["a"] TypeError inside
// Python, and both end as DriverException.
Ref reply_bytes(py::handle self, py::handle reply, py::handle holder, bool mutable_bytes) {
    Ref value = reply_field(self, holder, "value");
    if (PyList_Check(value.get())) {
        PyObject* b = mutable_bytes ? PyByteArray_FromObject(value.get()) : PyBytes_FromObject(value.get());
        if (b) return Ref::steal(b);
        // Other errors, such as a lack of memory, say nothing about the reply and are passed on as
        // they are.
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        // The Python error has to be gone before a C++ Error is thrown, or it would stay pending
        // behind it.
        PyErr_Clear();
    }
    throw Error("DriverException",
                "Reply of " + address_of(self) + " without a list of byte values in \"value\": " + reply_text(reply));
}

Ref member_or_none(py::handle obj, const char* key) {
    // For a dict, a missing key is found without creating a KeyError, and the reference is a
    // borrowed one. The caller cannot tell a missing key from a stored None.
    if (PyDict_Check(obj.ptr())) {
        PyObject* v = PyDict_GetItemString(obj.ptr(), key);
        return Ref::borrow(v ? py::handle(v) : py::handle(Py_None));
    }
    Ref k = text_ref(key);
    PyObject* v = PyObject_GetItem(obj.ptr(), k.get());
    if (!v) {
        // Only KeyError means that the key is missing; an object that cannot be indexed by text
        // still raises.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    return Ref::steal(v);
}

Ref master_attr(const char* name) { return get_attr(framework_class("IoddMasterDriver"), attr_name(name)); }

Ref enum_member(const char* enumeration, long long value) {
    Ref cls = master_attr(enumeration);
    return call(cls, int_ref(value));
}

// Accepts a null handle, which gives no value, as do None and floats. Subclasses of int pass, so
// True counts as 1 and integer enumeration members work.
std::optional<long long> int_value_of(py::handle v) {
    if (!v || !PyLong_Check(v.ptr())) return std::nullopt;
    return long_value(v);
}

// A mode that is no int counts as not activated.
bool mode_activated(py::handle mode) {
    const std::optional<long long> v = int_value_of(mode);
    return v && (*v == 6 || *v == 8);
}

bool is_request_error(py::error_already_set& e) {
    return e.matches(halvix_attr("RequestException"));
}

// -1 stands for a code that is no int, so a caller cannot tell it from a real code of -1.
long long rest_request_code(py::error_already_set& e) {
    Ref code = get_attr(e.value(), attr_name("code"));
    const std::optional<long long> c = int_value_of(code);
    return c ? *c : -1;
}

std::string text_of(py::handle v) { return loose_text(v); }
Ref text(const std::string& s) { return text_ref(s); }
Ref new_dict() { return Ref::steal(PyDict_New()); }
// A negative length gives an empty list, and 3 gives [None, None, None].
Ref none_list(long long n) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n < 0 ? 0 : n)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.get()); ++i) {
        // PyList_SET_ITEM takes over a reference, so each slot needs one of its own.
        Py_INCREF(Py_None);
        PyList_SET_ITEM(l.get(), i, Py_None);
    }
    return l;
}

}  // namespace tv::rest
