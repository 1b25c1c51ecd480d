// How the program ends a run that failed.  Only the command line ends the
// process: the core returns its failures as error records, and these print
// them and pick the status.
#pragma once

#include "base/error.h"

namespace zemio {

// Prints an error line, then aborts when the verbose option is on, else
// exits with status 1.
[[noreturn]] void fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the run the way fatal does, after a message was printed some other way.
[[noreturn]] void fatal_exit();
// Prints the error record as the run's last line and ends it as fatal does.
[[noreturn]] void fail_with(const ErrorSlot &error);

}  // namespace zemio
