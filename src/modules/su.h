// "su": Seismic Unix trace streams.
#pragma once

#include "modules/module.h"

namespace zemio {

// Registers the "su" module.
void su_init();

}  // namespace zemio
