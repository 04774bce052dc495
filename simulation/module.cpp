#include "common/family_class.hpp"
#include "common/module.hpp"
#include "common/op_docs.hpp"
#include "simulation/bind.hpp"
#include "simulation/sim_holder.hpp"

TV_MODULE(_KavrelSim, m) {
    using namespace tv::sim;
    m.doc() = "Simulated IO-Link masters and devices.";
    bind_imports(m);
    bind_sim_base_driver(m);
    bind_sim_master_common(m);
    bind_sim_master_core(m);
    bind_sim_master_driver(m);
    bind_sim_data(m);
    bind_sim_common(m);
    bind_sim_core(m);
    bind_sim(m);
    tv::mark_family_class(m.attr("SimBaseDriver"));
    tv::describe_classes(py::make_tuple(m.attr("SimBaseDriver"), m.attr("SimMasterDriver"), m.attr("Sim")));
}
