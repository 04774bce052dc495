#include "common/net_socket.hpp"

#include "common/pyutil.hpp"

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <pybind11/stl.h>

namespace tv::net {

namespace {

[[noreturn]] void ns_fail(int err) { throw SocketFailure{err, false, std::strerror(err)}; }
[[noreturn]] void ns_fail_timeout() { throw SocketFailure{0, true, "timed out"}; }

double ns_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// `numeric`, when given, tells whether the host was a dotted address (no look-up).
sockaddr_in ns_resolve_now(const std::string& host, int port, bool* numeric = nullptr) {
    if (port < 0 || port > 65535) throw SocketFailure{EINVAL, false, "port must be 0-65535."};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return sa;
    }
    if (host.find('\0') != std::string::npos) throw SocketFailure{EINVAL, false, "embedded null character"};
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) {
        if (numeric) *numeric = true;
        return sa;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    // Look-up failures carry a negative code, whatever the sign of the resolver's own codes.
    if (rc != 0 || !res) throw SocketFailure{rc < 0 ? rc : (rc > 0 ? -rc : -1), false, gai_strerror(rc)};
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return sa;
}

// The addresses of numeric hosts, kept per thread by host for the next sends to them: a link sends to its
// masters again and again, in turn or not, and the parse costs as much as the send's own bookkeeping. A host
// name is looked up every time, as its address may change.
sockaddr_in ns_resolve(const std::string& host, int port) {
    struct Known {
        std::string host;
        sockaddr_in sa{};
    };
    constexpr size_t kHosts = 64;
    thread_local Known known[kHosts];
    Known& k = known[std::hash<std::string>{}(host) % kHosts];
    if (!k.host.empty() && host == k.host && port >= 0 && port <= 65535) {
        sockaddr_in sa = k.sa;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        return sa;
    }
    bool numeric = false;
    sockaddr_in sa = ns_resolve_now(host, port, &numeric);
    if (numeric) {
        k.host = host;
        k.sa = sa;
    }
    return sa;
}

// (dotted host, port) of an address in network order.
std::pair<std::string, int> ns_address_of(uint32_t host, int port) {
    char text[16];
    const size_t n = dotted(host, text);
    return {std::string(text, n), port};
}

Datagram ns_datagram(size_t size, const sockaddr_in& sa) { return {size, sa.sin_addr.s_addr, ntohs(sa.sin_port)}; }

using Received = std::pair<std::string, std::pair<std::string, int>>;

Received ns_received(const char* buf, const Datagram& d) {
    return {std::string(buf, d.size), ns_address_of(d.host, d.port)};
}

// Every socket of the process, for a fork's child.
std::mutex ns_all_mutex;
std::unordered_set<NetSocket*>& ns_all() {
    static auto* all = new std::unordered_set<NetSocket*>;
    return *all;
}

void ns_register(NetSocket* s) {
    std::lock_guard<std::mutex> g(ns_all_mutex);
    ns_all().insert(s);
}

}  // namespace

// As inet_ntop writes it; by hand, since inet_ntop formats through sprintf and costs more than the receive
// it follows.
size_t dotted(uint32_t host, char* out) {
    const uint32_t a = ntohl(host);
    char* p = out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned b = (a >> shift) & 0xFF;
        if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
        if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
        *p++ = static_cast<char>('0' + b % 10);
        if (shift) *p++ = '.';
    }
    return static_cast<size_t>(p - out);
}

NetSocket::NetSocket(int type) {
    // A stream socket stays non-blocking for its connect; every other call asks not to block on its own.
    const int mode = type == SOCK_DGRAM ? 0 : SOCK_NONBLOCK;
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | mode, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    if (fd < 0) ns_fail(errno);
    fd_ = fd;
    blocking_fd_ = type == SOCK_DGRAM;
    ns_register(this);
}

// Its port is not known to be the system's choice: a fork's child leaves it shared.
NetSocket::NetSocket(int fd, bool adopt) : fixed_port_(true) {
    if (adopt) fd_ = fd;
    ns_register(this);
}

NetSocket::~NetSocket() {
    {
        std::lock_guard<std::mutex> g(ns_all_mutex);
        ns_all().erase(this);
    }
    close();
}

void NetSocket::close() {
    int fd = fd_.exchange(-1);
    if (fd < 0) return;
    // Wakes a thread that waits on the descriptor before it is released.
    ::shutdown(fd, SHUT_RDWR);
    pending_close_.store(fd);
    if (busy_.load() == 0) release_pending();
}

