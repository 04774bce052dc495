// Bodies of the Balluff web master and its two command sets, by operation name, for the class statement of
// balluff.cpp to attach: page access (balluff_web_ops.cpp), construction and information (balluff_info_ops.cpp)
// and the command sets (balluff_command_ops.cpp).
#pragma once

#include "common/family/bodies.hpp"

namespace tv::balluff {

void add_balluff_master_ops(family::Bodies& bodies);
void add_balluff_web_ops(family::Bodies& bodies);
void add_balluff_v1_ops(family::Bodies& bodies);
void add_balluff_v2_ops(family::Bodies& bodies);

}  // namespace tv::balluff
