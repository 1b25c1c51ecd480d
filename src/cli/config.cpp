/*
 * Holds the process-wide option record; a reset replaces it whole, module pointers included.
 */
#include "cli/config.h"

namespace zemio {

Config config;

void config_clear() { config = Config{}; }

}  // namespace zemio
