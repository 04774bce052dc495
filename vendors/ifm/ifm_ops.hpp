// Bodies of the ifm classes, by operation name, for the class statements to attach.
#pragma once

#include "common/class_toolkit.hpp"
#include "common/family/bodies.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace tv::ifm {

// ifm_comm_ops.cpp: IfmCommDriver (requests, tree searches, master identity) and IfmBaseDriver.
void add_ifm_comm_ops(family::Bodies& bodies);
void add_ifm_base_ops(family::Bodies& bodies);
// ifm_master_ops.cpp: IfmMasterDriver's core, port status and request wrappers.
void add_ifm_master_core_ops(family::Bodies& bodies);
// ifm_commands_ops.cpp: IfmMasterDriver.IfmMasterCommands.
void add_ifm_commands_ops(family::Bodies& bodies);
// ifm_usb_link.cpp and ifm_usb_family.cpp: the USB family.
void add_ifm_usb_master_ops(family::Bodies& bodies);
void add_ifm_usb_base_ops(family::Bodies& bodies);
void add_ifm_usb_comm_ops(family::Bodies& bodies);
void add_ifm_usb_device_ops(family::Bodies& bodies);
// ifm_ip_comm_ops.cpp, ifm_ip_base_ops.cpp, ifm_ip_master_ops.cpp, ifm_ip_device_ops.cpp: the IP family.
void add_ifm_ip_comm_ops(family::Bodies& bodies);
void add_ifm_ip_base_ops(family::Bodies& bodies);
void add_ifm_ip_master_ops(family::Bodies& bodies);
void add_ifm_ip_device_ops(family::Bodies& bodies);
// ifm_ip_events.cpp: listener registry, notification listener, timer intake; the master's event operations.
void add_ifm_ip_listener_ops(family::Bodies& bodies);
void add_ifm_ip_master_event_ops(family::Bodies& bodies);
// ifm_ip_stream.cpp: streaming through timers and push.
void add_ifm_ip_stream_ops(family::Bodies& bodies);

// `rows` with the bodies of `bodies` attached to the rows of their names; rows without one keep the
// table's fallback. A body that names no row, a row that has a body already, or a name given two bodies
// fails the module load.
inline std::vector<Op> attach_some(std::vector<Op> rows, const family::Bodies& bodies, const char* where) {
    for (const auto& [name, more] : bodies.refilled())
        throw std::logic_error(std::string(where) + "." + name + " is given " + std::to_string(more + 1) + " bodies");
    for (const auto& [name, body] : bodies.all()) {
        bool found = false;
        for (Op& op : rows)
            if (op.name == name) {
                if (op.impl) throw std::logic_error(std::string(where) + "." + name + " has a body of its own");
                op.impl = body.impl;
                found = true;
            }
        if (!found) throw std::logic_error(std::string(where) + ": the body " + name + " names no row");
    }
    return rows;
}

}  // namespace tv::ifm
