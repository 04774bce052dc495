// Adding a measured duration to a statistic of the utility module from another module, and finding a device's
// record in the global statistics, without a call through Python when the statistic is the utility module's own.
#pragma once

#include <Python.h>

#include "common/export.hpp"

namespace tv TV_API {

// Adds `value` to `stat` and gives true when `stat` is a statistic whose `add` is the module's own;
// gives false, having done nothing, for any other object. Needs the GIL; raises as `add` does.
using StatAdd = bool (*)(PyObject* stat, double value);

// The same for an integer, which stays an integer.
using StatAddInt = bool (*)(PyObject* stat, long long value);

// Set once by the utility module when it is imported.
void set_stat_add(StatAdd fn, StatAddInt int_fn);
// The hooks' answers; false while the utility module has set none.
bool stat_add_direct(PyObject* stat, double value);
bool stat_add_int(PyObject* stat, long long value);

// The record `getDevStatistics(drv, port)` of the utility module's global statistics `stats` gives, a new
// reference. Needs the GIL; raises as `getDevStatistics` does.
using DevRecord = PyObject* (*)(PyObject* stats, PyObject* drv, PyObject* port);

// Set once by the utility module when it is imported.
void set_dev_record(DevRecord fn);
// The hook's record; null, with no error set, while the utility module has set none.
PyObject* dev_record_direct(PyObject* stats, PyObject* drv, PyObject* port);

}  // namespace tv
