#pragma once
// The remote view queues exactly what goes on the wire.
#include "vx/net/input.hpp"

namespace vx::runtime {

using InputEvent = net::InputEvent;
using InputKind = net::InputKind;

}  // namespace vx::runtime
