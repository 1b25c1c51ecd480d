#include "modules/sample_convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byteorder.h"
#include "base/runtime.h"
#include "modules/sample_encode_avx2.h"

// Writing a 16-bit volume spends most of its CPU time here.  On processors
// with AVX2 the encoders' inner loops are hand-written kernels (see
// sample_encode_avx2.h); everywhere else, and for decoding, the code below
// is written for GCC's auto-vectoriser at baseline x86-64:
//  - every chunk is walked in fixed-size blocks of plain loops with no
//    branches inside; special values are handled with bit blends, not ifs;
//  - one pass finds the range (and whether the chunk holds any NaN, zero or
//    null at all), a second pass writes the codes, skipping the masking for
//    chunks of ordinary samples only, which is most chunks of real data;
//  - a partial block is padded into a local block, so no loop needs a scalar
//    epilogue: GCC's -O2 cost model only vectorises loops that do not.

namespace zemio {

namespace {

#define CONVERT_ASSERT_IN(func, expr)                                        \
  do {                                                                       \
    if (!(expr)) assertion_failed(__FILE__, __LINE__, func, #expr);          \
  } while (0)
#define CONVERT_ASSERT(expr) CONVERT_ASSERT_IN(__func__, expr)

[[noreturn]] void assertion_failed(const char *file, int line, const char *func, const char *expr) {
  const char *slash = std::strrchr(file, '/');
  programmer_abort("ERROR:%s:%d:%s: assertion failed: (%s)\n", slash ? slash + 1 : file, line,
                   func, expr);
}

constexpr uint32_t EXPONENT_MASK = 0x7F800000u;
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr size_t RANGE_BYTES = 8;  // f32 minimum + f32 maximum ahead of the codes

// Whether the encoders run their AVX2 kernels.
bool vector_encoder = avx2_available();

inline float quiet_nan() { return std::bit_cast<float>(NAN_WORD); }

// NaN or +-infinity: the exponent bits are all ones.
inline bool is_special(float v) {
  return (std::bit_cast<uint32_t>(v) & EXPONENT_MASK) == EXPONENT_MASK;
}

// The two scaled forms differ in their code width, scale and reserved codes.
// `block` is the number of samples walked per fixed-size loop: a block of
// codes fills one 16-byte vector (8 samples per block measured faster than
// 16 for 16-bit codes; 8-bit codes need 16 to vectorise at all).
struct Form16 {
  using code_t = uint16_t;
  static constexpr int block = 8;
  static constexpr double scale = CODE16_MAX;
  static constexpr bool null_reserved = true;  // -999.25 has a code of its own
  static constexpr uint32_t nan_code = CODE16_NAN;
  static constexpr uint32_t zero_code = CODE16_ZERO;
  static constexpr uint32_t null_code = CODE16_NULL;
  static constexpr uint32_t first_reserved = CODE16_ZERO;
  static constexpr const char *encoder = "compress_samples_4_to_2";
  static constexpr code_form form{2, scale, null_reserved, zero_code, null_code, nan_code};
};

struct Form8 {
  using code_t = uint8_t;
  static constexpr int block = 16;
  static constexpr double scale = CODE8_MAX;
  static constexpr bool null_reserved = false;  // -999.25 is an ordinary value
  static constexpr uint32_t nan_code = CODE8_NAN;
  static constexpr uint32_t zero_code = CODE8_ZERO;
  static constexpr uint32_t null_code = 0;  // unused
  static constexpr uint32_t first_reserved = CODE8_ZERO;
  static constexpr const char *encoder = "compress_samples_4_to_1";
  static constexpr code_form form{1, scale, null_reserved, zero_code, null_code, nan_code};
};

// A sample that takes part in the chunk's range and is scaled into it.
template <class Form>
inline bool is_ordinary(float v) {
  const bool null = Form::null_reserved && v == SU_NULL_VALUE;
  return !is_special(v) & (v != 0.0f) & !null;
}

// cond ? a : b, written as a bit blend: a select between values computed
// unconditionally keeps GCC from sinking the (possibly trapping) arithmetic
// into a branch, which would stop it vectorising the loop.
inline uint32_t blend(bool cond, uint32_t a, uint32_t b) {
  const uint32_t mask = 0u - static_cast<uint32_t>(cond);
  return (a & mask) | (b & ~mask);
}

struct Range {
  float min = INF;
  float max = -INF;
};

// The stored range's difference.  It is taken in single precision, as every
// reader expects, except where that overflows (both ends finite, more than
// FLT_MAX apart): single precision would make the scale infinite and turn
// every sample of the chunk into NaN, so such chunks scale in double.
struct Span {
  double range;
  bool wide;
};

inline Span span_of(float min, float max) {
  const float narrow = max - min;
  if (std::isinf(narrow) && std::isfinite(min) && std::isfinite(max))
    return {static_cast<double>(max) - static_cast<double>(min), true};
  return {static_cast<double>(narrow), false};
}

// ---------------------------------------------------------------------------
// Encoding 4 -> 2 and 4 -> 1 (every version for 8 bits, versions after 1 for
// 16 bits).

template <class Form>
inline void range_block(const unsigned char *src, float lo[Form::block], float hi[Form::block],
                        uint32_t irregular[Form::block]) {
  float v[Form::block];
  std::memcpy(v, src, sizeof v);
  for (int j = 0; j < Form::block; ++j) {
    const bool ordinary = is_ordinary<Form>(v[j]);
    const float l = ordinary ? v[j] : INF;
    const float h = ordinary ? v[j] : -INF;
    lo[j] = l < lo[j] ? l : lo[j];
    hi[j] = h > hi[j] ? h : hi[j];
    irregular[j] |= static_cast<uint32_t>(!ordinary);
  }
}

struct ChunkScan {
  Range range;
  bool all_ordinary;  // no NaN, infinity, zero or reserved null in the chunk
};

template <class Form>
ChunkScan scan_chunk(const unsigned char *src, int n) {
  float lo[Form::block], hi[Form::block];
  uint32_t irregular[Form::block] = {};
  std::fill_n(lo, Form::block, INF);
  std::fill_n(hi, Form::block, -INF);
  int i = 0;
  for (; i + Form::block <= n; i += Form::block) range_block<Form>(src + 4 * i, lo, hi, irregular);
  if (i < n) {
    // The padding repeats the first sample, so it changes neither the range
    // nor whether the chunk is all ordinary.
    float pad[Form::block];
    std::fill_n(pad, Form::block, load<float>(src));
    std::memcpy(pad, src + 4 * i, 4 * static_cast<size_t>(n - i));
    range_block<Form>(reinterpret_cast<const unsigned char *>(pad), lo, hi, irregular);
  }
  ChunkScan scan{Range{}, true};
  uint32_t any_irregular = 0;
  for (int j = 0; j < Form::block; ++j) {
    scan.range.min = lo[j] < scan.range.min ? lo[j] : scan.range.min;
    scan.range.max = hi[j] > scan.range.max ? hi[j] : scan.range.max;
    any_irregular |= irregular[j];
  }
  scan.all_ordinary = any_irregular == 0;
  return scan;
}

// Codes of one block of ordinary samples.
template <class Form>
inline void scale_block(const unsigned char *src, typename Form::code_t out[Form::block], float min,
                        double factor) {
  float v[Form::block];
  std::memcpy(v, src, sizeof v);
  for (int j = 0; j < Form::block; ++j)
    out[j] = static_cast<typename Form::code_t>(
        static_cast<int32_t>(static_cast<double>(v[j] - min) * factor + 0.5));
}

// Codes of one block that may hold special, zero or null samples.
// Non-ordinary samples are scaled as if they were the minimum, so that no
// out-of-range value is ever converted to an integer, and their reserved
// codes are blended in afterwards.
template <class Form>
inline void encode_block(const unsigned char *src, typename Form::code_t out[Form::block], float min,
                         double factor) {
  float v[Form::block];
  std::memcpy(v, src, sizeof v);
  for (int j = 0; j < Form::block; ++j) {
    const float s = v[j];
    const bool special = is_special(s);
    const bool zero = s == 0.0f;
    const bool null = Form::null_reserved && s == SU_NULL_VALUE;
    const bool ordinary = !special & !zero & !null;
    const float x = std::bit_cast<float>(
        blend(ordinary, std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(min)));
    const uint32_t scaled =
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<double>(x - min) * factor + 0.5));
    uint32_t reserved = zero ? Form::zero_code : Form::nan_code;
    if constexpr (Form::null_reserved) reserved = null ? Form::null_code : reserved;
    out[j] = static_cast<typename Form::code_t>(blend(ordinary, scaled, reserved));
  }
}

// The rare chunk whose range overflows single precision: all in double.
template <class Form>
void encode_wide(const unsigned char *src, unsigned char *codes, int n, float min, double range) {
  using code_t = typename Form::code_t;
  const double factor = Form::scale / range;
  for (int i = 0; i < n; ++i) {
    const float s = load<float>(src + 4 * i);
    uint32_t c;
    if (is_special(s))
      c = Form::nan_code;
    else if (Form::null_reserved && s == SU_NULL_VALUE)
      c = Form::null_code;
    else if (s == 0.0f)
      c = Form::zero_code;
    else
      c = static_cast<uint32_t>((static_cast<double>(s) - static_cast<double>(min)) * factor + 0.5);
    store<code_t>(codes + sizeof(code_t) * i, static_cast<code_t>(c));
  }
}

template <class Form>
using block_encoder = void (*)(const unsigned char *, typename Form::code_t *, float, double);

// Codes of a chunk, block by block.  A partial block is padded with the
// minimum, which every encoder maps to a harmless code that is not kept.
template <class Form, block_encoder<Form> encode>
inline void encode_blocks(const unsigned char *src, unsigned char *codes, int n, float min,
                          double factor) {
  using code_t = typename Form::code_t;
  int i = 0;
  code_t out[Form::block];
  for (; i + Form::block <= n; i += Form::block) {
    encode(src + 4 * i, out, min, factor);
    std::memcpy(codes + sizeof(code_t) * i, out, sizeof out);
  }
  if (i < n) {
    float pad[Form::block];
    std::fill_n(pad, Form::block, min);
    const size_t rest = static_cast<size_t>(n - i);
    std::memcpy(pad, src + 4 * i, 4 * rest);
    encode(reinterpret_cast<const unsigned char *>(pad), out, min, factor);
    std::memcpy(codes + sizeof(code_t) * i, out, sizeof(code_t) * rest);
  }
}

// Encodes one chunk of n samples; returns its stored length.
template <class Form>
size_t encode_chunk(const unsigned char *src, unsigned char *dst, int n) {
  using code_t = typename Form::code_t;
  const size_t length = RANGE_BYTES + sizeof(code_t) * static_cast<size_t>(n);
  if (vector_encoder && encode_chunk_avx2(src, dst, n, Form::form)) return length;
  const ChunkScan scan = scan_chunk<Form>(src, n);
  const Range r = scan.range;
  store<float>(dst, r.min);
  store<float>(dst + 4, r.max);
  unsigned char *codes = dst + RANGE_BYTES;

  const Span span = span_of(r.min, r.max);
  if (span.wide) {
    encode_wide<Form>(src, codes, n, r.min, span.range);
    return length;
  }
  double factor = Form::scale / span.range;
  CONVERT_ASSERT_IN(Form::encoder, !std::isnan(factor));
  // Equal ends (factor infinite) or no ordinary sample at all (factor -0):
  // every ordinary sample, if any, is the minimum and gets code 0.
  if (!(r.max > r.min)) factor = 0.0;

  // Most chunks of real data hold ordinary samples only; they skip the
  // masking.
  if (scan.all_ordinary)
    encode_blocks<Form, scale_block<Form>>(src, codes, n, r.min, factor);
  else
    encode_blocks<Form, encode_block<Form>>(src, codes, n, r.min, factor);
  return length;
}

template <class Form>
int encode_samples(const unsigned char *src, unsigned char *dst, int count, int samples_per_brick) {
  size_t written = 0;
  for (int done = 0; done < count; done += samples_per_brick) {
    const int n = std::min(samples_per_brick, count - done);
    written += encode_chunk<Form>(src + 4 * static_cast<size_t>(done), dst + written, n);
  }
  return static_cast<int>(written);
}

// ---------------------------------------------------------------------------
// Decoding 2 -> 4 and 1 -> 4.

// `bad` marks a chunk whose stored range is not finite: its scaled codes
// cannot mean anything and read back as NaN.  Every code below the reserved
// ones is scaled, including the two unused 16-bit codes above 65530.
template <class Form>
inline float decode_code(uint32_t k, double step, double min, uint32_t keep, uint32_t unscalable) {
  const float value = static_cast<float>(static_cast<double>(k) * step + min);
  const uint32_t scaled = (std::bit_cast<uint32_t>(value) & keep) | unscalable;
  uint32_t reserved = k == Form::zero_code ? 0u : NAN_WORD;
  if constexpr (Form::null_reserved)
    reserved = k == Form::null_code ? std::bit_cast<uint32_t>(SU_NULL_VALUE) : reserved;
  return std::bit_cast<float>(blend(k < Form::first_reserved, scaled, reserved));
}

template <class Form>
inline void decode_block(const unsigned char *codes, float out[Form::block], double step, double min,
                         bool bad) {
  typename Form::code_t c[Form::block];
  std::memcpy(c, codes, sizeof c);
  const uint32_t keep = bad ? 0u : ~0u;
  const uint32_t unscalable = bad ? NAN_WORD : 0u;
  for (int j = 0; j < Form::block; ++j) out[j] = decode_code<Form>(c[j], step, min, keep, unscalable);
}

// Decodes `n` codes of a chunk whose stored range starts at `range`.
template <class Form>
void decode_codes(const unsigned char *range, const unsigned char *codes, unsigned char *dst,
                  int n) {
  using code_t = typename Form::code_t;
  const float min = load<float>(range);
  const float max = load<float>(range + 4);
  const bool bad = is_special(min) | is_special(max);
  const double step = span_of(min, max).range / Form::scale;

  int i = 0;
  float out[Form::block];
  for (; i + Form::block <= n; i += Form::block) {
    decode_block<Form>(codes + sizeof(code_t) * i, out, step, min, bad);
    std::memcpy(dst + 4 * i, out, sizeof out);
  }
  // The codes after the last whole block one by one: a time slice decodes
  // one sample of every trace, where a padded block would cost many.
  const uint32_t keep = bad ? 0u : ~0u;
  const uint32_t unscalable = bad ? NAN_WORD : 0u;
  for (; i < n; ++i)
    store<float>(dst + 4 * i,
                 decode_code<Form>(load<code_t>(codes + sizeof(code_t) * i), step, min, keep,
                                   unscalable));
}

template <class Form>
size_t decode_chunk(const unsigned char *src, unsigned char *dst, int n) {
  decode_codes<Form>(src, src + RANGE_BYTES, dst, n);
  return RANGE_BYTES + sizeof(typename Form::code_t) * static_cast<size_t>(n);
}

template <class Form>
void decode_samples(const unsigned char *src, unsigned char *dst, int count, int samples_per_brick) {
  for (int done = 0; done < count; done += samples_per_brick) {
    const int n = std::min(samples_per_brick, count - done);
    src += decode_chunk<Form>(src, dst + 4 * static_cast<size_t>(done), n);
  }
}

// ---------------------------------------------------------------------------
// The 16-bit coding of version 1 volumes: no reserved zero or null code, and
// rounding instead of truncation.  Only old volumes use it, so it is plain
// scalar code.

size_t encode_chunk_v1(const unsigned char *src, unsigned char *dst, int n) {
  Range r;
  for (int i = 0; i < n; ++i) {
    const float s = load<float>(src + 4 * i);
    if (is_special(s)) continue;
    if (r.min >= s) r.min = s;
    if (s >= r.max) r.max = s;
  }
  store<float>(dst, r.min);
  store<float>(dst + 4, r.max);
  const Span span = span_of(r.min, r.max);
  unsigned char *codes = dst + RANGE_BYTES;
  for (int i = 0; i < n; ++i) {
    const float s = load<float>(src + 4 * i);
    uint16_t c;
    // Infinities have no code of their own either; scaling them would
    // overflow the code, so they are stored as NaN like in later versions.
    if (is_special(s)) {
      c = CODE16_NAN;
    } else if (std::isnan(span.range)) {
      print_warning(
          "(compress_samples) factor is NaN; I will work around it, but please tell pelvet.\n");
      c = CODE16_NAN;
    } else if (span.range == 0.0) {
      c = 0;  // a constant chunk: 0/0 would be NaN, the value is the minimum
    } else {
      const double d = span.wide ? static_cast<double>(s) - static_cast<double>(r.min)
                                 : static_cast<double>(s - r.min);
      c = static_cast<uint16_t>(std::lround(d * CODE16_V1_MAX / span.range));
    }
    store<uint16_t>(codes + 2 * i, c);
  }
  return RANGE_BYTES + 2 * static_cast<size_t>(n);
}

void decode_codes_v1(const unsigned char *stored_range, const unsigned char *codes,
                     unsigned char *dst, int n) {
  const float min = load<float>(stored_range);
  const float max = load<float>(stored_range + 4);
  const double range = span_of(min, max).range;
  for (int i = 0; i < n; ++i) {
    const uint16_t c = load<uint16_t>(codes + 2 * i);
    float v;
    if (c == CODE16_NAN || std::isnan(range))
      v = quiet_nan();
    else
      v = static_cast<float>((c / static_cast<double>(CODE16_V1_MAX)) * range + min);
    store<float>(dst + 4 * i, v);
  }
}

size_t decode_chunk_v1(const unsigned char *src, unsigned char *dst, int n) {
  decode_codes_v1(src, src + RANGE_BYTES, dst, n);
  return RANGE_BYTES + 2 * static_cast<size_t>(n);
}

int encode_samples_v1(const unsigned char *src, unsigned char *dst, int count, int samples_per_brick) {
  size_t written = 0;
  for (int done = 0; done < count; done += samples_per_brick) {
    const int n = std::min(samples_per_brick, count - done);
    written += encode_chunk_v1(src + 4 * static_cast<size_t>(done), dst + written, n);
  }
  return static_cast<int>(written);
}

void decode_samples_v1(const unsigned char *src, unsigned char *dst, int count, int samples_per_brick) {
  for (int done = 0; done < count; done += samples_per_brick) {
    const int n = std::min(samples_per_brick, count - done);
    src += decode_chunk_v1(src, dst + 4 * static_cast<size_t>(done), n);
  }
}

}  // namespace

