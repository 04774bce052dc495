#include "common/module.hpp"
#include "framework/bind.hpp"

TV_MODULE(_KavrelBase, m) {
    using namespace tv::framework;
    m.doc() = "Driver framework: enumerations, base and master drivers, device facade and transports.";
    bind_imports(m);
    bind_hybrid_method(m);
    bind_enum_bases(m);
    bind_dbg_lock(m);
    bind_base_driver(m);
    bind_master_bridge(m);
    bind_master_driver(m);
    bind_device(m);
    bind_base_master(m);
    bind_common_master_driver(m);
    bind_common_drv(m);
    bind_transport(m);
    complete_master_events(m);
}
