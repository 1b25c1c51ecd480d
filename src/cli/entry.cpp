#include "cli/entry.h"

#include "base/runtime.h"

namespace zemio {

int zemio_main(int argc, char **argv) {
  zemio_init("zemio");
  return 0;
}

}  // namespace zemio