void NetSocket::release_pending() {
    const int fd = pending_close_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

int NetSocket::detach() { return fd_.exchange(-1); }

int NetSocket::checked_fd() const {
    int fd = fd_.load();
    if (fd < 0) ns_fail(EBADF);
    return fd;
}

void NetSocket::wait_ready(short events, std::optional<double> within) const {
    std::optional<double> limit = within ? within : timeout_;
    // A time-out of 0 is a non-blocking socket: nothing waiting is the would-block error.
    if (limit && *limit == 0) ns_fail(EAGAIN);
    const double deadline = limit ? ns_monotonic() + *limit : 0.0;
    for (;;) {
        int fd = checked_fd();
        int wait_ms = -1;
        if (limit) {
            double left = deadline - ns_monotonic();
            if (left <= 0) ns_fail_timeout();
            wait_ms = static_cast<int>(std::ceil(left * 1000.0));
        }
        pollfd p{fd, events, 0};
        const int slice = signal_slice_ms(wait_ms);
        int rc = ::poll(&p, 1, slice);
        if (rc < 0) {
            if (errno != EINTR) ns_fail(errno);
            check_signals();
            continue;
        }
        if (rc == 0) {
            if (slice == wait_ms) ns_fail_timeout();
            check_signals();
            continue;
        }
        return;
    }
}

void NetSocket::set_option(int level, int name, int value) {
    if (::setsockopt(checked_fd(), level, name, &value, sizeof value) < 0) ns_fail(errno);
    // Under the mutex that a fork holds: the child reads the list.
    std::lock_guard<std::mutex> g(ns_all_mutex);
    for (Option& o : options_)
        if (o.level == level && o.name == name) {
            o.value = value;
            return;
        }
    options_.push_back({level, name, value});
}

int NetSocket::get_option(int level, int name) const {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(checked_fd(), level, name, &value, &len) < 0) ns_fail(errno);
    return value;
}

void NetSocket::bind(const std::string& host, int port) {
    sockaddr_in sa = ns_resolve(host, port);
    if (::bind(checked_fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) ns_fail(errno);
    fixed_port_ = port != 0;
}

void NetSocket::connect(const std::string& host, int port) {
    sockaddr_in sa = ns_resolve(host, port);
    peer_host_ = sa.sin_addr.s_addr;
    peer_port_ = port;
    if (::connect(checked_fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
    if (errno != EINPROGRESS && errno != EINTR) ns_fail(errno);
    wait_ready(POLLOUT);
    int err = get_option(SOL_SOCKET, SO_ERROR);
    if (err) ns_fail(err);
}

void NetSocket::wait_in_receive() {
    const int fd = checked_fd();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) ns_fail(errno);
    blocking_fd_ = true;
}

std::pair<std::string, int> NetSocket::local_address() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(checked_fd(), reinterpret_cast<sockaddr*>(&sa), &len) < 0) ns_fail(errno);
    return ns_address_of(sa.sin_addr.s_addr, ntohs(sa.sin_port));
}