void encode_samples_strided(int version, const void *source, void *destination, size_t stride,
                            int count, int samples_per_brick, int sample_bytes) {
  CONVERT_ASSERT(sample_bytes == 1 || sample_bytes == 2);
  if (count <= 0) return;
  CONVERT_ASSERT(samples_per_brick > 0);
  const auto *src = static_cast<const unsigned char *>(source);
  auto *dst = static_cast<unsigned char *>(destination);
  const code_form &form = sample_bytes == 2 ? Form16::form : Form8::form;
  const bool vector = vector_encoder && (sample_bytes == 1 || version != 1);
  const int chunks = (count + samples_per_brick - 1) / samples_per_brick;
  int chunk = 0;
  while (chunk < chunks) {
    if (vector) chunk = encode_chunks_avx2(src, dst, stride, count, samples_per_brick, chunk, form);
    if (chunk == chunks) break;
    // A chunk the kernels leave (too wide), or every chunk without them.
    const int done = chunk * samples_per_brick;
    convert_samples(version, src + 4 * static_cast<size_t>(done), dst + stride * chunk,
                    std::min(samples_per_brick, count - done), samples_per_brick, 4, sample_bytes);
    ++chunk;
  }
}

bool use_vector_encoder(bool wanted) {
  vector_encoder = wanted && avx2_available();
  return vector_encoder;
}

