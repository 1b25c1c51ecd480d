// The check of a tile region just loaded from a data file, before any
// trace is taken from it.
//
// A brick's checksum is a plain sum, so a brick that a lost write left as
// zeros passes it, and its bitmap then says "no trace here": the read
// would quietly return less.  A tile row that points at another tile's
// bytes passes every checksum too.  What a sound region always holds up
// to, and what this checks, in a few comparisons per brick and per trace:
//  - from version 3 on, every sample brick's present-trace bitmap equals
//    the header brick's (or, when the region leaves the header brick out
//    or the volume stores no headers, the first loaded brick's);
//  - at least one trace is present: a tile is only indexed once a trace
//    was written into it;
//  - in SU brick volumes, the location words of every stored trace header
//    (inline, the second field, the fourth field) are those of the slot
//    the trace sits in.
#pragma once

#include <string>

#include "brick/brick_module.h"

namespace zemio {

// "" when the region [ce.c_start, ce.c_start + ce.c_bytes) of `ce.tile`,
// expanded in `ce.c_buf`, holds up; otherwise what is wrong with it.
std::string region_damage(const brick_module &bm, const cache_entry &ce);

}  // namespace zemio
