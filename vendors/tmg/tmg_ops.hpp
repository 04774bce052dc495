// Bodies of TmgMasterDriver operations, by operation name, for the class statement to attach.
// Each body gets its arguments in the order of the operation's parameter list (self first for
// instance operations), as listed in tmg_ops.cpp beside each body.
#pragma once

#include "common/family/bodies.hpp"

namespace tv::tmg {

// Class-level codecs and small instance operations: raw mode pairs, data-storage image, CRC, chunk
// telegram, port check, port command, ISDU read/write, data-storage command, status and DIO events.
void add_tmg_master_ops(family::Bodies& bodies);
// Process data in and pin inputs with their record decoding; data-storage upload and download.
void add_tmg_pd_ops(family::Bodies& bodies);
// Process data out, transfer, pin outputs and the all-ports telegram.
void add_tmg_out_ops(family::Bodies& bodies);
// Port configuration and state: reading, writing, revival, reactivation, PD-out valid flag.
void add_tmg_port_ops(family::Bodies& bodies);
// Construction, port detection, device checks, master events, device information, streaming, multi-data.
void add_tmg_misc_ops(family::Bodies& bodies);

}  // namespace tv::tmg
