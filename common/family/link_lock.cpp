#include "common/family/link_lock.hpp"

#include "common/at_fork.hpp"
#include "common/errors.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/names.hpp"
#include "common/family/plain_lock.hpp"
#include "common/net_socket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tv::family {

namespace {

// Every thread's list, so that a fork's child can release what the threads that do not run there held.
struct HeldList;
std::mutex held_lists_mutex;
std::vector<HeldList*> held_lists;

struct HeldList {
    std::vector<PyObject*> locks;
    std::vector<PyObject*> others;
    HeldList() {
        std::lock_guard<std::mutex> g(held_lists_mutex);
        held_lists.push_back(this);
    }
    ~HeldList() {
        std::lock_guard<std::mutex> g(held_lists_mutex);
        std::erase(held_lists, this);
    }
};

HeldList& held_list() {
    thread_local HeldList held;
    return held;
}

}  // namespace

std::vector<PyObject*>& held_locks() { return held_list().locks; }
std::vector<PyObject*>& held_other_locks() { return held_list().others; }

std::vector<PyObject*>& stopping_streams() {
    static auto* masters = new std::vector<PyObject*>;
    return *masters;
}

StreamSampleOf& stream_sample_of() {
    thread_local StreamSampleOf sample;
    return sample;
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

// How long a holder keeps the turn across its exchanges while others wait: the interpreter's own default
// switch interval, so that a hand-over, which costs a wake-up and the GIL, comes no more often than the GIL's.
constexpr auto LINK_TURN_SHARE = std::chrono::milliseconds(5);

// The queue of one lock. `busy`: a thread of the queue has the turn (it holds the lock or is taking it);
// `line`: the threads waiting for it, first come first served, each woken on its own. The turns go round
// with a share each: `since` is when the turn was last handed over, or when the line last began while the
// holder was on its turn. A holder that ends its exchange within its share frees the turn without waking
// anyone, and so may take it again at once; past its share it hands the turn to the first in line. The first
// in line takes a turn left free once the share is up.
// A free turn is taken, and a turn with no one in line freed, without the mutex: both happen with the GIL held, as
// every entry into the line does (only leaving it happens without), so no thread joins the line in between; a
// thread in line takes a free turn by the same exchange of `busy`, so that only one of them gets it.
struct LinkTurnWaiter {
    std::condition_variable cv;
    bool go = false;
};

struct LinkTurn {
    std::mutex m;
    std::atomic<bool> busy{false};
    std::chrono::steady_clock::time_point since;
    std::deque<LinkTurnWaiter*> line;
    // The length of `line`, set under the mutex after each change; read without it only with the GIL held.
    std::atomic<size_t> in_line{0};
    // The thread that last freed the turn while others waited (its number); 0 once it has ended.
    unsigned long long left_by = 0;
};

// A thread that frees a turn with others in line may take it again at once; a thread that ends instead gives the
// last turn it freed to the first in line.
struct LinkTurnLeaver {
    unsigned long long id = next_id.fetch_add(1, std::memory_order_relaxed);
    LinkTurn* left = nullptr;
    static inline std::atomic<unsigned long long> next_id{1};
    ~LinkTurnLeaver() {
        if (!left) return;
        std::lock_guard<std::mutex> g(left->m);
        if (left->left_by != id) return;
        left->left_by = 0;
        if (!left->busy.load() && !left->line.empty()) left->line.front()->cv.notify_one();
    }
};

thread_local LinkTurnLeaver link_turn_self;

// One queue per lock object for the life of the process. A lock at the address of a gone one takes its idle queue.
std::mutex link_turns_mutex;
std::unordered_map<PyObject*, LinkTurn*>& link_turns() {
    static auto* turns = new std::unordered_map<PyObject*, LinkTurn*>;
    return *turns;
}

LinkTurn& link_turn_of(PyObject* lock) {
    thread_local PyObject* last_lock = nullptr;
    thread_local LinkTurn* last_turn = nullptr;
    if (lock == last_lock) return *last_turn;
    std::lock_guard<std::mutex> g(link_turns_mutex);
    LinkTurn*& t = link_turns()[lock];
    if (!t) t = new LinkTurn;
    last_lock = lock;
    last_turn = t;
    return *t;
}

// The fast paths of a turn rely on the GIL; the build that checks the GIL checks it here too.
void turn_needs_gil() {
#ifdef PYBIND11_ASSERT_GIL_HELD_INCREF_DECREF
    if (!PyGILState_Check()) {
        std::fputs("tarnvik: a link's turn taken or freed without the GIL\n", stderr);
        std::abort();
    }
#endif
}

// Notes the line's new length (called holding `t.m`).
void line_changed(LinkTurn& t) { t.in_line.store(t.line.size(), std::memory_order_release); }

// Wakes the thread that has become first in line, if any, to watch the turn (called holding `t.m`).
void wake_first(LinkTurn& t) {
    if (!t.line.empty()) t.line.front()->cv.notify_one();
}

// Frees the turn, or hands it to the first in line once the share is up. The next thread is woken without the
// GIL held here, so that it finds both the lock and the GIL free, but still under the queue's mutex: a thread
// that finds its turn given (woken by its own time-out) may otherwise end its wait, and its waiter with it,
// before it is woken.
void link_turn_pass(LinkTurn& t) {
    turn_needs_gil();
    if (t.in_line.load(std::memory_order_acquire) == 0) {
        t.busy.store(false);
        return;
    }
    std::unique_lock<std::mutex> g(t.m);
    if (t.line.empty()) {
        t.busy.store(false);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - t.since < LINK_TURN_SHARE) {
        t.busy.store(false);
        t.left_by = link_turn_self.id;
        link_turn_self.left = &t;
        return;
    }
    LinkTurnWaiter* next = t.line.front();
    t.line.pop_front();
    line_changed(t);
    next->go = true;
    t.since = now;
    wake_first(t);
    net::without_gil_call([&] {
        next->cv.notify_one();
        g.unlock();
    });
}

// Waits in line without the GIL until the turn is this thread's, or until `until` when given (false then). Only
// the first in line watches the turn: it waits until the holder's share is up, then takes a turn left free, or
// waits for a busy one to be handed over when the holder ends its exchange. The others sleep until they are first
// (whoever takes the first out of the line wakes the next).
bool link_turn_wait(LinkTurn& t, LinkTurnWaiter& self, std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock<std::mutex> g(t.m);
    while (!self.go) {
        const bool first = t.line.front() == &self;
        const auto due = t.since + LINK_TURN_SHARE;
        const auto now = std::chrono::steady_clock::now();
        // Taken here only if no thread took it by the way without the mutex meanwhile.
        if (first && !t.busy.load() && (t.left_by == 0 || now >= due) && !t.busy.exchange(true)) {
            t.line.pop_front();
            line_changed(t);
            t.since = now;
            wake_first(t);
            return true;
        }
        if (until && now >= *until) return false;
        if (!first || (t.busy.load() && now >= due)) {
            if (until) {
                self.cv.wait_until(g, *until);
            } else {
                self.cv.wait(g);
            }
        } else {
            self.cv.wait_until(g, until ? std::min(due, *until) : due);
        }
    }
    return true;
}

// Takes a thread that gives up waiting out of the line. A turn handed to it meanwhile goes to the next in line; a
// free turn that it was first in line for is left to the new first.
void link_turn_leave(LinkTurn& t, LinkTurnWaiter& self) {
    std::lock_guard<std::mutex> g(t.m);
    if (self.go) {
        if (t.line.empty()) {
            t.busy.store(false);
        } else {
            LinkTurnWaiter* wake = t.line.front();
            t.line.pop_front();
            line_changed(t);
            wake->go = true;
            t.since = std::chrono::steady_clock::now();
            wake_first(t);
            wake->cv.notify_one();
        }
    } else {
        const auto at = std::find(t.line.begin(), t.line.end(), &self);
        const bool first = at == t.line.begin();
        t.line.erase(at);
        line_changed(t);
        if (first) wake_first(t);
    }
}

// How long the main thread waits in line before it runs the signal handlers, so that Ctrl-C ends its wait, and a
// timer's tick before it asks whether the timers are ending.
constexpr auto LINK_TURN_SIGNAL_CHECK = std::chrono::milliseconds(50);

}  // namespace

