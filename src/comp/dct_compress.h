// Lossy DCT compression of one sample brick.
//
// A sample brick holds n = x * y * z 32-bit float samples, trace after
// trace (sample i belongs to trace i / x), and ends in a tail of `extra`
// bytes: the present-trace bitmap (one bit per trace, least significant
// first) and the checksum word.  The brick's samples go through a DCT-IV
// (dct_transform.h), one uniform step quantises the coefficients so that the
// rebuilt brick meets an SNR target (dct_step_search.h, dct_snr.h), the
// codes are byte-coded (dct_codes.h) into a payload (dct_payload.h) and the
// payload is zlib-compressed into the destination (zlib_comp.h).
//
// What survives exactly: NaN samples and exact zeros (their bitmaps), the
// tail bytes, and absent traces (they read back as quiet NaN).  A brick
// whose present traces hold only NaN and zeros has no coefficients at all
// (flags bit 0).
//
// Infinite samples cannot be quantised: one of them would spread over every
// coefficient of the brick, and the payload has no way to bring back a
// +inf or -inf.  Such a brick is refused (infinite_samples) so that the
// caller stores it raw and every sample, infinities included, reads back
// bit for bit.
//
// Thread safety: may run in several threads at once.  FFTW planning is
// serialised by fftw_planner_mutex(); the step memory has its own mutex.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "comp/dct_payload.h"
#include "comp/dct_step_search.h"

namespace zemio {

struct dct_compress_settings {
  double snr_target = 60.0;  // T: every stored brick has T <= SNR
  bool verbose = false;      // debug lines on standard error
  // Where the search starts from and what it learns; the process-wide
  // memory when null.
  dct_step_memory *step_memory = nullptr;
};

enum class dct_compress_status {
  compressed,           // `length` bytes of one zlib stream are in the destination
  // The three below set no error, and the destination holds nothing of
  // use: the caller stores the brick raw and warns, as for any brick that
  // did not shrink ("dct compression of tile ... didn't save space").
  target_out_of_reach,  // no try reached the SNR target
  does_not_fit,         // the compressed payload is not shorter than the destination
  infinite_samples,     // a present trace holds +inf or -inf
  failed,               // `error` is set (zlib, FFTW, or arguments that break the REQUIRES)
};

struct dct_compress_result {
  dct_compress_status status = dct_compress_status::failed;
  int64_t length = -1;         // stored length when compressed, else -1
  uint64_t payload_bytes = 0;  // the payload before zlib, when one was built
  double scale = 0.0;          // the step stored in the header (0 without coefficients)
  double snr = 0.0;            // the SNR of the stored codes (infinite without coefficients)
  int tries = 0;               // quantise-rebuild-measure passes made
};

// Compresses the brick whose samples are `samples` (n * 4 bytes, native
// order) and whose tail is `tail` (the brick's last `extra` bytes) into
// `destination`; the destination's size is the room, normally the brick's
// uncompressed size, so that compression never makes a brick larger.
// REQUIRES: every extent >= 1; the tail holds at least the present-trace
// bitmap (ceil(y * z / 8) bytes).  A call that breaks these gets `failed`
// with a programmer-error message.
dct_compress_result dct_compress(std::span<unsigned char> destination, std::span<const unsigned char> samples,
                                 const dct_extents &extents, std::span<const unsigned char> tail,
                                 const dct_compress_settings &settings, ErrorSlot &error);

}  // namespace zemio
