// md_list, md_get and md_set: the key/value metadata of a volume on the
// command line.  Keys and values are the user's own bytes: values travel
// on standard input and output exactly as stored (zero bytes and trailing
// newlines included), and reach the index only as bound SQL parameters.
//
// Each returns 0, or -1 with `error` set for zemio_main to print.
#pragma once

#include "base/error.h"

namespace zemio {

// Prints every key of the volume `file=`, one per line.
int md_list(ErrorSlot &error);
// Writes the value of `key=` to standard output; nothing for a missing key.
int md_get(ErrorSlot &error);
// Stores standard input as the value of `key=`, or deletes the key (`delete`).
int md_set(ErrorSlot &error);

}  // namespace zemio
