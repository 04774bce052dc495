/*
 * Gives `Statistics` objects and the `dict` subclass that caches their views a change count, drawn
 * from one counter of the process. The wrapped writes take a new count before and after the real
 * operation, so a count read in the middle of a write no longer matches once it is done. A
 * `Statistics` object keeps its count in a note in the holder of `stats_state`, a cache keeps it
 * in its own memory behind the `dict` fields. `stats_setattr_functions` has to run before
 * `stats_writes_counted` can give true.
 */
#include "common/stat_change.hpp"

#include "common/py_versions.hpp"
#include "common/pyutil.hpp"

#include <cstddef>

namespace tv {

namespace {

// Changes are counted under the GIL.
unsigned long long g_changes = 0;
unsigned long long next_count() { return ++g_changes; }

// A note starts with a fresh count rather than 0, so a new or copied object cannot be taken for
// one seen earlier.
void* make_note() {
    auto* n = new StatsNote;
    n->count = next_count();
    return n;
}
void drop_note(void* n) { delete static_cast<StatsNote*>(n); }
// A copy is a note of its own: a new count, and its dictionary not handed out.
void* copy_note(const void*) { return make_note(); }

PyObject* g_set = nullptr;
PyObject* g_del = nullptr;
setattrofunc g_slot = nullptr;

// Where a cache keeps its count, after the fields of `dict`.
Py_ssize_t g_count_offset = 0;

// Reads memory behind the `dict` fields, which only an instance of the cache type has;
// `view_cache_changed` tests the type first.
unsigned long long& count_of(PyObject* cache) {
    return *reinterpret_cast<unsigned long long*>(reinterpret_cast<char*>(cache) + g_count_offset);
}

void changed(PyObject* self) { count_of(self) = next_count(); }

int cache_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(self, &pos, &key, &value)) {
        Py_VISIT(key);
        Py_VISIT(value);
    }
    // An instance of a heap type owns a reference to its type, which the collector has to see as
    // well.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

// `dict`'s own method `name` (a new reference; null with the error where it cannot be had).
PyObject* dict_method(PyObject*& kept, const char* name) {
    // The reference stays in `kept` for good and is not the caller's to release. After a failure
    // `kept` is still null, so the next call tries again.
    if (!kept) kept = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), name);
    return kept;
}

// `dict`'s method `Name` called on `self` with the arguments as given, the change counted before and after.
template <const char* Name>
PyObject* counted(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Each `Name` makes its own instance of the template, and so has its own `kept`.
    static PyObject* kept = nullptr;
    PyObject* method = dict_method(kept, Name);
    if (!method) return nullptr;
    // The values of keyword arguments follow the positional ones in `args`, so both kinds have to
    // be copied.
    const Py_ssize_t n = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject* small[8];
    // One place goes to `self`: seven arguments fill the eight places of `small`, eight arguments
    // need an allocation of nine.
    PyObject** all = n < 8 ? small : static_cast<PyObject**>(PyMem_Malloc((n + 1) * sizeof(PyObject*)));
    if (!all) return PyErr_NoMemory();
    all[0] = self;
    for (Py_ssize_t i = 0; i < n; ++i) all[i + 1] = args[i];
    changed(self);
    // The count passed covers `self` and the positional arguments; the keyword values are found
    // through `kwnames`.
    PyObject* r = PyObject_Vectorcall(method, all, nargs + 1, kwnames);
    // Counted even when the call failed, since an `update` that raises midway may have stored some
    // entries already.
    changed(self);
    if (all != small) PyMem_Free(all);
    return r;
}

int cache_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    changed(self);
    // The slot serves `del cache[key]` too, which arrives with a null `value`.
    const int r = value ? PyDict_SetItem(self, key, value) : PyDict_DelItem(self, key);
    changed(self);
    return r;
}

int cache_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static PyObject* kept = nullptr;
    PyObject* method = dict_method(kept, "__init__");
    if (!method) return -1;
    // `args` does not hold `self`, so the method is bound to it instead of building a longer
    // tuple.
    PyObject* bound = PyMethod_New(method, self);
    if (!bound) return -1;
    changed(self);
    PyObject* r = PyObject_Call(bound, args, kwargs);
    changed(self);
    Py_DECREF(bound);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject* cache_ior(PyObject* self, PyObject* other) {
    static PyObject* kept = nullptr;
    PyObject* method = dict_method(kept, "__ior__");
    if (!method) return nullptr;
    PyObject* args[] = {self, other};
    changed(self);
    PyObject* r = PyObject_Vectorcall(method, args, 2, nullptr);
    changed(self);
    return r;
}

