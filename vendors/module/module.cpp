/*
 * Builds the _Kavrel extension module by running the bind steps in a fixed order: bind_frame
 * first, since it records the module, and bind_driver_list last, since it reads the finished
 * classes.
 */
#include "common/module.hpp"
#include "vendors/bind.hpp"

TV_MODULE(_Kavrel, m) {
    using namespace tv::vendors;
    m.doc() = "IO-Link master driver families.";
    bind_frame(m);
    bind_tmg_master(m);
    bind_tmg_ip(m);
    bind_balluff(m);
    bind_tmg_ip_device(m);
    bind_rest_transport(m);
    bind_rest_master(m);
    bind_ifm_comm(m);
    bind_ifm_ip_base(m);
    bind_ifm_master(m);
    bind_tmg_usb(m);
    bind_ifm_usb(m);
    bind_turck(m);
    bind_iq2_ip(m);
    bind_iq2_master(m);
    bind_nubix(m);
    bind_driver_list(m);
}
