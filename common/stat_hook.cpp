/*
 * Holds function pointers that the utility module sets and forwards calls to them, which spares
 * callers a direct dependency on it. Without a hook the answer is false or null at once, and the
 * arguments are left untouched.
 */
#include "common/stat_hook.hpp"

namespace tv {

namespace stat_hook {
StatAdd g_add = nullptr;
StatAddInt g_add_int = nullptr;
DevRecord g_dev_record = nullptr;
}  // namespace stat_hook

void set_stat_add(StatAdd fn, StatAddInt int_fn) {
    stat_hook::g_add = fn;
    stat_hook::g_add_int = int_fn;
}

bool stat_add_direct(PyObject* stat, double value) { return stat_hook::g_add && stat_hook::g_add(stat, value); }

bool stat_add_int(PyObject* stat, long long value) {
    return stat_hook::g_add_int && stat_hook::g_add_int(stat, value);
}

void set_dev_record(DevRecord fn) { stat_hook::g_dev_record = fn; }

PyObject* dev_record_direct(PyObject* stats, PyObject* drv, PyObject* port) {
    return stat_hook::g_dev_record ? stat_hook::g_dev_record(stats, drv, port) : nullptr;
}

}  // namespace tv
