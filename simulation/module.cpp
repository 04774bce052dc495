#include "common/module.hpp"
#include "simulation/bind.hpp"

TV_MODULE(_KavrelSim, m) {
    using namespace tv::sim;
    m.doc() = "Simulated IO-Link masters and devices.";
    bind_imports(m);
    // SIMULATED MASTER CLASSES: SimBaseDriver, SimMasterCommon, SimMasterCore and SimMasterDriver
    // are created here, in this order, by the binds of simulation/master/.
    bind_sim_data(m);
    bind_sim_common(m);
    bind_sim_core(m);
    bind_sim(m);
}
