/*
 * Registers the modules inside a static initializer, which C++ runs once even under concurrent
 * first calls.
 */
#include "brick/builtin_modules.h"

#include "brick/su_bricks.h"
#include "modules/segy.h"
#include "modules/su.h"

namespace zemio {

void register_builtin_modules() {
  static const bool registered = [] {
    su_init();
    su_brick_init();
    segy_init();
    return true;
  }();
  (void)registered;
}

}  // namespace zemio
