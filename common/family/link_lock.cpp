#include "common/family/link_lock.hpp"

#include "common/errors.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/plain_lock.hpp"
#include "common/net_socket.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace tv::family {

std::vector<PyObject*>& held_locks() {
    thread_local std::vector<PyObject*> held;
    return held;
}

bool link_lock_held(py::handle lock) { return holds_lock(lock.ptr()); }

void link_lock_acquire(py::handle lock) {
    if (link_lock_held(lock)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    lock_acquire(lock);
    note_lock_held(lock.ptr());
}

void link_lock_release(py::handle lock) {
    forget_lock(lock.ptr());
    lock_release(lock);
}

namespace {

// How long a thread in line lets the holder keep the turn across its exchanges before it asks for it.
constexpr auto LINK_TURN_SHARE = std::chrono::milliseconds(1);

// The queue of one lock. `busy`: a thread of the queue has the turn (it holds the lock or is taking it);
// `line`: the threads waiting for it, first come first served, each woken on its own. A holder that ends its
// exchange frees the turn without waking anyone, and so may take it again at once, until the first in line has
// waited its share or a thread in line asked for the turn (`asking`): the turn is then handed to the first in
// line. A thread in line that finds the turn free when its share is up takes it; else it asks, and waits until
// the turn comes to it.
struct LinkTurnWaiter {
    std::condition_variable cv;
    std::chrono::steady_clock::time_point since;  // when it joined the line
    bool go = false;
    bool asked = false;
};

struct LinkTurn {
    std::mutex m;
    bool busy = false;
    int asking = 0;
    std::deque<LinkTurnWaiter*> line;
};

// One queue per lock object for the life of the process. A lock at the address of a gone one takes its idle queue.
LinkTurn& link_turn_of(PyObject* lock) {
    thread_local PyObject* last_lock = nullptr;
    thread_local LinkTurn* last_turn = nullptr;
    if (lock == last_lock) return *last_turn;
    static std::mutex m;
    static auto* turns = new std::unordered_map<PyObject*, LinkTurn*>;
    std::lock_guard<std::mutex> g(m);
    LinkTurn*& t = (*turns)[lock];
    if (!t) t = new LinkTurn;
    last_lock = lock;
    last_turn = t;
    return *t;
}

// Frees the turn, or hands it to the first in line when that one is due. The next thread is woken without the
// GIL held here, so that it finds both the lock and the GIL free.
void link_turn_pass(LinkTurn& t) {
    LinkTurnWaiter* next = nullptr;
    {
        std::lock_guard<std::mutex> g(t.m);
        if (t.line.empty() ||
            (t.asking == 0 && std::chrono::steady_clock::now() - t.line.front()->since < LINK_TURN_SHARE)) {
            t.busy = false;
            return;
        }
        next = t.line.front();
        t.line.pop_front();
        if (next->asked) --t.asking;
        next->go = true;
    }
    net::without_gil_call([next] { next->cv.notify_one(); });
}

// Waits in line without the GIL until the turn is this thread's.
void link_turn_wait(LinkTurn& t, LinkTurnWaiter& self) {
    std::unique_lock<std::mutex> g(t.m);
    if (self.cv.wait_until(g, self.since + LINK_TURN_SHARE, [&self] { return self.go; })) return;
    if (!t.busy) {
        t.line.erase(std::find(t.line.begin(), t.line.end(), &self));
        t.busy = true;
        return;
    }
    self.asked = true;
    ++t.asking;
    self.cv.wait(g, [&self] { return self.go; });
}

}  // namespace

void link_turn_acquire(py::handle lock) {
    if (link_lock_held(lock)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    LinkTurn& t = link_turn_of(lock.ptr());
    bool wait = false;
    LinkTurnWaiter self;
    {
        std::lock_guard<std::mutex> g(t.m);
        if (t.busy) {
            self.since = std::chrono::steady_clock::now();
            t.line.push_back(&self);
            wait = true;
        } else {
            t.busy = true;
        }
    }
    if (wait) net::without_gil_call([&t, &self] { link_turn_wait(t, self); });
    try {
        lock_acquire(lock);
    } TV_PASS_THREAD_EXIT catch (...) {
        link_turn_pass(t);
        throw;
    }
    note_lock_held(lock.ptr());
}

void link_turn_release(py::handle lock) {
    LinkTurn& t = link_turn_of(lock.ptr());
    forget_lock(lock.ptr());
    try {
        lock_release(lock);
    } TV_PASS_THREAD_EXIT catch (...) {
        link_turn_pass(t);
        throw;
    }
    link_turn_pass(t);
}

LinkHeldScope::LinkHeldScope(py::handle lock) : lock_(lock.ptr()) { note_lock_held(lock_); }

LinkHeldScope::~LinkHeldScope() { forget_lock(lock_); }

}  // namespace tv::family
