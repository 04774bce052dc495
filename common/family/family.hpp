// The family toolkit: what every master family's C++ uses, compiled once into the shared core library.
#pragma once

#include "common/family/attr_site.hpp"
#include "common/family/bodies.hpp"
#include "common/family/bytes.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/convert.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/ip_device.hpp"
#include "common/family/json.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/log.hpp"
#include "common/family/master_init.hpp"
#include "common/family/names.hpp"
#include "common/family/plain_lock.hpp"
#include "common/family/port_stat.hpp"
#include "common/family/serial_line.hpp"
