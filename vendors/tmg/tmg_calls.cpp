#include "vendors/tmg/tmg_calls.hpp"

#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/port_stat.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_state.hpp"

#include <vector>

namespace tv::tmg {

using family::attr_name;
using family::none;

Ref stat_of(py::handle self, long long port) {
    Ref p = family::int_ref(port);
    return family::port_stat(self, p, master_state().held());
}

namespace {

Reply reply_of(const Ref& r) {
    if (!PyTuple_Check(r.get())) wrong_type("_processTMG result", "tuple", r);
    if (PyTuple_GET_SIZE(r.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    return {Ref::borrow(PyTuple_GET_ITEM(r.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(r.get(), 1)),
            Ref::borrow(PyTuple_GET_ITEM(r.get(), 2))};
}

}  // namespace

Reply process_tmg(py::handle self, const Bytes& telegram, py::handle stat, family::Keywords keywords) {
    Ref t = family::bytes_ref(telegram);
    return reply_of(family::call_kw(self, "_processTMG", {t, stat}, keywords));
}

Reply process_tmg(py::handle self, ByteSpan telegram, py::handle stat, PyObject* kwnames,
                  std::initializer_list<py::handle> values) {
    static PyObject* const name = attr_name("_processTMG");
    Ref t = family::bytes_ref(telegram);
    PyObject* argv[8];
    if (values.size() + 3 > std::size(argv)) throw Error("ValueError", "too many keyword arguments");
    std::size_t n = 0;
    argv[n++] = self.ptr();
    argv[n++] = t.get();
    argv[n++] = stat.ptr();
    for (py::handle v : values) argv[n++] = v.ptr();
    return reply_of(Ref::steal(PyObject_VectorcallMethod(name, argv, 3, kwnames)));
}

namespace own_ops {

struct OwnBody {
    const char* cls;
    OwnProcess fn;
    PyObject* impl;  // the class's function, found at first use and held for the process's life
};

std::vector<OwnBody>& bodies() {
    static auto* b = new std::vector<OwnBody>;
    return *b;
}

}  // namespace own_ops

void own_process(const char* cls, OwnProcess fn) { own_ops::bodies().push_back({cls, fn, nullptr}); }

Reply process_tmg_read(py::handle self, ByteSpan telegram, py::handle stat, py::handle conf, py::handle iodd,
                       py::handle no_lock) {
    static family::OwnSite k_process("_processTMG");
    static PyObject* const wait_default = PyFloat_FromDouble(0.001);
    for (own_ops::OwnBody& b : own_ops::bodies()) {
        if (!b.impl) {
            Ref c = get_attr(vendors::vm(), attr_name(b.cls));
            if (!PyType_Check(c.get())) continue;
            b.impl = family::own_function(c, k_process.name());
        }
        if (!k_process.is_own(self, b.impl)) continue;
        Ref t = family::bytes_ref(telegram);
        PyObject* const args[] = {t.get(),      stat.ptr(), conf.ptr(), wait_default, Py_True,
                                  Py_None,      iodd.ptr(), Py_True,    no_lock.ptr()};
        return reply_of(Ref::from(b.fn(self, args)));
    }
    static PyObject* const kw = family::kw_names({"confCode", "iodd", "retPort", "noLock"});
    return process_tmg(self, telegram, stat, kw, {conf, iodd, py::handle(Py_True), no_lock});
}

std::optional<uint8_t> port_of(py::handle rport) {
    if (none(rport) || !PyLong_Check(rport.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rport.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

void check_reply_port(long long port, py::handle rport) {
    family::codec([&] {
        check_port(port, port_of(rport));
        return 0;
    });
}

Bytes accepted_payload(py::handle self, const Reply& r) {
    if (r.payload.is_none() || !r.payload) {
        Bytes tail;
        if (r.code && !r.code.is_none() && PyObject_CheckBuffer(r.code.get())) tail = family::bytes_of(r.code, "reply");
        throw Error("DriverException", unexpected_response(family::address_of(self), tail));
    }
    return family::bytes_of(r.payload, "reply payload");
}

long long num_ports(py::handle self) {
    Ref n = get_attr(self, attr_name("numPorts"));
    return family::int_of(n, "numPorts");
}

}  // namespace tv::tmg
