// Operation bodies of the Nubix IP classes and the helpers their files share.
#pragma once

#include "common/family/family.hpp"
#include "common/gil.hpp"

#include <initializer_list>
#include <string>

namespace tv::nubix {

void add_nubix_ip_base_ops(family::Bodies& b);
void add_nubix_ip_master_ops(family::Bodies& b);

namespace ip_common {

constexpr int LOG_INFO = 3;
constexpr int LOG_DEBUG = 9;
constexpr int LOG_PERIODIC = 10;
constexpr int LOG_SENDRECV = 11;

// A line on the registry's logger when it writes lines of `level`.
void log_at(int level, const char* method, const char* fmt, std::initializer_list<pybind11::handle> args);
bool logs(int level);

Ref attr(pybind11::handle obj, const char* name);
void set(pybind11::handle obj, const char* name, pybind11::handle value);
// The vendor module's class `name`.
Ref vclass(const char* name);
// `cls.name(args...)` of the vendor module's class `cls`.
Ref class_call(const char* cls, const char* name, std::initializer_list<pybind11::handle> args);
void dict_set(pybind11::handle d, pybind11::handle key, pybind11::handle value);
Ref dict_get(pybind11::handle d, pybind11::handle key);  // null Ref when absent
Ref text(const std::string& s);
[[noreturn]] void raise_timeout();
bool is_timeout(pybind11::error_already_set& e);

// Holds a non-re-entrant driver lock; taking one this thread holds fails at once.
class LockScope {
public:
    explicit LockScope(pybind11::handle lock);
    ~LockScope();
    LockScope(const LockScope&) = delete;
    LockScope& operator=(const LockScope&) = delete;

private:
    PyObject* lock_;
};

}  // namespace ip_common

namespace ip_link {

// `base._writeCmdEx(address, cmd, stat, value, noLock=, rwIsdu=, retries=)`: the base driver's own body runs
// here unless a subclass or the instance replaced it.
Ref base_write_cmd_ex(pybind11::handle base, pybind11::handle address, pybind11::handle cmd, pybind11::handle stat,
                      pybind11::handle value, bool noLock, pybind11::handle rwIsdu, pybind11::handle retries);

}  // namespace ip_link
}  // namespace tv::nubix
