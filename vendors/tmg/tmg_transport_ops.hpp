// Bodies of the TMG transport families, by operation name, for the class statements of tmg_usb.cpp
// and tmg_ip.cpp to attach. Each file named below fills the maps of its concern.
#pragma once

#include "common/family/bodies.hpp"

namespace tv::tmg {

using OpBodies = family::Bodies;

// tmg_usb_family.cpp: the USB base driver, comm mixin and device driver.
void add_tmg_usb_base_ops(OpBodies& bodies);
void add_tmg_usb_comm_ops(OpBodies& bodies);
void add_tmg_usb_device_ops(OpBodies& bodies);
// The command set's constructor and its one command (the master driver's file may add more).
void add_tmg_usb_family_commands_ops(OpBodies& bodies);
// tmg_usb_link.cpp: the serial link of a USB master (send, receive, exchange, routing, event poll).
void add_tmg_usb_link_ops(OpBodies& bodies);
// tmg_usb_master_ops.cpp: the USB master driver and its data-storage transfer.
void add_tmg_usb_master_ops(OpBodies& bodies);
void add_tmg_usb_commands_ops(OpBodies& bodies);

// tmg_ip_link.cpp: the IP base driver's exchanges, its comm mixin and the datagram link with the reply check.
void add_tmg_ip_base_ops(OpBodies& bodies);
// Construction, options, getMaster and close of the base driver (tmg_ip_base_ops.cpp).
void add_tmg_ip_base_life_ops(OpBodies& bodies);
void add_tmg_ip_comm_ops(OpBodies& bodies);
// tmg_ip_discovery.cpp: stream reception, discovery, blink and master information (base driver).
void add_tmg_ip_discovery_ops(OpBodies& bodies);
// tmg_ip_commands.cpp: the IP master command set.
void add_tmg_ip_commands_ops(OpBodies& bodies);
// tmg_ip_master_ops.cpp: the IP master driver and the per-port device driver.
void add_tmg_ip_master_ops(OpBodies& bodies);
void add_tmg_ip_device_ops(OpBodies& bodies);

}  // namespace tv::tmg