PyObject* cache_clear(PyObject* self, PyObject*) {
    changed(self);
    PyDict_Clear(self);
    changed(self);
    Py_RETURN_NONE;
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char kPop[] = "pop";
constexpr char kPopitem[] = "popitem";
constexpr char kSetdefault[] = "setdefault";
constexpr char kUpdate[] = "update";

#define TV_COUNTED(name, doc) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(counted<name>)), METH_FASTCALL | METH_KEYWORDS, doc}

PyMethodDef cache_methods[] = {
    {"clear", cache_clear, METH_NOARGS, "Remove every view (counted as a change)."},
    TV_COUNTED(kPop, "dict.pop, counted as a change."),
    TV_COUNTED(kPopitem, "dict.popitem, counted as a change."),
    TV_COUNTED(kSetdefault, "dict.setdefault, counted as a change."),
    TV_COUNTED(kUpdate, "dict.update, counted as a change."),
    {nullptr, nullptr, 0, nullptr}};

#undef TV_COUNTED

PyTypeObject* make_cache_type() {
    constexpr Py_ssize_t align = alignof(unsigned long long);
    // Rounds the size of `dict` up to the alignment of the count: with an alignment of 8, 52 would
    // become 56 and 48 stay 48.
    g_count_offset = (static_cast<Py_ssize_t>(sizeof(PyDictObject)) + align - 1) / align * align;
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The views of the global statistics by selector: a dict whose changes the masters "
                                      "holding a record see.")},
        {Py_tp_traverse, reinterpret_cast<void*>(cache_traverse)},
        {Py_tp_init, reinterpret_cast<void*>(cache_init)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(cache_ass_subscript)},
        {Py_nb_inplace_or, reinterpret_cast<void*>(cache_ior)},
        {Py_tp_methods, cache_methods},
        {0, nullptr}};
    // Without `Py_TPFLAGS_BASETYPE` Python code cannot derive from the type, so the exact type
    // test of `is_view_cache` is enough.
    PyType_Spec spec = {"tarnvik.base.Halvix._ViewCache",
                        static_cast<int>(g_count_offset + sizeof(unsigned long long)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* bases = PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyDict_Type));
    if (!bases) throw py::error_already_set();
    PyObject* t = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

// The state is made by the first call and not deleted, so it stays usable for objects that outlive
// static destruction.
family::HeldState& stats_state() {
    static auto* s = [] {
        auto* h = new family::HeldState("_tvNote", {});
        h->payload(make_note, drop_note, copy_note);
        return h;
    }();
    return *s;
}

void stats_changed(PyObject* stats) {
    if (StatsNote* n = stats_note(stats)) n->count = next_count();
}

void stats_exposed(PyObject* stats) {
    if (StatsNote* n = stats_note(stats)) {
        // The flag lasts, as later writes to the dictionary itself leave no count; the new count
        // makes a holder of the old one notice.
        n->exposed = true;
        n->count = next_count();
    }
}

int stats_setattro(PyObject* self, PyObject* name, PyObject* value) {
    stats_changed(self);
    const int r = PyObject_GenericSetAttr(self, name, value);
    stats_changed(self);
    return r;
}

void stats_setattr_functions(PyObject* set, PyObject* del, setattrofunc slot) {
    g_set = set;
    g_del = del;
    g_slot = slot;
}

// Two things must hold. The type's slot is the counting function or the recorded slot that calls
// the Python methods, and the look-up of both names on the type finds the recorded functions. A
// subclass that defines only `__delattr__` therefore gives false, as its deletions could go
// uncounted.
bool stats_writes_counted(PyTypeObject* t) {
    if (!g_set || !g_del) return false;
    if (t->tp_setattro != stats_setattro && (t->tp_setattro != g_slot || !g_slot)) return false;
    static PyObject* const set = interned("__setattr__");
    static PyObject* const del = interned("__delattr__");
    return type_lookup(t, set) == g_set && type_lookup(t, del) == g_del;
}

// When making the type throws, the static stays unset and the next call tries again.
PyTypeObject* view_cache_type() {
    static PyTypeObject* t = make_cache_type();
    return t;
}

// Does not test the type: `cache` must be a view cache.
unsigned long long view_cache_count(PyObject* cache) { return count_of(cache); }

void view_cache_changed(PyObject* cache) {
    if (is_view_cache(cache)) changed(cache);
}

}  // namespace tv