void NetSocket::send_to(const std::string& data, const std::string& host, int port) {
    sockaddr_in sa = ns_resolve(host, port);
    for (;;) {
        ssize_t n = ::sendto(checked_fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ns_fail(errno);
        wait_ready(POLLOUT);
    }
}

std::pair<std::string, std::pair<std::string, int>> NetSocket::recv_from(size_t max, std::optional<double> within) {
    Buffer b(max);
    return ns_received(b.data, recv_into(b.data, max, within));
}

Datagram NetSocket::recv_into(char* buf, size_t max, std::optional<double> within) {
    for (;;) {
        if (auto got = try_recv_into(buf, max)) return *got;
        wait_ready(POLLIN, within);
    }
}

bool NetSocket::try_send_to(const std::string& data, const std::string& host, int port) {
    sockaddr_in sa = ns_resolve(host, port);
    for (;;) {
        ssize_t n = ::sendto(checked_fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        ns_fail(errno);
    }
}

std::optional<std::pair<std::string, std::pair<std::string, int>>> NetSocket::try_recv_from(size_t max) {
    // Mostly nothing is waiting: the buffer is on the stack unless it must be large.
    Buffer b(max);
    auto got = try_recv_into(b.data, max);
    if (!got) return std::nullopt;
    return ns_received(b.data, *got);
}

std::optional<Datagram> NetSocket::try_recv_into(char* buf, size_t max) {
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ssize_t n = ::recvfrom(checked_fd(), buf, max, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n >= 0) return ns_datagram(static_cast<size_t>(n), sa);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        ns_fail(errno);
    }
}

std::optional<Datagram> NetSocket::blocking_recv_into(char* buf, size_t max, std::optional<double> limit) {
    // The kernel ends this wait late by up to an eighth of it and two clock ticks (its timers are coarse), where
    // a poll is late by microseconds: the bound leaves that room and the rest is polled. It is kept in steps of
    // 1/64 s, rounded down, so that it seldom changes: each change is a call of its own.
    constexpr long long STEP_US = 15625;
    long long bound_us = 0;  // 0: for ever
    if (limit) {
        const double steps = std::floor((*limit - 0.02) * (8.0 / 9.0) * 64.0);
        if (!(steps >= 1)) return std::nullopt;
        bound_us = static_cast<long long>(std::min(steps, 64.0 * 86400.0)) * STEP_US;
    }
    // The main thread looks for signals between slices of the wait.
    if (signal_watched()) {
        constexpr long long SLICE_US = static_cast<long long>(SIGNAL_SLICE * 1e6) / STEP_US * STEP_US;
        if (bound_us == 0 || bound_us > SLICE_US) bound_us = SLICE_US;
    }
    // The option belongs to the descriptor: one thread at a time waits this way, the others poll.
    bool idle = false;
    if (!in_blocking_.compare_exchange_strong(idle, true)) return std::nullopt;
    busy_.fetch_add(1);
    struct Leave {
        NetSocket& s;
        ~Leave() {
            if (s.busy_.fetch_sub(1) == 1) s.release_pending();
            s.in_blocking_.store(false);
        }
    } leave{*this};
    const int fd = checked_fd();
    if (rcvtimeo_us_ != bound_us) {
        timeval tv{static_cast<time_t>(bound_us / 1000000), static_cast<suseconds_t>(bound_us % 1000000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return std::nullopt;
        rcvtimeo_us_ = bound_us;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd, buf, max, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0) {
        // A close wakes the receive with nothing; the descriptor is gone then.
        checked_fd();
        return ns_datagram(static_cast<size_t>(n), sa);
    }
    // Its bound ran out, a signal came, or the descriptor was made non-blocking: the caller polls for the rest.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    ns_fail(errno);
}

std::pair<std::string, std::pair<std::string, int>> NetSocket::await_from(size_t max, std::optional<double> within) {
    Buffer b(max);
    return ns_received(b.data, await_into(b.data, max, within));
}

Datagram NetSocket::await_into(char* buf, size_t max, std::optional<double> within) {
    std::optional<double> limit = within ? within : timeout_;
    if (limit && *limit == 0) return recv_into(buf, max, within);
    if (blocking_fd_) {
        const bool watched = signal_watched();
        const double start = limit || watched ? ns_monotonic() : 0.0;
        if (auto got = blocking_recv_into(buf, max, limit)) return *got;
        // A slice of the main thread's wait ended: the poll below would wait another before looking.
        if (watched && ns_monotonic() - start > 0.01) check_signals();
        if (limit) limit = std::max(0.0, *limit - (ns_monotonic() - start));
        within = limit;
        if (limit && *limit == 0) ns_fail_timeout();
    }
    wait_ready(POLLIN, within);
    return recv_into(buf, max, within);
}

size_t NetSocket::send(const std::string& data) {
    for (;;) {
        ssize_t n = ::send(checked_fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ns_fail(errno);
        wait_ready(POLLOUT);
    }
}

void NetSocket::send_all(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) done += send(data.substr(done));
}

std::string NetSocket::recv(size_t max) {
    std::string buf(max, '\0');
    for (;;) {
        ssize_t n = ::recv(checked_fd(), buf.data(), max, MSG_DONTWAIT);
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) ns_fail(errno);
        wait_ready(POLLIN);
    }
}

// In the child, inside fork() (system calls only): the threads that used the socket do not run here, and what
// the parent sends or receives on a shared socket would be taken by either process at random.
void NetSocket::after_fork_child() {
    busy_.store(0);
    in_blocking_.store(false);
    const int pending = pending_close_.exchange(-1);
    if (pending >= 0) ::close(pending);
    const int fd = fd_.load();
    if (fd < 0) return;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) return;
    sockaddr_in own{};
    len = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) < 0 || own.sin_family != AF_INET) return;
    int fresh = -1;
    if (type == SOCK_STREAM) {
        sockaddr_in peer{};
        len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return;  // a listener, or not connected
        // A stream whose other end is gone: reads find its end, writes fail with EPIPE.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) return;
        ::close(pair[1]);
        fresh = pair[0];
    } else if (type == SOCK_DGRAM) {
        if (fixed_port_) return;
        fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fresh < 0) return;
        bool ok = true;
        for (const Option& o : options_)
            ok = ok && ::setsockopt(fresh, o.level, o.name, &o.value, sizeof o.value) == 0;
        own.sin_port = 0;
        ok = ok && ::bind(fresh, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
        if (ok && peer_port_ >= 0) {
            sockaddr_in peer{};
            peer.sin_family = AF_INET;
            peer.sin_addr.s_addr = peer_host_;
            peer.sin_port = htons(static_cast<uint16_t>(peer_port_));
            ok = ::connect(fresh, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
        }
        if (!ok) {
            ::close(fresh);
            return;
        }
    } else {
        return;
    }
    if (!blocking_fd_) ::fcntl(fresh, F_SETFL, ::fcntl(fresh, F_GETFL) | O_NONBLOCK);
    // The number stays the socket's: the parent's socket is let go in this process only.
    ::dup3(fresh, fd, O_CLOEXEC);
    ::close(fresh);
    rcvtimeo_us_ = -1;
}

