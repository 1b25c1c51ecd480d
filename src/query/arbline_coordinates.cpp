#include "query/arbline_coordinates.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/runtime.h"
#include "modules/su_header.h"

namespace zemio {

namespace {

constexpr double LIMIT = 2147483648.0;  // 2^31: magnitudes at or above it do not fit
constexpr int MAX_EXTRA_DECIMALS = 2;
// SEG-Y allows scale words of +-1, 10, 100, 1000 and 10000; anything finer
// would not fit the 2-byte field either once it reaches 100000.
constexpr int MAX_SCALE_EXPONENT = 4;

// The signed decimal exponent of a scale word: -2 for -100, 3 for 1000, 0
// for 0 and +-1.  None when the word is not a power of ten.
std::optional<int> scale_exponent(int32_t scalco) {
  if (scalco == 0) return 0;
  int32_t magnitude = std::abs(scalco);
  int exponent = 0;
  while (magnitude % 10 == 0) {
    magnitude /= 10;
    ++exponent;
  }
  if (magnitude != 1) return std::nullopt;
  return scalco < 0 ? -exponent : exponent;
}

// The scale word of a signed decimal exponent: -100 for -2, 1000 for 3.
int32_t scale_word(int exponent) {
  if (exponent < 0) return -static_cast<int32_t>(exp10f_whole(-exponent));
  return static_cast<int32_t>(exp10f_whole(exponent));
}

using four_values = std::array<double, 4>;

bool all_fit(const four_values &v, double factor) {
  for (double x : v)
    if (!(std::fabs(x * factor) < LIMIT)) return false;
  return true;
}

// Truncates toward zero into 32 bits; out-of-range values are held at the
// limits and NaN becomes 0, so no input can make the conversion undefined.
int32_t truncate_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

su_coordinates store(int32_t scalco, const four_values &v) {
  return {scalco, truncate_to_i32(v[0]), truncate_to_i32(v[1]), truncate_to_i32(v[2]),
          truncate_to_i32(v[3])};
}

}  // namespace

su_coordinates su_read_coordinates(const unsigned char *header) {
  return {su_get_i16(header, SU_SCALCO), su_get_i32(header, SU_SX), su_get_i32(header, SU_SY),
          su_get_i32(header, SU_GX), su_get_i32(header, SU_GY)};
}

void su_write_coordinates(unsigned char *header, const su_coordinates &c) {
  su_set_i16(header, SU_SCALCO, c.scalco);
  su_set_i32(header, SU_SX, c.sx);
  su_set_i32(header, SU_SY, c.sy);
  su_set_i32(header, SU_GX, c.gx);
  su_set_i32(header, SU_GY, c.gy);
}

double rescale_coordinate(double value, int32_t from, int32_t to) {
  if (from == to) return value;
  // Through whole-number multiplications and divisions only: 1/100 is not
  // exact in binary, and a value that should come out whole must, or
  // truncation takes one off it.
  double real = from > 0 ? value * from : from < 0 ? value / -static_cast<double>(from) : value;
  return to > 0 ? real / to : to < 0 ? real * -static_cast<double>(to) : real;
}

float exp10f_whole(int x) {
  if (x < 0) programmer_abort("assertion failed: exp10f of a negative exponent (%d)\n", x);
  float result = 1;
  for (int i = 0; i < x; ++i) result *= 10;
  return result;
}

su_coordinates get_max_precision(int32_t source_scalco, const coordinate_values &values) {
  four_values v = {values.sx, values.sy, values.gx, values.gy};
  const std::optional<int> e = scale_exponent(source_scalco);
  // A scale that is not a power of ten cannot be made finer by a power of
  // ten and still mean the same thing: keep it, and the values as they are.
  if (!e) return store(source_scalco, v);

  int p = 0;  // decimals gained (negative: lost)
  // Multiplying step by step, as a person would shift the decimal point,
  // keeps whole-number inputs exact.
  while (p < MAX_EXTRA_DECIMALS && *e - (p + 1) >= -MAX_SCALE_EXPONENT && all_fit(v, 10)) {
    for (double &x : v) x *= 10;
    ++p;
  }
  while (!all_fit(v, 1) && *e - (p - 1) <= MAX_SCALE_EXPONENT) {
    for (double &x : v) x /= 10;
    --p;
  }
  const su_coordinates stored = store(scale_word(*e - p), v);
  ZEMIO_DEBUG("coordinate scale %d (%d decimals gained, source scale %d)\n", stored.scalco, p,
              source_scalco);
  return stored;
}

void get_max_precision(unsigned char *header, double sx, double sy, double gx, double gy) {
  const int32_t source = su_get_i16(header, SU_SCALCO);
  const su_coordinates c = get_max_precision(source, coordinate_values{sx, sy, gx, gy});
  su_write_coordinates(header, c);
}

}  // namespace zemio
