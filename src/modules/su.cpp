#include "modules/su.h"

namespace zemio {

namespace {
trace_module su_functions;
}

void su_init() {
  su_functions.name = "su";
  io_module_register("su", &su_functions);
}

}  // namespace zemio
