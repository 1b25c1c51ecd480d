// Program entry: mode choice, help, usage, version and the end of a run.
#pragma once

#include <string>
#include <vector>

namespace zemio {

inline constexpr const char *ZEMIO_VERSION = "20120522";
inline constexpr const char *ZEMIO_BUILD_ID = "Vexor-2.6.0-205221-m";

// The whole program; returns the exit status (or exits by itself).
int zemio_main(int argc, char **argv);

// Chooses the mode from args[1], parses the remaining arguments into the
// configuration, validates them and creates the trace modules.  Returns
// only when the run is to go on; help, version, bad modes and bad options
// end the process here.
void parse_options(std::vector<std::string> args);

// Version line, general help, and the help of every mode's options, to
// standard error.
void print_full_help();

// Prints "<prefix>: Error: <message>" (when a message is given), the version
// line, the general help and the help of the current context to standard
// error, and exits with status 1.  Messages end in their own newline.
[[noreturn]] void usage(const char *message);

}  // namespace zemio
