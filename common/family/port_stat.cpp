#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/stat_hook.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"

namespace tv::family {

namespace port_stats {

struct Keys {
    OwnSite getStat{"_getStat"};
    OwnSite getDevStatistics{"getDevStatistics"};
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

}  // namespace port_stats

Ref port_stat(py::handle self, py::handle port) {
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on;
    // all live as long as the process.
    static PyObject* own = nullptr;
    static PyObject* base = nullptr;
    static PyObject* own_lookup = nullptr;
    port_stats::Keys& k = port_stats::keys();
    if (!own) own = own_function(framework_class("IoddMasterDriver"), k.getStat.name());
    if (!base) base = std::move(framework_class("IoddBaseDriver")).object().release().ptr();
    if (!own_lookup) own_lookup = own_function(halvix().attr("Statistics"), k.getDevStatistics.name());
    static const ClassAttrSite global_stat("globalStat");
    if (!k.getStat.is_own(self, own)) return call_method(self, k.getStat.name(), port);
    Ref stats = global_stat.get(base);
    if (k.getDevStatistics.is_own(stats, own_lookup))
        if (PyObject* record = dev_record_direct(stats.get(), self.ptr(), port.ptr())) return Ref::steal(record);
    return call_method(stats, k.getDevStatistics.name(), self, port);
}

}  // namespace tv::family
