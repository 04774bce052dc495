// Whether a user replaced an operation or hook of one of the package's classes: on the instance, on the class, in a
// subclass or through a replaced `__class__`. What a class decides is kept per class version (the class and its tag)
// in a small table of the site; what the instance holds is one look-up in its dictionary per operation asked, or,
// for a class whose instances note their own replacements (`watched`), what the instance noted.
#pragma once

#include <Python.h>

#include "common/export.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tv TV_API {
namespace family {

// The attribute dictionary of an object (borrowed: the object holds it), or null when it has none. No Python code
// runs; no error is left set.
PyObject* own_dict(PyObject* obj);

// The class found for `name` in the resolution order of `type`, as the interpreter's attribute look-up finds it
// (borrowed), or null. Raises (error_already_set) on a failed look-up.
PyObject* class_lookup(PyTypeObject* type, PyObject* name);

class Overrides {
public:
    // Whether the instances of a class note which of the names they were given (see `Decided::watched`). Asked
    // when the class is decided; runs no Python code.
    using Watched = bool (*)(PyTypeObject* type);
    // What a class decides: the bits of the operations it leaves as their own, the class version it was decided
    // at (0: not kept), and whether its instances note their replacements.
    struct Decided {
        std::uint32_t bits;
        unsigned int tag;
        std::uint32_t watched;  // 0 or 1; a word, so that the result passes in registers whole
    };

    // Bit i stands for `names[i]` (at most 31); its own body is what `cls`'s namespace holds under the name then.
    // Needs the GIL.
    void init(PyObject* cls, std::initializer_list<const char*> names, Watched watched = nullptr);
    // Of the operations in `need`, the bits of those that neither the object's class (its resolution order) nor the
    // object's dictionary replaced. -1 cast to the mask never comes back: a failed look-up raises a Python error
    // (pybind11's error_already_set).
    std::uint32_t own(PyObject* obj, std::uint32_t need = ~std::uint32_t{0});
    // What the class alone decides.
    std::uint32_t class_own(PyTypeObject* type) { return decide(type).bits; }
    // Inline for a class kept at its version: every call of an operation asks.
    Decided decide(PyTypeObject* type) {
        const Entry& e = slots_[(reinterpret_cast<std::uintptr_t>(type) >> 4) % kSlots];
        const unsigned int tag = type->tp_version_tag;
        if (tag && e.type == type && e.tag == tag) return {e.bits, tag, e.watched};
        return decide_anew(type);
    }
    // Of `bits`, those whose names the object's dictionary does not hold.
    std::uint32_t instance_own(PyObject* obj, std::uint32_t bits) const;
    // The bits of the names `dict` holds.
    std::uint32_t held_in(PyObject* dict) const;
    // The bit of `name`, 0 when none of the names is it. No Python code runs; no error is left set.
    std::uint32_t bit_of(PyObject* name) const;

private:
    Decided decide_anew(PyTypeObject* type);
    std::uint32_t scan(PyTypeObject* type) const;

    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        std::uint32_t bits = 0;
        bool watched = false;
    };
    // Classes seen at this site; one slot per class, picked by its address. A class that loses its slot is
    // decided again when it comes back.
    static constexpr std::size_t kSlots = 16;
    Entry slots_[kSlots];
    std::vector<PyObject*> names_, impls_;
    std::vector<Py_hash_t> hashes_;
    Watched watched_ = nullptr;
};

}  // namespace family
}  // namespace tv
