// The object access of the master driver and the helpers the other operation files share.
#include "vendors/module/util.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/master_ports.hpp"
#include "common/family/port_stat.hpp"
#include "common/stat_hook.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::turck {

Ref class_of(const char* name) { return Ref::from(vendors::vm().attr(name)); }

Bytes gom_bytes(const char* hex3) {
    Bytes out;
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex3 + 3 * i, 2), nullptr, 16)));
    return out;
}

Ref gom_ref(const char* hex3) { return family::bytes_ref(gom_bytes(hex3)); }

void add_duration(py::handle stat, double t0) {
    if (!truth(stat)) return;
    const double dt = family::wall_seconds() - t0;
    static const family::AttrSite site("sendReceiveDuration");
    Ref srd = site.get(stat);
    // A statistic of the package's own takes the number without a Python object.
    if (stat_add_direct(srd.get(), dt)) return;
    Ref v = family::float_ref(dt);
    call(srd, "add", {v});
}

Ref stat_of(py::handle self, long long port) {
    Ref p = int_ref(port);
    return family::port_stat(self, p, master_state());
}

long long num_ports(py::handle self) {
    Ref n = held(self, kNumPorts);
    return n.is_none() ? 0 : family::int_of(n, "numPorts");
}

long long checked_port(py::handle self, py::handle port) {
    const long long n = num_ports(self);
    if (PyBool_Check(port.ptr())) throw Error("TypeError", "port must be an integer, not bool");
    // A port beyond 64 bits is out of range like any other.
    int overflow = 0;
    const long long p = PyLong_Check(port.ptr()) ? PyLong_AsLongLongAndOverflow(port.ptr(), &overflow)
                                                 : family::int_of(port, "port");
    if (overflow || p < 0 || p >= n)
        throw Error("DriverException",
                    "Port out of range: " + family::loose_text(port) + " (valid: 0.." + std::to_string(n - 1) + ")");
    return p;
}

Ref read_gom(py::handle self, const char* gom, py::handle stat, long long port) {
    Ref g = gom_ref(gom);
    if (port == 0) return call(self, "_readGom", {g, stat});
    Ref p = int_ref(port);
    return call(self, "_readGom", {g, stat, p});
}

Bytes bytes_value(py::handle v, const char* what) { return family::bytes_of(v, what); }

Ref member(const char* cls, long long value) {
    Ref master = class_of("IoddMasterDriver");
    Ref e = attr(master, cls);
    Ref v = int_ref(value);
    return Ref::steal(PyObject_CallOneArg(e.get(), v.get()));
}

Bytes gom_arg(py::handle gom) {
    Bytes g = family::bytes_of(gom, "gom");
    if (g.size() != 3) throw Error("ValueError", "gom must be a 3-byte object address, not " + std::to_string(g.size()) + " bytes");
    return g;
}

namespace access_ops {

long long port_arg(py::handle port) {
    long long p = family::int_of(port, "port");
    if (p < 0 || p > 255) throw Error("OverflowError", "int too big to convert");
    return p;
}

}  // namespace access_ops

void add_access_ops(Bodies& b) {
    using namespace access_ops;
    b["_readGom"] = [](Args& a) -> py::object {
        Access x;
        x.gom = gom_arg(a[1]);
        x.port = port_arg(a[3]);
        x.ret_string = truth(a[4]);
        x.no_lock = truth(a[5]);
        return object_access(a[0], x, a[2]).object();
    };
    b["_writeGom"] = [](Args& a) -> py::object {
        Access x;
        x.idx = WRITE;
        x.gom = gom_arg(a[1]);
        x.data = family::bytes_of(a[2], "data");
        x.port = port_arg(a[4]);
        return object_access(a[0], x, a[3]).object();
    };
    b["_readIdx"] = [](Args& a) -> py::object {
        Access x;
        const long long idx = family::int_of(a[1], "idx");
        if (idx < 0 || idx > 255) throw Error("OverflowError", "int too big to convert");
        x.idx = static_cast<uint8_t>(idx);
        x.ret_string = truth(a[3]);
        return object_access(a[0], x, a[2]).object();
    };
    b["_readGomString"] = [](Args& a) -> py::object {
        return call(a[0], "_readGom", {a[1], a[2]}, {{"retString", Py_True}}).object();
    };
    b["_readGomInt"] = [](Args& a) -> py::object {
        Ref p = call(a[0], "_readGom", {a[1], a[2]});
        return family::int_le(family::bytes_of(p, "payload"));
    };
    b["_readGomRevision"] = [](Args& a) -> py::object {
        Ref p = call(a[0], "_readGom", {a[1], a[2]});
        return py::str(dotted(family::bytes_of(p, "payload")));
    };
}

}  // namespace tv::turck
