#include "common/stat_hook.hpp"

namespace tv {

namespace stat_hook {
StatAdd g_add = nullptr;
StatAddValue g_add_value = nullptr;
StatAddInt g_add_int = nullptr;
}  // namespace stat_hook

void set_stat_add(StatAdd fn, StatAddValue value_fn, StatAddInt int_fn) {
    stat_hook::g_add = fn;
    stat_hook::g_add_value = value_fn;
    stat_hook::g_add_int = int_fn;
}

bool stat_add_direct(PyObject* stat, double value) { return stat_hook::g_add && stat_hook::g_add(stat, value); }

bool stat_add_int(PyObject* stat, long long value) {
    return stat_hook::g_add_int && stat_hook::g_add_int(stat, value);
}

bool stat_add_value(PyObject* stat, PyObject* value) {
    return stat_hook::g_add_value && stat_hook::g_add_value(stat, value);
}

}  // namespace tv
