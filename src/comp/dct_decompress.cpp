/*
 * Restores a brick from its zlib stream by undoing the compression steps in reverse. The payload
 * is checked from the outside in: length, header, room for the fixed parts, then the codes. Each
 * check makes the next read or subtraction valid, so their order matters. The samples are rebuilt
 * in a local array, and the caller's samples and tail are written only after every check has
 * passed.
 */
#include "comp/dct_decompress.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/runtime.h"
#include "comp/dct_codes.h"
#include "comp/dct_quantise.h"
#include "comp/dct_transform.h"
#include "comp/zlib_comp.h"

namespace zemio {

int64_t dct_decompress(std::span<unsigned char> samples, const dct_extents &extents, std::span<unsigned char> tail,
                       std::span<const unsigned char> source, bool verbose, ErrorSlot &error) {
  dct_layout layout;
  // The tail must cover the present-trace bitmap because the payload's copy of it, of the same
  // length, is read as that bitmap below.
  if (!dct_layout_for(extents, tail.size(), layout) || samples.size() != layout.samples * sizeof(float) ||
      tail.size() < present_bitmap_bytes(extents)) {
    set_data_error(error,
                   "programmer error: DCT decompression of a brick of (%u,%u,%u) given %zu sample bytes and "
                   "%zu tail bytes",
                   extents.x, extents.y, extents.z, samples.size(), tail.size());
    return -1;
  }
  if (verbose)
    debug_line(__FILE__, __LINE__, "dct_decompress", "x %u y %u z %u\n", extents.x, extents.y, extents.z);

  std::vector<unsigned char> payload(layout.working_buffer_bytes);
  const int64_t length = zlib_decompress(payload.data(), payload.size(), source.data(), source.size(), error);
  if (length < 0) return -1;
  const size_t size = static_cast<size_t>(length);

  if (size < DCT_HEADER_BYTES) {
    set_data_error(error,
                   "The dct payload decompressed to %ld bytes which isn't enough for a %zu byte dct payload header",
                   static_cast<long>(length), DCT_HEADER_BYTES);
    return -1;
  }
  const dct_header header = load_dct_header(payload.data());
  // The offsets in layout come from the caller's extents, so they fit this payload only if the
  // header names the same ones.
  if (!(header.extents == extents)) {
    set_data_error(error,
                   "The caller's brick dimensions of (%u,%u,%u) do not match the DCT header dimensions of "
                   "(%u,%u,%u)",
                   extents.x, extents.y, extents.z, header.extents.x, header.extents.y, header.extents.z);
    return -1;
  }
  if (header.payload_size != size) {
    set_data_error(error,
                   "The dct payload decompressed to %ld bytes while the dct payload header recorded a payload "
                   "size of %u bytes",
                   static_cast<long>(length), header.payload_size);
    return -1;
  }
  // Guarantees that tail_at is not below codes_at, so the unsigned subtractions below cannot wrap.
  if (size < layout.codes_at + layout.extra) {
    set_data_error(error, "The dct payload of %ld bytes is too short for its two %zu byte bitmaps and %zu trailing bytes",
                   static_cast<long>(length), layout.bitmap_bytes, layout.extra);
    return -1;
  }

  const size_t tail_at = size - layout.extra;
  std::vector<int32_t> codes(layout.samples);
  // The span stops where the tail starts, so a damaged code cannot take tail bytes as its value.
  const dct_decode_result decoded =
      byte_decode(std::span<const unsigned char>(payload.data() + layout.codes_at, tail_at - layout.codes_at), codes);
  if (!decoded.complete) {
    set_data_error(error, "The dct payload ended after %zu of its %llu coefficient codes", decoded.decoded,
                   static_cast<unsigned long long>(layout.samples));
    return -1;
  }
  // The codes must end exactly at the tail. With codes at 33 and the tail at 73, they have to
  // consume 40 bytes; 38 would leave two unexplained bytes and is an error.
  if (layout.codes_at + decoded.consumed != tail_at) {
    set_data_error(error, "The dct payload has %zu bytes between its last coefficient code and its %zu trailing bytes",
                   tail_at - layout.codes_at - decoded.consumed, layout.extra);
    return -1;
  }
  const bool no_coefficients = header.flags & DCT_FLAG_NO_COEFFICIENTS;
  // The scale matters only when there are coefficients, so a flagged brick is not refused for it.
  if (!no_coefficients && !std::isfinite(header.scale)) {
    set_data_error(error, "The dct payload header records an invalid scale (%g)", header.scale);
    return -1;
  }

  // The present-trace bitmap is read from the payload's tail, since the caller's tail is output
  // and not yet filled.
  const dct_brick_bitmaps bitmaps{payload.data() + layout.nan_bitmap_at, payload.data() + layout.zero_bitmap_at,
                                  payload.data() + tail_at};
  std::unique_ptr<dct_transform> transform;
  // Without coefficients the transform stays null, and dct_reconstruct is told so by the flag.
  if (!no_coefficients) {
    transform = dct_transform::make(extents, error);
    if (!transform) return -1;
  }
  std::vector<float> rebuilt(layout.samples);
  dct_reconstruct(codes, header.scale, no_coefficients, extents, bitmaps, transform.get(), rebuilt, verbose);
  // Samples are handed back as bytes in native float order, copied so that the destination needs
  // no float alignment.
  std::memcpy(samples.data(), rebuilt.data(), samples.size());
  std::memcpy(tail.data(), payload.data() + tail_at, layout.extra);
  return length;
}

}  // namespace zemio
