// One-shot zlib compression of a brick: the stored form is exactly one
// standard zlib stream (RFC 1950 framing around deflate data) made at zlib's
// default level, with nothing added.  Header bricks of every compressed
// volume, every brick of zlib volumes and the outer layer of DCT payloads
// use it.
//
// Both functions keep all their state on the stack and may be called from
// several threads at once (the writer, the compression workers, readers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace zemio {

// Compresses `source` into `destination`.  Returns the stored length, or -1:
//  - with `error` set (code 1041) when zlib failed;
//  - with `error` untouched when the stream does not fit in `capacity`.  A
//    brick given its own size as capacity is then stored raw, so
//    compression never makes a stored brick larger.
int64_t zlib_compress(void *destination, size_t capacity, const void *source, size_t length,
                      ErrorSlot &error);

// Inflates one whole stream from `source` into `destination`.  Returns the
// number of bytes produced, or -1 with `error` set (code 1041, naming the
// zlib code) when the stream is damaged, truncated or does not fit in
// `capacity`.  Never writes past `capacity`.
int64_t zlib_decompress(void *destination, size_t capacity, const void *source, size_t length,
                        ErrorSlot &error);

}  // namespace zemio
