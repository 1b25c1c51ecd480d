#include "comp/zlib_comp.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace zemio {

namespace {

// zlib counts in 32-bit uInt.  Bricks are far smaller; a larger output room
// is simply not offered (it could only matter for output over 4 GiB).
constexpr size_t UINT_LIMIT = std::numeric_limits<uInt>::max();

uInt clamp_room(size_t n) { return static_cast<uInt>(std::min(n, UINT_LIMIT)); }

// Ends the stream on every path out.
struct deflate_stream {
  z_stream z{};
  bool live = false;
  ~deflate_stream() {
    if (live) deflateEnd(&z);
  }
};

struct inflate_stream {
  z_stream z{};
  bool live = false;
  ~inflate_stream() {
    if (live) inflateEnd(&z);
  }
};

}  // namespace

int64_t zlib_compress(void *destination, size_t capacity, const void *source, size_t length,
                      ErrorSlot &error) {
  if (length > UINT_LIMIT) {
    set_data_error(error, "zlib compression failed (input of %zu bytes is too large)", length);
    return -1;
  }
  deflate_stream s;
  const int init = deflateInit(&s.z, Z_DEFAULT_COMPRESSION);
  if (init != Z_OK) {
    set_data_error(error, "zlib compression failed (init returned %ld)", static_cast<long>(init));
    return -1;
  }
  s.live = true;
  s.z.next_in = static_cast<Bytef *>(const_cast<void *>(source));
  s.z.avail_in = static_cast<uInt>(length);
  s.z.next_out = static_cast<Bytef *>(destination);
  s.z.avail_out = clamp_room(capacity);

  const int rc = deflate(&s.z, Z_FINISH);
  if (rc == Z_STREAM_END) return static_cast<int64_t>(s.z.total_out);
  // Out of room before the end of the stream: not an error, the caller
  // stores the brick raw.  zlib says Z_OK when it made some progress and
  // Z_BUF_ERROR when it could make none (no room at all).
  if (rc == Z_OK || rc == Z_BUF_ERROR) return -1;
  set_data_error(error, "zlib compression failed (deflate returned %ld)", static_cast<long>(rc));
  return -1;
}

int64_t zlib_decompress(void *destination, size_t capacity, const void *source, size_t length,
                        ErrorSlot &error) {
  inflate_stream s;
  // Set before init: inflateInit may look at the first input bytes.
  s.z.next_in = static_cast<Bytef *>(const_cast<void *>(source));
  s.z.avail_in = static_cast<uInt>(std::min(length, UINT_LIMIT));
  const int init = inflateInit(&s.z);
  if (init != Z_OK) {
    set_data_error(error, "zlib decompression failed (init returned %ld)", static_cast<long>(init));
    return -1;
  }
  s.live = true;
  s.z.next_out = static_cast<Bytef *>(destination);
  s.z.avail_out = clamp_room(capacity);

  // A stream longer than zlib's counter cannot be a brick; inflating what
  // fits of it ends in a truncation error below.
  const int rc = inflate(&s.z, Z_FINISH);
  if (rc == Z_STREAM_END) return static_cast<int64_t>(s.z.total_out);
  set_data_error(error, "zlib decompression failed (inflate returned %ld)", static_cast<long>(rc));
  return -1;
}

}  // namespace zemio
