// libFuzzer target: DCT brick payloads, as a reader gets them from a data
// file.
//
// The first input byte chooses the brick's extents and tail length (bits 0-2
// and 4-5) and how the rest is used (bits 3 and 6):
//   bit 3 clear  the rest is the stored brick itself: a zlib stream;
//   bit 3 set    the rest is the payload, zlib-compressed here so that the
//                fuzzer spends its time inside the payload, not in inflate;
//   bit 6 set    (with bit 3) the header's extents and payload size are
//                made to agree with the brick first, to go past the header
//                checks into bitmaps and codes.
// Every input must decode or give an error: never a crash, an overrun, a
// leak, undefined behaviour or an exit.  The brick buffers are exactly as
// large as the brick, so that AddressSanitizer sees any write past them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comp/dct_decompress.h"
#include "comp/dct_endian.h"
#include "comp/dct_payload.h"
#include "comp/zlib_comp.h"

namespace {

using namespace zemio;

constexpr dct_extents EXTENTS[8] = {
    {1, 1, 1}, {8, 1, 1}, {16, 3, 1}, {7, 2, 3}, {64, 4, 1}, {5, 9, 1}, {33, 1, 2}, {1, 17, 1},
};
constexpr size_t TAIL_BEYOND_BITMAP[4] = {4, 0, 1, 7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const dct_extents extents = EXTENTS[selector & 7];
  const size_t extra = present_bitmap_bytes(extents) + TAIL_BEYOND_BITMAP[(selector >> 4) & 3];
  std::vector<unsigned char> rest(data + 1, data + size);

  std::vector<unsigned char> source;
  if (selector & 8) {
    if ((selector & 64) && rest.size() >= DCT_HEADER_BYTES) {
      store_little_endian<uint32_t>(rest.data() + 8, extents.x);
      store_little_endian<uint32_t>(rest.data() + 12, extents.y);
      store_little_endian<uint32_t>(rest.data() + 16, extents.z);
      store_little_endian<uint32_t>(rest.data() + 20, static_cast<uint32_t>(rest.size()));
    }
    source.resize(rest.size() + rest.size() / 100 + 64);
    ErrorSlot zip_error;
    const int64_t n = zlib_compress(source.data(), source.size(), rest.data(), rest.size(), zip_error);
    if (n < 0) return 0;
    source.resize(static_cast<size_t>(n));
  } else {
    source = std::move(rest);
  }

  std::vector<unsigned char> samples(extents.samples() * 4);
  std::vector<unsigned char> tail(extra);
  ErrorSlot error;
  const int64_t length = dct_decompress(samples, extents, tail, source, false, error);
  if (length < 0 && !error) __builtin_trap();                               // failure without a reason
  if (length >= 0 && (error || length < int64_t(DCT_HEADER_BYTES))) __builtin_trap();  // success and an error
  return 0;
}
