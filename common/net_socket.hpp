// Native IPv4 sockets: a plain C++ core, a small internal Python holder, and the errors as the
// interpreter's own OSError subclasses. In the shared library, so the framework's transports and the
// family links use one socket core.
#pragma once

#include "common/errors.hpp"
#include "common/export.hpp"
#include "common/pyutil.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tv {
namespace net TV_API {

namespace py = pybind11;

// An operating-system failure of a socket call. `timeout` marks the end of a socket time-out.
struct SocketFailure {
    int err = 0;
    bool timeout = false;
    std::string what;
};

// A datagram received into a caller's buffer: its size and its sender (`host` in network order).
struct Datagram {
    size_t size = 0;
    uint32_t host = 0;
    int port = 0;
};

// The dotted form of an IPv4 address in network order, written to `out` (16 bytes); gives its length.
size_t dotted(uint32_t host, char* out);

// One IPv4 socket. No Python types: every call may run without the GIL. Every call asks not to block; a
// time-out (none: wait for ever) is applied by polling. A datagram socket's descriptor is left blocking,
// so that `await_from` can wait in the receive itself, bounded by the receive time-out option: one system
// call where a poll and a receive would take two; a connected stream socket may be made so as well.
class NetSocket {
public:
    NetSocket(int type);  // SOCK_DGRAM or SOCK_STREAM
    explicit NetSocket(int fd, bool adopt);
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    int fileno() const { return fd_.load(); }
    bool closed() const { return fd_.load() < 0; }
    void close();
    // Gives the descriptor up without closing it.
    int detach();

    std::optional<double> timeout() const { return timeout_; }
    void set_timeout(std::optional<double> secs) { timeout_ = secs; }

    void set_option(int level, int name, int value);
    int get_option(int level, int name) const;
    void bind(const std::string& host, int port);
    void connect(const std::string& host, int port);
    // Makes the descriptor of a connected stream socket blocking, so that `await_into` waits in the receive.
    void wait_in_receive();
    std::pair<std::string, int> local_address() const;

    void send_to(const std::string& data, const std::string& host, int port);
    // One datagram of at most `max` bytes and the sender (host, port).
    // With `within`, waits at most that long instead of the socket's time-out.
    std::pair<std::string, std::pair<std::string, int>> recv_from(size_t max,
                                                                  std::optional<double> within = std::nullopt);
    // The same, waiting first: for a reply just asked for, which is not there yet.
    std::pair<std::string, std::pair<std::string, int>> await_from(size_t max, std::optional<double> within);
    // `recv_from`, `await_from` and `try_recv_from` into the caller's buffer of `max` bytes.
    Datagram recv_into(char* buf, size_t max, std::optional<double> within = std::nullopt);
    Datagram await_into(char* buf, size_t max, std::optional<double> within);
    std::optional<Datagram> try_recv_into(char* buf, size_t max);
    // Without waiting, so callable with the GIL held: false / nothing when the call would block.
    bool try_send_to(const std::string& data, const std::string& host, int port);
    std::optional<std::pair<std::string, std::pair<std::string, int>>> try_recv_from(size_t max);
    size_t send(const std::string& data);
    void send_all(const std::string& data);
    std::string recv(size_t max);

private:
    // Waits until the descriptor is ready for `events`; raises the time-out failure.
    void wait_ready(short events, std::optional<double> within = std::nullopt) const;
    int checked_fd() const;
    // One receive that waits in the call, for at most `limit` rounded down; nothing when it got no datagram.
    std::optional<Datagram> blocking_recv_into(char* buf, size_t max, std::optional<double> limit);
    // A receive buffer on the stack, or on the heap when `max` is larger.
    struct Buffer {
        explicit Buffer(size_t max) : data(max > sizeof small ? (large.resize(max), large.data()) : small) {}
        char small[2048];
        std::string large;
        char* data;
    };

    std::atomic<int> fd_{-1};
    std::optional<double> timeout_;
    bool blocking_fd_ = false;               // the descriptor was made blocking here
    std::atomic<bool> in_blocking_{false};   // a thread waits in `blocking_recv_into`
    long long rcvtimeo_us_ = -1;             // the receive time-out last set; -1: not known
    // A close while a thread is in `blocking_recv_into` leaves the release of the descriptor to that thread, so
    // that its number cannot name another socket before the thread is out.
    std::atomic<int> busy_{0};
    std::atomic<int> pending_close_{-1};
    void release_pending();

    // What a fork's child needs to open the socket again: the options set, and whether it was bound to a port
    // of its own choosing (a peer may send there whoever asked) or connected.
    struct Option {
        int level, name, value;
    };
    std::vector<Option> options_;
    bool fixed_port_ = false;
    uint32_t peer_host_ = 0;
    int peer_port_ = -1;
    friend void sockets_after_fork(bool child);
    void after_fork_child();
};

// Around os.fork(): the sockets are held still, then, in the child, none is left shared with the parent. A
// connected stream socket reads as closed by its peer (its link connects again); a datagram socket on a port the
// system chose is opened again on another; one on a fixed port stays shared, as a peer may send only there.
void sockets_before_fork();
void sockets_after_fork(bool child);

// Takes the GIL back after a blocking call. A thread other than the main one that comes back while the
// interpreter is being finalised waits here for the end of the process: taking the GIL then would end
// the thread by unwinding frames that still hold Python objects.
void restore_gil(PyThreadState* state);
// Whether the calling thread is the main one (the one that runs signal handlers); called with the GIL.
bool is_main_thread();

// Runs a plain C++ call without the GIL; the GIL is taken back before any error goes on. On the main
// thread, its waits let signals through (common/signal_wait.hpp).
template <class F>
auto without_gil_call(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::exception_ptr failure;
    note_main_thread();
    PyThreadState* state = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        try {
            SignalWatch watch(state);
            f();
        } catch (...) {
            failure = std::current_exception();
        }
        restore_gil(state);
        if (failure) rethrow_after_wait(failure);
    } else {
        std::optional<R> result;
        try {
            SignalWatch watch(state);
            result.emplace(f());
        } catch (...) {
            failure = std::current_exception();
        }
        restore_gil(state);
        if (failure) rethrow_after_wait(failure);
        return std::move(*result);
    }
}

// Raises a socket failure as the matching built-in OSError subclass (TimeoutError for a time-out).
[[noreturn]] void raise_socket_failure(const SocketFailure& f);

// Runs `f` without the GIL and turns a socket failure into the Python error.
template <class F>
auto socket_call(F&& f) -> decltype(f()) {
    try {
        return without_gil_call(std::forward<F>(f));
    } catch (const SocketFailure& failure) {
        raise_socket_failure(failure);
    }
}

// The Python holder of a native socket; `native_socket` gives its core (TypeError otherwise).
py::object wrap_socket(std::shared_ptr<NetSocket> sock);
std::shared_ptr<NetSocket> native_socket(py::handle obj);
// The holder's core, or null when `obj` is no holder.
std::shared_ptr<NetSocket> native_socket_or_null(py::handle obj);

// The text of a host given by a caller: a str (bytes are taken as they stand).
std::string host_text(py::handle host);
// (host, port) of a caller's address pair.
std::pair<std::string, int> address_pair(py::handle addr);
// The bytes of `data` (bytes, bytearray, memoryview or anything with the buffer interface).
std::string bytes_of(py::handle data);

}  // namespace net
}  // namespace tv
