// Change counts of the global statistics, which let a master hold the record of a port (`family::PortRecord`)
// without looking it up again: a `Statistics` object notes every write or deletion of its attributes, and the cache
// of its views (`_cache`, of the package's own `dict` subclass `_ViewCache`) every change of its entries. Each
// change takes a new value from one counter of the process, so a count seen again means no change since.
#pragma once

#include "common/family/state.hpp"

namespace tv TV_API {

// What a `Statistics` object keeps in its holder.
struct StatsNote {
    unsigned long long count = 0;
    // Its attribute dictionary was handed out (`__dict__`, `vars()`): an entry may change without a count.
    bool exposed = false;
};

// The holder of the notes of `Statistics` (a slot of the class, no members).
family::HeldState& stats_state();

// The note of `stats`, or null when it keeps none.
inline StatsNote* stats_note(PyObject* stats) {
    family::StateHolder* h = stats_state().holder(stats);
    return h ? static_cast<StatsNote*>(h->payload) : nullptr;
}

// Counts a change of `stats` (none where it keeps no note).
void stats_changed(PyObject* stats);
// Notes that the dictionary of `stats` is handed out, and counts it.
void stats_exposed(PyObject* stats);

// The attribute write of `Statistics`, which counts it; `__setattr__` and `__delattr__` of the class are the same.
int stats_setattro(PyObject* self, PyObject* name, PyObject* value);
// Set once the class is made: the functions its namespace holds for `__setattr__` and `__delattr__`, and the
// interpreter's slot that calls them (what a subclass gets).
void stats_setattr_functions(PyObject* set, PyObject* del, setattrofunc slot);
// Whether every attribute write of an instance of `t` is counted (the class's own, or a subclass's that calls it).
// Needs the GIL.
bool stats_writes_counted(PyTypeObject* t);

// The cache of views: a subclass of `dict` whose changes are counted (item writes and deletions, `clear`, `pop`,
// `popitem`, `setdefault`, `update`, `|=`, `__init__`). A change made through `dict`'s own methods
// (`dict.__setitem__(cache, ...)`) is not. Made once, by the first call.
PyTypeObject* view_cache_type();
inline bool is_view_cache(PyObject* obj) { return Py_IS_TYPE(obj, view_cache_type()); }
// The cache's count, and a change counted (none for an object of another type).
unsigned long long view_cache_count(PyObject* cache);
void view_cache_changed(PyObject* cache);

}  // namespace tv
