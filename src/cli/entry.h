// Program entry: mode choice, help, usage, version and the end of a run.
#pragma once

namespace zemio {

// The whole program; returns the exit status (or exits by itself).
int zemio_main(int argc, char **argv);

}  // namespace zemio
