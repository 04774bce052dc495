// Whether a user replaced an operation or hook of one of the package's classes: on the instance, on the class, in a
// subclass or through a replaced `__class__`. What a class decides is kept per class version (the class and its tag)
// in a small table of the site; what the instance holds is one look-up in its dictionary per operation asked.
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

class Overrides {
public:
    // Bit i stands for `names[i]`; its own body is what `cls`'s namespace holds under the name then. Needs the GIL.
    void init(PyObject* cls, std::initializer_list<const char*> names);
    // Of the operations in `need`, the bits of those that neither the object's class (its resolution order) nor the
    // object's dictionary replaced. -1 cast to the mask never comes back: a failed look-up raises a Python error
    // (pybind11's error_already_set).
    std::uint32_t own(PyObject* obj, std::uint32_t need = ~std::uint32_t{0});
    // What the class alone decides.
    std::uint32_t class_own(PyTypeObject* type);

private:
    std::uint32_t scan(PyTypeObject* type) const;

    struct Entry {
        PyTypeObject* type = nullptr;
        unsigned int tag = 0;
        std::uint32_t bits = 0;
    };
    // Classes seen at this site; one slot per class, picked by its address. A class that loses its slot is
    // decided again when it comes back.
    static constexpr std::size_t kSlots = 16;
    Entry slots_[kSlots];
    std::vector<PyObject*> names_, impls_;
};

}  // namespace family
}  // namespace tv
