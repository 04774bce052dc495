// The link locks this thread holds. The links' locks are not re-entrant: a thread that would take one it
// holds already gets an error instead of waiting for itself.
#pragma once

#include <Python.h>

#include "common/export.hpp"

#include <vector>

namespace tv::family {

// One list per thread for the core and all four modules alike, so it lives in the core library.
TV_API std::vector<PyObject*>& held_locks();

inline bool holds_lock(PyObject* lock) {
    for (PyObject* held : held_locks())
        if (held == lock) return true;
    return false;
}

inline void note_lock_held(PyObject* lock) { held_locks().push_back(lock); }

// Other locks this thread holds (a stream sample's, a driver's member lock): not checked for re-entry, only
// released in a fork's child, where this thread does not run.
TV_API std::vector<PyObject*>& held_other_locks();
inline void note_other_held(PyObject* lock) { held_other_locks().push_back(lock); }

// Drops the latest entry of `obj` from `list`, if any.
inline void erase_latest(std::vector<PyObject*>& list, PyObject* obj) {
    for (auto it = list.end(); it != list.begin();) {
        if (*--it == obj) {
            list.erase(it);
            return;
        }
    }
}

inline void forget_other_held(PyObject* lock) { erase_latest(held_other_locks(), lock); }

// The masters whose stream a stop is ending now, on a thread that holds the master's lock: the stream's last
// sample reads the line for that stop. Touched under the GIL.
TV_API std::vector<PyObject*>& stopping_streams();
inline bool stream_stopping(PyObject* master) {
    for (PyObject* m : stopping_streams())
        if (m == master) return true;
    return false;
}

// The master whose stream this thread samples now (a stream timer's tick), and that master's `_threadLock`.
struct StreamSampleOf {
    PyObject* master = nullptr;
    PyObject* lock = nullptr;
};
TV_API StreamSampleOf& stream_sample_of();

// For the span of one sample.
class StreamSampleScope {
public:
    StreamSampleScope(PyObject* master, PyObject* lock) : was_(stream_sample_of()) { stream_sample_of() = {master, lock}; }
    ~StreamSampleScope() { stream_sample_of() = was_; }
    StreamSampleScope(const StreamSampleScope&) = delete;
    StreamSampleScope& operator=(const StreamSampleScope&) = delete;

private:
    StreamSampleOf was_;
};

// Whether `lock` is the `_threadLock` of the master whose stream this thread samples while a stop ends that
// stream: the stop holds it while it waits for the sample's timer to end, so a wait for it gives up (the sample is
// left to the stop, which reads the last one where the master streams).
inline bool sample_waits_for_its_stop(PyObject* lock) {
    const StreamSampleOf& s = stream_sample_of();
    return s.master && s.lock == lock && stream_stopping(s.master);
}

// Forgets the latest entry of `lock`.
inline void forget_lock(PyObject* lock) { erase_latest(held_locks(), lock); }

}  // namespace tv::family
