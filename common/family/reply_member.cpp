/*
 * Looks a member up in a decoded reply and turns a failed look-up into a DriverException that
 * quotes the start of the reply.
 */
#include "common/family/reply_member.hpp"

#include "common/errors.hpp"
#include "common/family/convert.hpp"

namespace tv::family {

std::string reply_text(py::handle reply, std::size_t most) {
    std::string text = loose_text(reply);
    if (text.size() <= most) return text;
    std::size_t cut = most;
    // Cut at the start of a character, not inside one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "...";
}

Ref reply_member(py::handle reply, const char* key, const std::string& from) {
    if (PyDict_Check(reply.ptr())) {
        Ref name = Ref::steal(PyUnicode_FromString(key));
        // The dictionary only lends its value, so the result takes a reference of its own; null
        // with no error set means the key is absent.
        if (PyObject* v = PyDict_GetItemWithError(reply.ptr(), name.get())) return Ref::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    throw Error("DriverException", "Reply of " + from + " without \"" + key + "\": " + reply_text(reply));
}

}  // namespace tv::family
