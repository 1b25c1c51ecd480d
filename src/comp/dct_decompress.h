// Decompression of one DCT sample brick (see dct_compress.h for the brick
// and dct_payload.h for the payload).
//
// Every damaged payload is an error in the record (domain zemio, code
// 1041), never a crash: the zlib layer's own errors, then
//   "The dct payload decompressed to %ld bytes which isn't enough for a %zu
//    byte dct payload header"
//   "The caller's brick dimensions of (%u,%u,%u) do not match the DCT header
//    dimensions of (%u,%u,%u)"
//   "The dct payload decompressed to %ld bytes while the dct payload header
//    recorded a payload size of %u bytes"
// and for payloads whose header is sound but whose body is not:
//   "The dct payload of %ld bytes is too short for its two %zu byte bitmaps
//    and %zu trailing bytes"
//   "The dct payload ended after %zu of its %llu coefficient codes"
//   "The dct payload has %zu bytes between its last coefficient code and its
//    %zu trailing bytes"
//   "The dct payload header records an invalid scale (%g)"
// The brick is written only when the payload is sound.
//
// Thread safety: may run in several threads at once (FFTW planning is
// serialised by fftw_planner_mutex()).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "comp/dct_payload.h"

namespace zemio {

// Decompresses `source` (one zlib stream holding a payload) into the brick's
// samples (`samples`, n * 4 bytes) and tail (`tail`, its last `extra`
// bytes).  Returns the payload length (>= 25), or -1 with `error` set.
// NaN samples come back as quiet NaN (0x7FC00000), exact zeros as +0.0,
// samples of absent traces as quiet NaN.
// REQUIRES: every extent >= 1; `tail` holds at least the present-trace
// bitmap (ceil(y * z / 8) bytes).  A call that breaks these gets -1 with a
// programmer-error message.
int64_t dct_decompress(std::span<unsigned char> samples, const dct_extents &extents, std::span<unsigned char> tail,
                       std::span<const unsigned char> source, bool verbose, ErrorSlot &error);

}  // namespace zemio
