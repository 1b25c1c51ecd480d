// The check of every tile of a volume: the way back after an interrupted
// update, and a way to vouch for a volume at any time.
//
// Each indexed tile is read whole (and expanded, for a compressed volume)
// and must hold up: every brick of an uncompressed tile matches its
// checksum; from version 3 on, every sample brick's present-trace bitmap
// agrees with the header brick's (with the first sample brick's when the
// volume stores no headers), and at least one trace is present -- a tile
// is only ever indexed once a trace was written into it, so an empty one
// is what a lost write leaves.  When every tile holds up, a volume whose
// update was interrupted gets its trace count (and, for ordinary volumes,
// the extents of its traces) from the tiles and is marked complete again;
// one tile that fails leaves it marked.  A complete volume is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "brick/brick_module.h"

namespace zemio {

struct volume_check_outcome {
  uint64_t tiles = 0;         // tiles checked
  uint64_t traces = 0;        // traces present in them
  uint64_t tiles_failed = 0;  // tiles that did not hold up
  std::vector<std::string> failures;  // why, one line per failed tile
  bool interrupted_update = false;    // the volume was marked so when opened
};

// Checks every tile of a volume opened (read-write) in MODE_CHECK, and, when
// the volume was marked as an interrupted update and every tile holds up,
// sets its header for close to store it complete.  0 when every tile holds
// up; -1 otherwise, with `error` saying how many failed (the volume is
// then left as it was).
int brick_check_volume(brick_module &bm, volume_check_outcome &outcome, ErrorSlot &error);

}  // namespace zemio
