// The 32-bit checksum of bricks and index files.
//
// A Fletcher-style sum with two 16-bit halves, computed modulo 65536 (not
// 65535, as Fletcher's original does): a = seed low half, b = seed high half;
// for every byte x: a += x, b += a.  The result is b << 16 | a.  The seed lets
// a sum continue over several pieces:
//   csum(seed, A+B) == csum(csum(seed, A), B)
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemio {

uint32_t zemio_csum(uint32_t seed, const void *data, size_t length);

}  // namespace zemio
