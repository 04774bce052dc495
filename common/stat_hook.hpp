// Adding a measured duration to a statistic of the utility module from another module, without a call
// through Python when the statistic is the utility module's own.
#pragma once

#include <Python.h>

#include "common/export.hpp"

namespace tv TV_API {

// Adds `value` to `stat` and gives true when `stat` is a statistic whose `add` is the module's own;
// gives false, having done nothing, for any other object. Needs the GIL; raises as `add` does.
using StatAdd = bool (*)(PyObject* stat, double value);

// The same for an integer, which stays an integer.
using StatAddInt = bool (*)(PyObject* stat, long long value);

// The moving statistic behind `stat`, what `StatAdd` adds to, when the statistic's own dictionary holds it, or
// null (for any other object too); and the add to it. Runs no Python code. The pointer holds while the statistic
// keeps its class, its dictionary and that dictionary's entries.
using StatCore = void* (*)(PyObject* stat);
using StatCoreAdd = void (*)(void* core, double value);

// Set once by the utility module when it is imported.
void set_stat_add(StatAdd fn, StatAddInt int_fn);
void set_stat_core(StatCore core, StatCoreAdd add);
// The hooks' answers; false while the utility module has set none.
bool stat_add_direct(PyObject* stat, double value);
bool stat_add_int(PyObject* stat, long long value);
// Null while the utility module has set none.
void* stat_core(PyObject* stat);
void stat_core_add(void* core, double value);

}  // namespace tv