void sockets_before_fork() { ns_all_mutex.lock(); }

void sockets_after_fork(bool child) {
    if (child)
        for (NetSocket* s : ns_all()) s->after_fork_child();
    ns_all_mutex.unlock();
}

bool is_main_thread() {
    note_main_thread();
    return on_main_thread();
}

void restore_gil(PyThreadState* state) {
    if (interpreter_finalizing() && !on_main_thread())
        for (;;) ::pause();
    PyEval_RestoreThread(state);
}

void raise_socket_failure(const SocketFailure& f) {
    if (f.timeout) {
        PyErr_SetString(PyExc_TimeoutError, "timed out");
        throw py::error_already_set();
    }
    if (f.err < 0) {  // a name look-up failure
        py::object gaierror = py::module_::import("socket").attr("gaierror");
        PyErr_SetObject(gaierror.ptr(), py::make_tuple(f.err, f.what).ptr());
        throw py::error_already_set();
    }
    // OSError(errno, text) becomes the subclass of that errno (ConnectionResetError, BrokenPipeError, ...).
    py::object exc = steal_or_throw(PyObject_CallFunction(PyExc_OSError, "is", f.err, f.what.c_str()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

std::string host_text(py::handle host) {
    if (!PyUnicode_Check(host.ptr())) {
        PyErr_Format(PyExc_TypeError, "str, bytes or bytearray expected, not %.200s", Py_TYPE(host.ptr())->tp_name);
        throw py::error_already_set();
    }
    return str_of(host);
}

std::pair<std::string, int> address_pair(py::handle addr) {
    if (!PyTuple_Check(addr.ptr()) || PyTuple_GET_SIZE(addr.ptr()) != 2) {
        PyErr_Format(PyExc_TypeError, "AF_INET address must be tuple, not %.200s", Py_TYPE(addr.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::handle port = PyTuple_GET_ITEM(addr.ptr(), 1);
    if (!PyLong_Check(port.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                     Py_TYPE(port.ptr())->tp_name);
        throw py::error_already_set();
    }
    long p = PyLong_AsLong(port.ptr());
    if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (p < 0 || p > 65535) {
        PyErr_SetString(PyExc_OverflowError, "connect(): port must be 0-65535.");
        throw py::error_already_set();
    }
    return {host_text(PyTuple_GET_ITEM(addr.ptr(), 0)), static_cast<int>(p)};
}

std::string bytes_of(py::handle data) {
    if (PyUnicode_Check(data.ptr())) {
        PyErr_SetString(PyExc_TypeError, "a bytes-like object is required, not 'str'");
        throw py::error_already_set();
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) < 0) throw py::error_already_set();
    std::string out(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    PyBuffer_Release(&view);
    return out;
}

namespace {

// The holder class: the operations of a socket that the families and tests use, under their usual names.
struct NsSocketHolder {
    std::shared_ptr<NetSocket> core;
};

py::object ns_holder_class() {
    static PyObject* cls = nullptr;
    if (cls) return py::reinterpret_borrow<py::object>(cls);
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelBase"));
    py::class_<NsSocketHolder> c(scope, "socket", py::module_local());
    auto core = [](NsSocketHolder& h) -> NetSocket& {
        if (!h.core) throw Error("OSError", "Bad file descriptor");
        return *h.core;
    };
    c.def("fileno", [core](NsSocketHolder& h) { return core(h).fileno(); });
    c.def("close", [](NsSocketHolder& h) {
        if (h.core) h.core->close();
    });
    c.def("gettimeout", [core](NsSocketHolder& h) -> py::object {
        auto t = core(h).timeout();
        return t ? py::object(py::float_(*t)) : py::object(py::none());
    });
    c.def("settimeout", [core](NsSocketHolder& h, py::object secs) {
        if (secs.is_none()) return core(h).set_timeout(std::nullopt);
        double v = py::float_(secs).cast<double>();
        if (v < 0 || std::isnan(v)) throw Error("ValueError", "Timeout value out of range");
        core(h).set_timeout(v);
    });
    c.def("setsockopt", [core](NsSocketHolder& h, int level, int name, int value) {
        socket_call([&] { core(h).set_option(level, name, value); });
    });
    c.def("getsockopt", [core](NsSocketHolder& h, int level, int name) {
        return socket_call([&] { return core(h).get_option(level, name); });
    });
    c.def("getsockname", [core](NsSocketHolder& h) {
        auto [host, port] = socket_call([&] { return core(h).local_address(); });
        return py::make_tuple(host, port);
    });
    c.def("sendto", [core](NsSocketHolder& h, py::handle data, py::handle addr) {
        std::string bytes = bytes_of(data);
        auto [host, port] = address_pair(addr);
        socket_call([&] { core(h).send_to(bytes, host, port); });
        return bytes.size();
    });
    c.def("recvfrom", [core](NsSocketHolder& h, long size) {
        if (size < 0) throw Error("ValueError", "negative buffersize in recvfrom");
        auto [data, from] = socket_call([&] { return core(h).recv_from(static_cast<size_t>(size)); });
        return py::make_tuple(py::bytes(data), py::make_tuple(from.first, from.second));
    });
    c.def("send", [core](NsSocketHolder& h, py::handle data) {
        std::string bytes = bytes_of(data);
        return socket_call([&] { return core(h).send(bytes); });
    });
    c.def("sendall", [core](NsSocketHolder& h, py::handle data) {
        std::string bytes = bytes_of(data);
        socket_call([&] { core(h).send_all(bytes); });
    });
    c.def("recv", [core](NsSocketHolder& h, long size) {
        if (size < 0) throw Error("ValueError", "negative buffersize in recv");
        return py::bytes(socket_call([&] { return core(h).recv(static_cast<size_t>(size)); }));
    });
    c.def("__repr__", [](NsSocketHolder& h) {
        return "<native socket fd=" + std::to_string(h.core ? h.core->fileno() : -1) + ">";
    });
    cls = leak(c);
    // Made only around a socket core of the package's own.
    refuse_bare_new(cls);
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace

py::object wrap_socket(std::shared_ptr<NetSocket> sock) {
    ns_holder_class();
    return py::cast(NsSocketHolder{std::move(sock)});
}

std::shared_ptr<NetSocket> native_socket_or_null(py::handle obj) {
    PyObject* cls = ns_holder_class().ptr();
    if (obj.is_none()) return nullptr;
    // Asked before every exchange: an instance of the exact class is read without the general cast.
    if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls)) {
        auto v_h = reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder();
        if (v_h.holder_constructed()) return static_cast<NsSocketHolder*>(v_h.value_ptr())->core;
    }
    // Only an instance of the class (or of a subclass) is a native socket: an object that hands its other
    // attributes on to one (a caller's wrapper) keeps its own methods.
    if (!PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(cls))) return nullptr;
    try {
        return obj.cast<NsSocketHolder&>().core;
    } catch (py::cast_error&) {
        return nullptr;
    }
}

std::shared_ptr<NetSocket> native_socket(py::handle obj) {
    auto core = native_socket_or_null(obj);
    if (!core) {
        PyErr_Format(PyExc_TypeError, "a socket is required, not %.200s", Py_TYPE(obj.ptr())->tp_name);
        throw py::error_already_set();
    }
    return core;
}

}  // namespace tv::net