size_t stored_samples_bytes(int count, int samples_per_brick, int sample_bytes) {
  if (sample_bytes != 1 && sample_bytes != 2 && sample_bytes != 4)
    programmer_abort("invalid bytes per sample: %d\n", sample_bytes);
  if (count <= 0) return 0;
  const size_t n = static_cast<size_t>(count);
  if (sample_bytes == 4) return 4 * n;
  CONVERT_ASSERT(samples_per_brick > 0);
  const size_t chunks = (n + static_cast<size_t>(samples_per_brick) - 1) / static_cast<size_t>(samples_per_brick);
  return n * static_cast<size_t>(sample_bytes) + chunks * RANGE_BYTES;
}

int convert_samples(int version, const void *source, void *destination, int count,
                    int samples_per_brick, int in, int out) {
  if (in == out) {
    const size_t bytes = stored_samples_bytes(count, samples_per_brick, in);
    if (source != destination && bytes > 0) std::memcpy(destination, source, bytes);
    return 0;
  }
  CONVERT_ASSERT(in == 1 || in == 2 || in == 4);
  CONVERT_ASSERT(out == 1 || out == 2 || out == 4);
  CONVERT_ASSERT(out == 4 || in == 4);
  if (count <= 0) return 0;
  CONVERT_ASSERT(samples_per_brick > 0);

  const auto *src = static_cast<const unsigned char *>(source);
  auto *dst = static_cast<unsigned char *>(destination);
  if (in == 4) {
    if (out == 1) return encode_samples<Form8>(src, dst, count, samples_per_brick);
    if (version == 1) return encode_samples_v1(src, dst, count, samples_per_brick);
    return encode_samples<Form16>(src, dst, count, samples_per_brick);
  }
  if (in == 1)
    decode_samples<Form8>(src, dst, count, samples_per_brick);
  else if (version == 1)
    decode_samples_v1(src, dst, count, samples_per_brick);
  else
    decode_samples<Form16>(src, dst, count, samples_per_brick);
  return 0;
}

