/*
 * Moves the fixed header between a struct and its 25 stored bytes, and works out where the parts
 * after it lie. Storing and loading use the same hand-written offsets, so a change to one must be
 * mirrored in the other. The layout depends only on the extents and tail size.
 */
#include "comp/dct_payload.h"

#include <limits>

#include "comp/dct_endian.h"

namespace zemio {

void store_dct_header(unsigned char *out, const dct_header &header) {
  store_little_endian_double(out, header.scale);
  store_little_endian<uint32_t>(out + 8, header.extents.x);
  store_little_endian<uint32_t>(out + 12, header.extents.y);
  store_little_endian<uint32_t>(out + 16, header.extents.z);
  store_little_endian<uint32_t>(out + 20, header.payload_size);
  out[24] = header.flags;
}

dct_header load_dct_header(const unsigned char *in) {
  dct_header h;
  h.scale = load_little_endian_double(in);
  h.extents.x = load_little_endian<uint32_t>(in + 8);
  h.extents.y = load_little_endian<uint32_t>(in + 12);
  h.extents.z = load_little_endian<uint32_t>(in + 16);
  h.payload_size = load_little_endian<uint32_t>(in + 20);
  h.flags = in[24];
  return h;
}

bool dct_layout_for(const dct_extents &extents, size_t extra, dct_layout &layout) {
  if (extents.x == 0 || extents.y == 0 || extents.z == 0) return false;
  // Extents are 32-bit each, so n fits in 96 bits at most: check each
  // product before it can wrap.
  constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
  const uint64_t xy = uint64_t{extents.x} * extents.y;
  if (xy > limit) return false;
  const uint64_t n = xy * extents.z;
  if (n > limit) return false;
  const uint64_t b = (n + 7) / 8;
  // With extents 64, 64, 64 and no tail, n = 262144 and b = 32768, so the codes start at 25 +
  // 65536 = 65561 and the largest payload is 65561 + 4 * 327680 = 1376281.
  const uint64_t largest = DCT_HEADER_BYTES + 2 * b + 4 * (n + (n + 3) / 4) + uint64_t{extra};
  // A huge extra could wrap the sum to a small number, so it is tested by itself.
  if (extra > limit || largest > limit) return false;

  layout.samples = n;
  layout.bitmap_bytes = static_cast<size_t>(b);
  layout.nan_bitmap_at = DCT_HEADER_BYTES;
  layout.zero_bitmap_at = DCT_HEADER_BYTES + layout.bitmap_bytes;
  layout.codes_at = DCT_HEADER_BYTES + 2 * layout.bitmap_bytes;
  layout.extra = extra;
  layout.working_buffer_bytes = static_cast<size_t>(largest);
  return true;
}

}  // namespace zemio