namespace {

[[noreturn]] void raise_turn_timeout(const WaitExpired& expired) {
    if (expired) expired();
    throw Error("DriverException", "Timed out waiting for the master: another call holds its link");
}

}  // namespace

std::optional<Deadline> link_turn_acquire(py::handle lock, const WaitBound& within, const WaitExpired& expired) {
    using clock = std::chrono::steady_clock;
    if (link_lock_held(lock)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    LinkTurn& t = link_turn_of(lock.ptr());
    turn_needs_gil();
    // Once the interpreter is finalising, only this thread runs Python code: a turn another thread has is never
    // given back, and those in line would take a free one only to stop with it.
    // A timer's tick does the same once the timers are ending: the interpreter joins the timer, and the holder
    // may be a daemon thread that waits for what the tick holds.
    const bool ending = interpreter_finalizing() || tick_gives_up();
    // Made only for a wait in line: a free turn, the usual case, needs no condition variable.
    std::optional<LinkTurnWaiter> waiter;
    if (t.busy.exchange(true)) {
        std::lock_guard<std::mutex> g(t.m);
        // A turn freed meanwhile is taken as a free one.
        if (t.busy.exchange(true)) {
            if (ending) raise_held_at_exit();
            if (sample_waits_for_its_stop(lock.ptr())) raise_sample_left_to_stop();
            if (t.line.empty()) t.since = clock::now();
            t.line.push_back(&waiter.emplace());
            line_changed(t);
        }
    }
    // The end of the call, asked for once it must wait: its own time from now, and the end of a call it is part of.
    bool bounded = false;
    std::optional<clock::time_point> until;
    auto bound = [&] {
        if (bounded) return;
        bounded = true;
        if (within) {
            const double asked = within();
            if (!std::isnan(asked))
                until = clock::now() + std::chrono::duration_cast<clock::duration>(
                                           std::chrono::duration<double>(std::clamp(asked, 0.0, 1e6)));
        }
        if (const std::optional<Deadline> outer = call_end()) until = until ? std::min(*until, outer->end()) : outer->end();
    };
    if (waiter) {
        LinkTurnWaiter& self = *waiter;
        try {
            bound();
        } TV_PASS_THREAD_EXIT catch (...) {
            link_turn_leave(t, self);
            throw;
        }
        // Signal handlers run in the main thread only: another thread just waits for its turn.
        const bool main = net::is_main_thread();
        // A timer's tick looks as often whether the timers are ending.
        const bool tick = on_timer_thread();
        for (;;) {
            std::optional<clock::time_point> slice = until;
            if (main || tick) {
                const auto check = clock::now() + LINK_TURN_SIGNAL_CHECK;
                slice = until ? std::min(*until, check) : check;
            }
            const bool mine = net::without_gil_call([&t, &self, slice] { return link_turn_wait(t, self, slice); });
            if (mine) break;
            if (main && PyErr_CheckSignals() < 0) {
                link_turn_leave(t, self);
                throw py::error_already_set();
            }
            if (tick && tick_gives_up()) {
                link_turn_leave(t, self);
                raise_held_at_exit();
            }
            if (tick && sample_waits_for_its_stop(lock.ptr())) {
                link_turn_leave(t, self);
                raise_sample_left_to_stop();
            }
            if (until && clock::now() >= *until) {
                link_turn_leave(t, self);
                raise_turn_timeout(expired);
            }
        }
    }
    try {
        if (!within && !call_end()) {
            lock_acquire(lock);
        } else if (!lock_acquire(lock, 0.0)) {
            bound();
            if (!until) {
                lock_acquire(lock);
            } else if (!lock_acquire(lock, std::max(0.0, std::chrono::duration<double>(*until - clock::now()).count()))) {
                raise_turn_timeout(expired);
            }
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        link_turn_pass(t);
        throw;
    }
    note_lock_held(lock.ptr());
    if (!bounded || !until) return std::nullopt;
    // Taken as the call's time ran out: nothing is sent for it.
    if (clock::now() >= *until) {
        link_turn_release(lock);
        raise_turn_timeout(expired);
    }
    return Deadline::at(*until);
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

// The mutexes are held by the forking thread across the fork, so that no queue is copied half changed. Whoever
// else holds one holds it only briefly, never while waiting for the GIL, which the forking thread has.
void link_turns_before_fork() {
    link_turns_mutex.lock();
    for (auto& [lock, t] : link_turns()) t->m.lock();
    held_lists_mutex.lock();
}

void link_turns_after_fork(bool child) {
    held_lists_mutex.unlock();
    for (auto& [lock, t] : link_turns()) {
        if (child) {
            // The threads in line, and the holder unless it is this one, do not exist here.
            t->line.clear();
            line_changed(*t);
            t->busy.store(holds_lock(lock));
            t->left_by = 0;
            t->since = std::chrono::steady_clock::now();
        }
        t->m.unlock();
    }
    link_turns_mutex.unlock();
}

void held_locks_after_fork_child() {
    std::vector<PyObject*> orphans;
    HeldList& mine = held_list();
    auto own = [&](PyObject* lock) {
        return std::find(mine.locks.begin(), mine.locks.end(), lock) != mine.locks.end() ||
               std::find(mine.others.begin(), mine.others.end(), lock) != mine.others.end();
    };
    {
        std::lock_guard<std::mutex> g(held_lists_mutex);
        for (HeldList* list : held_lists) {
            if (list == &mine) continue;
            for (auto* held : {&list->locks, &list->others})
                for (PyObject* lock : *held)
                    if (std::find(orphans.begin(), orphans.end(), lock) == orphans.end() && !own(lock))
                        orphans.push_back(lock);
        }
        // The lists of the threads that are gone stay where they were, unused.
        std::erase_if(held_lists, [&](HeldList* list) { return list != &mine; });
    }
    // Taken or waited for by a thread of the parent: no one here would release them. The lists hold no
    // references, but such a lock is alive, since its holder's call keeps its master. A wait that had taken the
    // lock but not the GIL back left it taken but not marked so, which only making it anew undoes.
    // `_at_fork_reinit` is what `threading` makes its own locks anew with; where a lock type lacks it, a release
    // is what is left (a plain lock lets any thread release it).
    static PyObject* const reinit = attr_name("_at_fork_reinit");
    for (PyObject* lock : orphans) {
        try {
            bool done = false;
            if (own_lock_methods(lock)) {
                if (PyObject* r = PyObject_CallMethodNoArgs(lock, reinit)) {
                    Py_DECREF(r);
                    done = true;
                } else {
                    done = !PyErr_ExceptionMatches(PyExc_AttributeError);  // failed otherwise: left as it is
                    PyErr_Clear();
                }
            }
            if (!done) lock_release(lock);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    }
}

LinkHeldScope::LinkHeldScope(py::handle lock) : lock_(lock.ptr()) { note_lock_held(lock_); }

LinkHeldScope::~LinkHeldScope() { forget_lock(lock_); }

}  // namespace tv::family
