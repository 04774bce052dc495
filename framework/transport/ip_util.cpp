#include "framework/transport/ip_ops.hpp"

#include "common/family/held_locks.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/plain_lock.hpp"

#include <arpa/inet.h>

#include <cctype>

namespace tv::framework {

py::object ip_logger() {
    // The host's object may answer with Python code: Refs across the look-ups.
    static PyObject* const iodd_name = interned("iodd");
    static PyObject* const logger_name = interned("_logger");
    Ref manager = Ref::from(halvix_attr("CommonDriverManager"));
    Ref iodd = Ref::steal(PyObject_GetAttr(manager.get(), iodd_name));
    if (iodd.is_none()) return py::none();
    return Ref::steal(PyObject_GetAttr(iodd.get(), logger_name)).object();
}

void log_at(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (logger.is_none()) return;
    std::vector<PyObject*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(logger.ptr());
    // Refs: the logger is Python code, and a thread ended inside it must drop nothing.
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    argv.push_back(text.get());
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref name = Ref::steal(PyUnicode_InternFromString(level));
    Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
}

void log_ip(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    Ref logger = Ref::from(ip_logger());
    log_at(logger, level, fmt, args);
}

py::object super_call(const char* cls, py::handle self, const char* name, std::initializer_list<py::handle> args) {
    // Refs across the call: it may give the GIL up.
    Ref type = Ref::from(fw_class(cls));
    Ref sup = tv::call(py::handle(reinterpret_cast<PyObject*>(&PySuper_Type)), type, self);
    Ref fn = Ref::steal(PyObject_GetAttrString(sup.get(), name));
    return call(fn, args);
}

py::object driver_name(py::handle self) {
    static PyObject* const name = interned("driverName");
    return call_method(self, name);
}

py::object urllib3_error(const char* name) { return fw().attr("urllib3").attr("exceptions").attr(name); }

// The lock is counted among this thread's link locks (common/family/held_locks.hpp), so that a fork's child
// releases it when another thread held it. It is taken through its queue (common/family/link_lock.hpp): a thread
// that waits gets its turn however often another takes the lock again.
py::object with_held_lock(py::handle lock, const char* what, const std::function<py::object()>& body) {
    if (family::holds_lock(lock.ptr())) throw Error("RuntimeError", std::string(what) + " is already held by this thread");
    // Kept across the release, which may end the thread.
    Ref result = family::link_turn_locked(lock, [&] { return Ref::from(body()); });
    return std::move(result).object();
}

py::object with_held_lock(py::handle lock, const char* what, const family::WaitBound& within,
                          const family::WaitExpired& expired, const std::function<py::object()>& body) {
    if (family::holds_lock(lock.ptr())) throw Error("RuntimeError", std::string(what) + " is already held by this thread");
    Ref result = family::link_turn_locked(lock, within, expired, [&] { return Ref::from(body()); });
    return std::move(result).object();
}

py::object with_member_lock(py::handle self, const char* member, const std::function<py::object()>& body) {
    Ref lock = Ref::steal(PyObject_GetAttrString(self.ptr(), member));
    return with_held_lock(lock, member, body);
}


std::string dotted(uint32_t addr) {
    in_addr a{htonl(addr)};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

namespace {

bool iu_parse_dotted(const std::string& s, uint32_t& out) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        unsigned octet = 0;
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            octet = octet * 10 + unsigned(s[i] - '0');
            if (++i - start > 3) return false;
        }
        if (octet > 255 || (i - start > 1 && s[start] == '0')) return false;
        value = (value << 8) | octet;
        ++parts;
        if (parts < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    if (i != s.size()) return false;
    out = value;
    return true;
}

int iu_prefix_of_mask(uint32_t mask) {
    // A netmask (ones, then zeros) or a host mask (zeros, then ones), as ipaddress accepts them.
    uint32_t inv = ~mask;
    if ((inv & (inv + 1)) == 0) return 32 - __builtin_popcount(inv);
    if ((mask & (mask + 1)) == 0) return 32 - __builtin_popcount(mask);
    return -1;
}

bool iu_parse_native(const std::string& addr, const std::string& netmask, Ipv4Net& net) {
    if (!iu_parse_dotted(addr, net.addr)) return false;
    if (netmask.empty()) {
        net.prefix = 32;
        return true;
    }
    std::string m = netmask[0] == '/' ? netmask.substr(1) : netmask;
    if (m.empty()) return false;
    bool digits = true;
    for (char ch : m) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
    if (digits) {
        if (m.size() > 2) return false;
        int p = std::stoi(m);
        if (p > 32) return false;
        net.prefix = p;
        return true;
    }
    uint32_t mask = 0;
    if (!iu_parse_dotted(m, mask)) return false;
    int p = iu_prefix_of_mask(mask);
    if (p < 0) return false;
    net.prefix = p;
    return true;
}

}  // namespace

Ipv4Net parse_network(const std::string& addr, const std::string& netmask) {
    Ipv4Net net;
    if (iu_parse_native(addr, netmask, net)) return net;
    // Anything the fast path does not read is left to the ipaddress module, for its own errors.
    std::string text = netmask.empty() ? addr : addr + (netmask[0] == '/' ? "" : "/") + netmask;
    py::object n = fw().attr("ipaddress").attr("IPv4Network")(py::str(text), py::arg("strict") = false);
    net.addr = n.attr("network_address").attr("__int__")().cast<uint32_t>();
    net.prefix = n.attr("prefixlen").cast<int>();
    return net;
}

}  // namespace tv::framework
