// Attribute reads and own-operation checks at one call site, keeping the class look-up they need while the
// class is unchanged. The interpreter's own look-up cache is shared by every thread and evicts entries under
// load; a hot path that reads the same attributes of the same classes on every call does better with its own.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"
#include "common/py_versions.hpp"

namespace tv TV_API {
namespace family {

// The latest write of `set_own_attr`: the dictionary went from version `before` to `after` by that write alone.
struct OwnWrite {
    PyObject* dict = nullptr;
    uint64_t before = 0, after = 0;
    PyObject* name = nullptr;
};
extern OwnWrite last_own;

// `obj.<name>` as `getattr` gives it.
class AttrSite {
public:
    explicit AttrSite(const char* name);
    // Raises AttributeError as `getattr` does. The read of a value kept from the same unchanged dictionary
    // is inline: a hot path makes a dozen of them per call.
    Ref get(py::handle obj) const {
        if (PyObject* v = kept(obj.ptr())) return Ref::borrow(v);
        return Ref::steal(lookup(obj.ptr()));
    }
    // The value a read of the same unchanged dictionary gave here before, borrowed; else null, with no error
    // set and nothing run: the caller then looks up.
    PyObject* kept(PyObject* o) const {
        PyTypeObject* t = Py_TYPE(o);
        if (t == type_ && direct_ && class_version(t) == tag_) {
            PyObject* dict = instance_dict(o);
            if (dict && dict == seen_dict_) {
                const uint64_t now = dict_generation(dict);
                if (now == seen_version_ || (last_own.dict == dict && last_own.before == seen_version_ &&
                                             last_own.after == now && last_own.name != name_)) {
                    seen_version_ = now;
                    return seen_value_;
                }
            }
        }
        return nullptr;
    }
    // A new reference, or null with the error set.
    PyObject* lookup(PyObject* obj) const;
    PyObject* name() const { return name_; }
    // The interned name, where the site serves as a plain name (a write, a call).
    operator PyObject*() const { return name_; }
    // As `lookup`; `plain` tells whether the value came from the instance's dictionary or is a plain class
    // value, so that a read gives the same again while the class and the dictionary keep their versions.
    PyObject* lookup(PyObject* obj, bool& plain) const;
    // The value when the instance's dictionary or a plain class value gives it, else null, with no Python code
    // run and no error set: a read that needs a descriptor or a `__getattr__` is left to the caller's own time.
    PyObject* plain_lookup(PyObject* obj) const;

private:
    PyObject* name_;
    // Read and written with the GIL held.
    mutable PyTypeObject* type_ = nullptr;
    mutable unsigned int tag_ = 0;
    mutable bool plain_ = false;  // the class has no data descriptor of the name: the instance's dictionary decides
    mutable bool generic_ = false;  // attributes are read as `object` reads them (a `__getattr__` only on a miss)
    mutable bool direct_ = false;   // the instance's dictionary decides, read as `object` reads it (`tag_` set)
    // The class's plain value of the name (no descriptor), borrowed from its namespace while it keeps its
    // version: what an instance without its own gives.
    mutable PyObject* class_value_ = nullptr;
    // The last value an instance's dictionary gave here, borrowed: the dictionary holds it while its generation
    // stays the same.
    mutable PyObject* seen_dict_ = nullptr;
    mutable uint64_t seen_version_ = 0;
    mutable PyObject* seen_value_ = nullptr;
};

// `obj.<name> = value` for a write the package makes on every exchange (`name` interned). Where it goes
// straight into the instance's dictionary, the values other sites read from that dictionary stay known
// across it.
void set_own_attr(py::handle obj, PyObject* name, py::handle value);

// `cls.<name>` of a class whose attribute is a plain value (no descriptor), as `getattr` gives it.
class ClassAttrSite {
public:
    explicit ClassAttrSite(const char* name);
    Ref get(py::handle cls) const;
    // Whether a read of `cls` just made gave a plain value of its namespace, which stays while the class and
    // its metaclass keep their versions.
    bool plain_for(py::handle cls) const;

private:
    PyObject* name_;
    // Read and written with the GIL held. `value_` is borrowed from the class's namespace, which holds it
    // while the class keeps its version.
    mutable PyTypeObject* type_ = nullptr;
    mutable unsigned int tag_ = 0;
    mutable PyTypeObject* meta_ = nullptr;
    mutable unsigned int meta_tag_ = 0;
    mutable PyObject* value_ = nullptr;
};

// `module.<name>` of a module's own namespace, as `getattr` gives it.
Ref module_attr(py::handle module, PyObject* name);

using ::tv::get_attr;
inline Ref get_attr(py::handle obj, const AttrSite& site) { return site.get(obj); }

// A dictionary as a check saw it: unchanged since (with `name`, but for the package's own write of another
// name, `set_own_attr`), what the check found in it still stands.
struct DictSeen {
    PyObject* dict = nullptr;  // borrowed: compared, read only while it is the object's dictionary
    uint64_t version = 0;

    bool holds(PyObject* d, PyObject* name) {
        if (!d || d != dict) return false;
        const uint64_t now = dict_generation(d);
        if (now != version && !(name && last_own.dict == d && last_own.before == version && last_own.after == now &&
                                last_own.name != name))
            return false;
        version = now;
        return true;
    }
    // Kept only for a dictionary that reports its changes.
    void take(PyObject* d) {
        dict = d;
        version = d ? dict_version(d) : 0;
    }
};

// Whether `obj.<name>` resolves to the class's own `impl` (see `is_own`). With `keep`, the look-up for an entry of
// the instance that shadows the name is left out while the instance's dictionary is the one last found without
// such an entry and unchanged since: for a call site that sees the same object again and again.
class OwnSite {
public:
    explicit OwnSite(const char* name, bool keep = false);
    // `impl`: the function found in the package's own class, kept by the caller for the process's life.
    bool is_own(py::handle obj, PyObject* impl);
    PyObject* name() const { return name_; }

private:
    PyObject* name_;
    PyTypeObject* type_ = nullptr;
    unsigned int tag_ = 0;
    PyObject* impl_ = nullptr;
    bool own_ = false;  // the class resolves the name to `impl_`
    bool keep_ = false;
    DictSeen seen_;
};

}  // namespace family
}  // namespace tv
