// The port's own log category, "core": every file of the port logs through it.
#pragma once

#include "rex/logging.h"

namespace tbx {

// Registered on the first call (thread-safe) and reused afterwards.
rex::LogCategoryId CoreLogCategory();

}  // namespace tbx
