#include "common/family/master_init.hpp"

#include "common/family/call.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

#include <exception>

namespace tv::family {

namespace master_init {

void undo_check(py::handle self, py::handle options, bool connect) {
    if (connect) return;
    Ref connected = get_attr(self, attr_name("_connected"));
    if (is_true(connected)) call_kw(self, "disconnect", {options}, {{"check", Py_True}});
}

}  // namespace master_init

void finish_master_init(py::handle self, py::handle options, bool connect, py::handle address) {
    try {
        call_kw(self, "connect", {options, connect ? Py_False : Py_True});
    } TV_PASS_THREAD_EXIT catch (...) {
        std::exception_ptr failure = std::current_exception();
        try {
            master_init::undo_check(self, options, connect);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (std::exception&) {
        }
        std::rethrow_exception(failure);
    }
    master_init::undo_check(self, options, connect);
    Ref drivers = get_attr(framework_class("IoddBaseDriver"), attr_name("commonDrivers"));
    call_kw(drivers, "addMasterDriver", {address, self});
}

}  // namespace tv::family
