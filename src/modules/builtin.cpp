/*
 * Registers the two SU modules once per process, however often it is called.
 */
#include "modules/module.h"
#include "modules/su.h"
#include "modules/su_bricks.h"

namespace zemio {

void register_builtin_modules() {
  static const bool registered = [] {
    su_init();
    su_brick_init();
    return true;
  }();
  (void)registered;
}

}  // namespace zemio
