#include "modules/su_bricks.h"

namespace zemio {

namespace {
// The volume operations are filled in as the brick engine grows; until then
// the module exists so that every mode can create its instances, and any
// operation on it stops with the "no ... method" message.
trace_module su_brick_functions;
}  // namespace

void su_brick_init() {
  su_brick_functions.name = "su-bricks";
  su_brick_functions.brick = 1;
  io_module_register("su-bricks", &su_brick_functions);
}

}  // namespace zemio
