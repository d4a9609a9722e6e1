// The URL loading threads poll by the process's one PollGate (see
// platform/dispatch/poll_gate.h), as every other polling thread does.
#pragma once

#include "platform/dispatch/poll_gate.h"

namespace platform::urlloading {

using PollGate = dispatch::PollGate;

}  // namespace platform::urlloading
