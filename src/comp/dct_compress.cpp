/*
 * Turns one brick into a zlib stream, or reports why the brick has to be stored raw. Samples are
 * first sorted into absent, NaN, zero, infinite and ordinary; only ordinary ones reach the
 * transform. A search then tries quantising steps, rebuilding the brick and measuring its SNR for
 * each, until it settles on a step. The codes of that step go between the bitmaps and the tail of
 * a payload, which is compressed last. Working arrays and the transform live in per-thread scratch
 * and carry over from brick to brick.
 */
#include "comp/dct_compress.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/runtime.h"
#include "comp/dct_codes.h"
#include "comp/dct_quantise.h"
#include "comp/dct_snr.h"
#include "comp/dct_transform.h"
#include "comp/zlib_comp.h"

namespace zemio {

namespace {

// The brick's samples sorted into what the payload keeps exactly and what
// the transform sees.
struct classified_brick {
  std::vector<float> input;     // the samples
  std::vector<uint8_t> counts;  // 1 where a sample enters the SNR: present, not NaN
  uint64_t ordinary = 0;        // present samples that are neither NaN nor zero
  bool infinite = false;
};

// Samples of absent traces get neither a count nor a bitmap bit; the present-trace bitmap in the
// tail already accounts for them. Both output bitmaps must arrive zeroed, because bits are only
// ever set here.
void classify(std::span<const unsigned char> samples, const dct_extents &extents,
              const unsigned char *present, unsigned char *nan_bitmap, unsigned char *zero_bitmap,
              classified_brick &b) {
  const uint64_t n = extents.samples();
  b.input.resize(n);
  std::memcpy(b.input.data(), samples.data(), n * sizeof(float));
  b.counts.assign(n, 0);
  b.ordinary = 0;
  b.infinite = false;
  const uint64_t traces = extents.traces();
  for (uint64_t t = 0; t < traces; ++t) {
    if (!bitmap_bit(present, t)) continue;
    // Samples lie trace after trace: with x = 4, trace 2 covers samples 8 to 11.
    for (uint64_t i = t * extents.x, end = i + extents.x; i < end; ++i) {
      const float v = b.input[i];
      if (std::isnan(v)) {
        set_bitmap_bit(nan_bitmap, i);
        continue;
      }
      b.counts[i] = 1;
      if (v == 0.0f) {
        set_bitmap_bit(zero_bitmap, i);
      } else if (std::isinf(v)) {
        // One infinity refuses the whole brick, so the half-filled bitmaps and counts left by this
        // early return must not be used.
        b.infinite = true;
        return;
      } else {
        ++b.ordinary;
      }
    }
  }
}

// What one thread's compressions reuse: the transform of the last brick
// shape and the working arrays.  A write compresses brick after brick of
// one shape; making the plan and allocating (and faulting in) these arrays
// for every brick took about a quarter of the time, and the page faults of
// several workers contend in the kernel.  Each thread has its own, so
// nothing here is shared.
struct compress_scratch {
  dct_extents extents;
  std::unique_ptr<dct_transform> transform;
  classified_brick brick;
  std::vector<unsigned char> payload;
  std::vector<int32_t> codes;
  std::vector<double> coefficients;
  std::vector<float> rebuilt;
};

// The reference is to the calling thread's single scratch, so the next compression on that thread
// overwrites whatever this one left in it.
compress_scratch &thread_scratch() {
  thread_local compress_scratch scratch;
  return scratch;
}

// The transform for bricks of `extents`, kept for the next brick.
dct_transform *transform_for(compress_scratch &scratch, const dct_extents &extents, ErrorSlot &error) {
  // The old transform is dropped before the new one is made. If making fails, the pointer stays
  // null and the next call tries again, even for the same extents.
  if (!scratch.transform || !(scratch.extents == extents)) {
    scratch.transform.reset();
    scratch.transform = dct_transform::make(extents, error);
    scratch.extents = extents;
  }
  return scratch.transform.get();
}

}  // namespace

dct_compress_result dct_compress(std::span<unsigned char> destination, std::span<const unsigned char> samples,
                                 const dct_extents &extents, std::span<const unsigned char> tail,
                                 const dct_compress_settings &settings, ErrorSlot &error) {
  dct_compress_result result;
  dct_layout layout;
  // The result starts out as failed with length -1, so the early returns that set an error need
  // not touch it.
  if (!dct_layout_for(extents, tail.size(), layout)) {
    set_data_error(error, "programmer error: cannot DCT-compress a brick of (%u,%u,%u) with %zu tail bytes",
                   extents.x, extents.y, extents.z, tail.size());
    return result;
  }
  const uint64_t n = layout.samples;
  if (samples.size() != n * sizeof(float) || tail.size() < present_bitmap_bytes(extents) ||
      !std::isfinite(settings.snr_target)) {
    set_data_error(error,
                   "programmer error: DCT compression of a brick of (%u,%u,%u) given %zu sample bytes, "
                   "%zu tail bytes and target %g",
                   extents.x, extents.y, extents.z, samples.size(), tail.size(), settings.snr_target);
    return result;
  }
  if (settings.verbose)
    debug_line(__FILE__, __LINE__, "dct_compress", "x %u y %u z %u bitmap_bytes %u \n", extents.x, extents.y,
               extents.z, static_cast<unsigned>(tail.size()));

  compress_scratch &scratch = thread_scratch();
  std::vector<unsigned char> &payload = scratch.payload;
  // The buffer still holds the previous brick's payload; zeroing it gives the bitmaps the clear
  // start that classify relies on.
  payload.assign(layout.working_buffer_bytes, 0);
  const dct_brick_bitmaps bitmaps{payload.data() + layout.nan_bitmap_at, payload.data() + layout.zero_bitmap_at,
                                  tail.data()};
  classified_brick &brick = scratch.brick;
  classify(samples, extents, tail.data(), payload.data() + layout.nan_bitmap_at,
           payload.data() + layout.zero_bitmap_at, brick);
  if (brick.infinite) {
    result.status = dct_compress_status::infinite_samples;
    return result;
  }

  dct_header header;
  header.extents = extents;
  std::vector<int32_t> &codes = scratch.codes;
  codes.assign(n, 0);
  // With no ordinary sample the bitmaps alone describe the brick, so no transform or search is
  // needed. The codes stay all zero but are still written, one byte per sample, because the
  // decoder expects a code for every sample whatever the flag says.
  if (brick.ordinary == 0) {
    header.flags = DCT_FLAG_NO_COEFFICIENTS;
    result.snr = std::numeric_limits<double>::infinity();
  } else {
    dct_transform *const transform = transform_for(scratch, extents, error);
    if (!transform) return result;
    const std::span<double> in = transform->input();
    for (uint64_t i = 0; i < n; ++i) {
      // Absent, NaN and zero samples all enter as 0.0. A NaN let through here would make the
      // coefficients NaN, as each one sums over the input.
      const bool ordinary = brick.counts[i] && !bitmap_bit(bitmaps.zero, i);
      in[i] = ordinary ? brick.input[i] : 0.0;
    }
    transform->run();
    std::vector<double> &coefficients = scratch.coefficients;
    // dct_reconstruct is handed this same transform during the search, so the coefficients are
    // copied out first and every try quantises the same values.
    coefficients.assign(transform->output().begin(), transform->output().end());
    double sum = 0.0;
    for (const double c : coefficients) sum += std::fabs(c);
    // The mean absolute coefficient gives the search the magnitude of this brick's data. It
    // divides by all n samples, including those entered as zero.
    const double mean = sum / static_cast<double>(n);

    std::vector<float> &rebuilt = scratch.rebuilt;
    rebuilt.resize(n);
    double quantised_with = 0.0;
    // Each try overwrites codes and rebuilt. The SNR is taken on the rebuilt samples, over present
    // samples that are not NaN, so it measures what a reader would get back.
    const auto try_step = [&](double step) {
      uniform_quant(coefficients, step, codes, settings.verbose);
      quantised_with = step;
      dct_reconstruct(codes, step, false, extents, bitmaps, transform, rebuilt, settings.verbose);
      return measure_snr(brick.input, rebuilt, brick.counts).snr;
    };
    dct_step_memory &memory = settings.step_memory ? *settings.step_memory : process_step_memory();
    const step_search_outcome found =
        quant_to_snr_target(mean, settings.snr_target, memory, try_step, settings.verbose);
    result.tries = found.tries;
    if (found.result == step_search_result::out_of_reach) {
      result.status = dct_compress_status::target_out_of_reach;
      return result;
    }
    // The codes belong to the last step tried, which need not be the one chosen. If 0.5 and then
    // 0.7 were tried and 0.5 was chosen, the codes are made again with 0.5; otherwise they would
    // disagree with the scale in the header.
    if (quantised_with != found.step) uniform_quant(coefficients, found.step, codes, settings.verbose);
    header.scale = found.step;
    result.snr = found.snr;
  }
  result.scale = header.scale;

  dct_code_counts counts;
  const size_t code_bytes = byte_encode(codes, payload.data() + layout.codes_at, counts);
  if (settings.verbose)
    debug_line(__FILE__, __LINE__, "byte_encode", "1: %lu 2: %lu 4: %lu\n",
               static_cast<unsigned long>(counts.one_byte), static_cast<unsigned long>(counts.three_byte),
               static_cast<unsigned long>(counts.five_byte));
  // The tail follows the last code directly: with codes at 33 and 40 code bytes it starts at 73.
  // No offset is stored, as the decoder finds it by counting back from the payload's end.
  const size_t tail_at = layout.codes_at + code_bytes;
  std::memcpy(payload.data() + tail_at, tail.data(), tail.size());
  const size_t payload_bytes = tail_at + tail.size();
  header.payload_size = static_cast<uint32_t>(payload_bytes);  // bounded by dct_layout_for
  // The header sits at the front but is written last, because the payload size is known only once
  // the codes and tail are in place.
  store_dct_header(payload.data(), header);
  result.payload_bytes = payload_bytes;

  // A slot of its own shows whether this zlib call failed even if the caller's slot was already
  // set; an earlier error there is kept.
  ErrorSlot zlib_error;
  const int64_t stored =
      zlib_compress(destination.data(), destination.size(), payload.data(), payload_bytes, zlib_error);
  if (zlib_error) {
    if (!error) error = zlib_error;
    return result;
  }
  // A stored brick as long as the raw one would read back as a raw brick:
  // only a shorter one counts as compressed.
  if (stored < 0 || static_cast<uint64_t>(stored) >= destination.size()) {
    result.status = dct_compress_status::does_not_fit;
    return result;
  }
  result.status = dct_compress_status::compressed;
  result.length = stored;
  return result;
}

}  // namespace zemio
