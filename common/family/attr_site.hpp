// Attribute reads and own-operation checks at one call site, keeping what the class decides about the name while
// the class keeps its version; the instance's own entry is read again every time, so the cost is the same for
// every object a site serves.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"
#include "common/py_versions.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tv TV_API {
namespace family {

// `obj.<name>` as `getattr` gives it.
class AttrSite {
public:
    explicit AttrSite(const char* name);
    // Raises AttributeError as `getattr` does.
    Ref get(py::handle obj) const {
        if (PyObject* v = plain_lookup(obj.ptr())) return Ref::steal(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return Ref::steal(PyObject_GetAttr(obj.ptr(), name_));
    }
    // A new reference, or null with the error set.
    PyObject* lookup(PyObject* obj) const;
    // As `lookup`, but null with no error set where the object plainly has no such attribute (no entry of its
    // own, nothing in its class's resolution order, no `__getattr__`), told with no Python code run and no
    // AttributeError made: for attributes that are often absent.
    PyObject* find(PyObject* obj) const;
    PyObject* name() const { return name_; }
    // The interned name, where the site serves as a plain name (a write, a call).
    operator PyObject*() const { return name_; }
    // As `lookup`; `plain` tells whether the value came from the instance's dictionary, is a plain class value
    // or a held member's.
    PyObject* lookup(PyObject* obj, bool& plain) const;
    // A new reference to the value when the instance's dictionary, a plain class value or a member held in C++
    // gives it, else null, with no Python code run (an error is set only where the dictionary's look-up raised):
    // a read that needs another descriptor or a `__getattr__` is left to the caller's own time.
    PyObject* plain_lookup(PyObject* obj) const {
        const ClassRead& c = class_.of(Py_TYPE(obj), name_);
        if (c.member) return Py_XNewRef(held_member_value(c.member, obj));
        if (!c.direct) return nullptr;
        // Taken before the look-up, which may run a key's comparison.
        PyObject* const class_value = c.class_value;
        if (PyObject* dict = instance_dict(obj)) {
            PyObject* v;
            const int r = dict_entry(dict, name_, &v);
            if (r > 0) return Py_NewRef(v);
            if (r < 0) return nullptr;
        }
        return class_value ? Py_NewRef(class_value) : nullptr;
    }

private:
    PyObject* name_;
    // What the last classes read here decide; read and written with the GIL held. Instances of one class share
    // it, so a site serving many objects in turn keeps it.
    mutable ClassReads<4> class_;
};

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

// Whether `obj.<name>` resolves to the class's own `impl` (see `is_own`): the class's answer is kept per class
// version, and the instance's own entries are looked into each time.
class OwnSite {
public:
    explicit OwnSite(const char* name);
    // `impl`: the function found in the package's own class, kept by the caller for the process's life.
    bool is_own(py::handle obj, PyObject* impl) {
        if (class_.of(Py_TYPE(obj.ptr()), name_).found != impl || !impl) return false;
        PyObject* dict = instance_dict(obj.ptr());
        if (!dict) return true;
        PyObject* shadow;
        const int r = dict_entry(dict, name_, &shadow);
        if (r < 0) throw py::error_already_set();
        return r == 0;
    }
    PyObject* name() const { return name_; }

private:
    PyObject* name_;
    ClassReads<4> class_;
};

// `OwnSite` for a few operations at once, a bit each: which of them resolve to the class's own function. The
// class's answer is kept per class version; the instance's own entries are looked into each time.
class OwnSites {
public:
    // Bit i stands for `names[i]` (at most 32), whose own function is what the namespace of `cls` holds under the
    // name now. Needs the GIL.
    void init(py::handle cls, std::initializer_list<const char*> names);
    // Of the operations in `need`, those that neither the object's class (its resolution order, its attribute
    // read) nor the object's own dictionary replaced. Raises where the dictionary's look-up fails.
    std::uint32_t own(py::handle obj, std::uint32_t need = ~std::uint32_t{0}) {
        const std::uint32_t bits = class_own(Py_TYPE(obj.ptr())) & need;
        return bits ? instance_own(obj.ptr(), bits) : 0;
    }
    // What the class alone decides for its instances.
    std::uint32_t class_own(PyTypeObject* t) {
        if (const std::uint32_t* kept = classes_.find(t)) return *kept;
        return learn(t);
    }

private:
    std::uint32_t learn(PyTypeObject* t);
    std::uint32_t instance_own(PyObject* obj, std::uint32_t bits) const;

    std::vector<PyObject*> names_, impls_;
    ClassTable<std::uint32_t, 4> classes_;
};

}  // namespace family
}  // namespace tv
