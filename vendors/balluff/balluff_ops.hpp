// Bodies of the Balluff web master and its two command sets, by operation name, for the class statement of
// balluff.cpp to attach.
#pragma once

#include "common/family/bodies.hpp"

namespace tv::balluff {

void add_balluff_master_ops(family::Bodies& bodies);
void add_balluff_v1_ops(family::Bodies& bodies);
void add_balluff_v2_ops(family::Bodies& bodies);

}  // namespace tv::balluff
