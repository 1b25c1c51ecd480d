// libFuzzer target: the zlib expansion of a stored brick.
//
// The first two input bytes give the room the brick has (0 to 65535
// bytes); the rest is the stored stream.  The expansion must stay inside
// that room and either give a length with no error or fail with one.  The
// same bytes, compressed and expanded again into exactly their own length,
// come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comp/zlib_comp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zemio;
  if (size < 2) return 0;
  const size_t room = static_cast<size_t>(data[0]) << 8 | data[1];
  const uint8_t *stream = data + 2;
  const size_t stream_bytes = size - 2;

  // Exactly `room` bytes, so that the sanitizer sees any write past them.
  std::vector<unsigned char> brick(room);
  ErrorSlot error;
  const int64_t got = zlib_decompress(brick.data(), room, stream, stream_bytes, error);
  if (got < -1 || got > static_cast<int64_t>(room)) __builtin_trap();
  if ((got == -1) != static_cast<bool>(error)) __builtin_trap();

  // Round trip of the input itself (a brick is never empty).
  if (stream_bytes == 0) return 0;
  std::vector<unsigned char> packed(stream_bytes + 64);
  ErrorSlot pack_error;
  const int64_t stored = zlib_compress(packed.data(), packed.size(), stream, stream_bytes, pack_error);
  if (pack_error) __builtin_trap();
  if (stored < 0) return 0;  // did not fit: a brick would be stored raw
  std::vector<unsigned char> back(stream_bytes);
  ErrorSlot unpack_error;
  const int64_t expanded = zlib_decompress(back.data(), back.size(), packed.data(),
                                           static_cast<size_t>(stored), unpack_error);
  if (expanded != static_cast<int64_t>(stream_bytes) || unpack_error) __builtin_trap();
  if (stream_bytes && std::memcmp(back.data(), stream, stream_bytes) != 0) __builtin_trap();
  return 0;
}
