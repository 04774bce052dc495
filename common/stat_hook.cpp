#include "common/stat_hook.hpp"

namespace tv {

namespace stat_hook {
StatAdd g_add = nullptr;
}  // namespace stat_hook

void set_stat_add(StatAdd fn) { stat_hook::g_add = fn; }

bool stat_add_direct(PyObject* stat, double value) { return stat_hook::g_add && stat_hook::g_add(stat, value); }

}  // namespace tv
