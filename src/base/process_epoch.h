// Which process this is, asked often and cheaply.
//
// Objects that own threads (the tile writer) note the epoch when they are
// made; a different epoch later means they are in a child forked from
// their process (a death test, say), which has their memory but not their
// threads.  Asking the system for the process id costs a system call,
// which the tile writer used to make several times per batch of traces;
// the epoch is one load.
#pragma once

#include <cstdint>

namespace zemio {

// A number that changes in the child at every fork() and never otherwise.
uint64_t process_epoch();

}  // namespace zemio
