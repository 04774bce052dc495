#include "common/stat_hook.hpp"

namespace tv {

namespace stat_hook {
StatAdd g_add = nullptr;
StatAddInt g_add_int = nullptr;
StatCore g_core = nullptr;
StatCoreAdd g_core_add = nullptr;
}  // namespace stat_hook

void set_stat_add(StatAdd fn, StatAddInt int_fn) {
    stat_hook::g_add = fn;
    stat_hook::g_add_int = int_fn;
}

bool stat_add_direct(PyObject* stat, double value) { return stat_hook::g_add && stat_hook::g_add(stat, value); }

void set_stat_core(StatCore core, StatCoreAdd add) {
    stat_hook::g_core = core;
    stat_hook::g_core_add = add;
}

void* stat_core(PyObject* stat) { return stat_hook::g_core ? stat_hook::g_core(stat) : nullptr; }

void stat_core_add(void* core, double value) { stat_hook::g_core_add(core, value); }

bool stat_add_int(PyObject* stat, long long value) {
    return stat_hook::g_add_int && stat_hook::g_add_int(stat, value);
}

}  // namespace tv