void decode_chunk_part(int version, const void *chunk, int sample_bytes, int first, int count,
                       float *destination) {
  if (count <= 0) return;
  const auto *src = static_cast<const unsigned char *>(chunk);
  auto *dst = reinterpret_cast<unsigned char *>(destination);
  const size_t skip = static_cast<size_t>(first);
  switch (sample_bytes) {
    case 4:
      std::memcpy(dst, src + 4 * skip, 4 * static_cast<size_t>(count));
      return;
    case 2:
      if (version == 1)
        decode_codes_v1(src, src + RANGE_BYTES + 2 * skip, dst, count);
      else
        decode_codes<Form16>(src, src + RANGE_BYTES + 2 * skip, dst, count);
      return;
    case 1:
      decode_codes<Form8>(src, src + RANGE_BYTES + skip, dst, count);
      return;
    default:
      CONVERT_ASSERT(sample_bytes == 1 || sample_bytes == 2 || sample_bytes == 4);
  }
}

void su_swab_data(void *buffer, int count, int samples_per_brick, int bytes) {
  auto *p = static_cast<unsigned char *>(buffer);
  if (count <= 0) return;
  if (bytes == 4) {
    swab4(p, static_cast<size_t>(count));
    return;
  }
  if (bytes != 1) CONVERT_ASSERT(bytes == 2);
  CONVERT_ASSERT(samples_per_brick > 0);
  for (int done = 0; done < count; done += samples_per_brick) {
    const size_t n = static_cast<size_t>(std::min(samples_per_brick, count - done));
    swab4(p, 2);  // minimum and maximum
    if (bytes == 2) swab2(p + RANGE_BYTES, n);
    p += RANGE_BYTES + n * static_cast<size_t>(bytes);
  }
}

}  // namespace zemio
