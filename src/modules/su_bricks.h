// "su-bricks": SU traces packed into a brick volume.
#pragma once

#include "modules/module.h"

namespace zemio {

// Registers the "su-bricks" module.
void su_brick_init();

}  // namespace zemio
