// Source and receiver coordinates of interpolated traces.
//
// SU headers hold coordinates as 32-bit integers with a shared scale word,
// `scalco` (byte 70, 2 bytes): a positive scalco multiplies the stored
// values, a negative one divides them, 0 and 1 leave them alone.  A trace
// interpolated between grid nodes lies between their coordinates, so its
// coordinates have a fractional part the source scale cannot hold.  They are
// stored with up to two more decimals than the source had, as many as the
// 32-bit fields and the scale word allow.
#pragma once

#include <cstdint>

namespace zemio {

// The coordinate words of one SU header.
struct su_coordinates {
  int32_t scalco = 0;  // 2 bytes on disk
  int32_t sx = 0;
  int32_t sy = 0;
  int32_t gx = 0;
  int32_t gy = 0;
  bool operator==(const su_coordinates &) const = default;
};

// The same coordinates, unscaled values in the units of some scalco.
struct coordinate_values {
  double sx = 0;
  double sy = 0;
  double gx = 0;
  double gy = 0;
};

// Reads and writes the words of a 240-byte header (this machine's order).
su_coordinates su_read_coordinates(const unsigned char *header);
void su_write_coordinates(unsigned char *header, const su_coordinates &c);

// `value` stored under scalco `from`, re-expressed in the units of `to`.
// A positive scalco multiplies stored values, a negative one divides them.
double rescale_coordinate(double value, int32_t from, int32_t to);

// Stores coordinates given in the units of `source_scalco` with the best
// precision that fits.  p extra decimals (2, else 1, else 0) are kept when
// every value times 10^p stays below 2^31 in magnitude and the new scale
// word, 10^p times finer than the source's, still fits the SEG-Y range
// (|scalco| <= 10000): a source scalco of -100 becomes -10000 with p = 2, a
// source scalco of 0 or 1 becomes -100.  Values are truncated toward zero.
// A source scalco that is not a power of ten keeps its scale and the values
// are stored unscaled.  Values too large for 32 bits even then (only
// possible when neighbours were stored with very different scales) are
// stored one or more decimals coarser, with a matching scale word.
su_coordinates get_max_precision(int32_t source_scalco, const coordinate_values &values);

// The same, in place on a header: the header's scalco is the source scale
// and is replaced, together with sx, sy, gx and gy.
void get_max_precision(unsigned char *header, double sx, double sy, double gx, double gy);

// 10 to the power x for whole x >= 0, by repeated multiplication.
float exp10f_whole(int x);

}  // namespace zemio
