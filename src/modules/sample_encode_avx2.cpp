#include "modules/sample_encode_avx2.h"

#include <immintrin.h>

#include <cstring>
#include <limits>

// Every function that touches 256-bit registers carries the target
// attribute, so the rest of the program stays baseline x86-64 and these run
// only after avx2_available() said yes.  Helpers are forced inline: GCC only
// inlines target-specific code into callers of the same target.
#define ZEMIO_AVX2 __attribute__((target("avx2")))
#define ZEMIO_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace zemio {

namespace {

constexpr int LANES = 8;
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NULL_VALUE = -999.25f;

// The per-form constants, broadcast once per chunk.
struct lanes_of_form {
  __m256i exponent;
  __m256 zero;
  __m256 null;
  __m256i null_enabled;  // all ones when -999.25 is reserved
};

ZEMIO_AVX2_INLINE lanes_of_form broadcast(const code_form &form) {
  return {_mm256_set1_epi32(0x7F800000), _mm256_setzero_ps(), _mm256_set1_ps(NULL_VALUE),
          _mm256_set1_epi32(form.null_reserved ? -1 : 0)};
}

struct irregular_masks {
  __m256i zero;
  __m256i null;
  __m256i any;  // NaN, infinity, zero or reserved null
};

ZEMIO_AVX2_INLINE irregular_masks classify(__m256 v, const lanes_of_form &c) {
  const __m256i bits = _mm256_castps_si256(v);
  const __m256i special = _mm256_cmpeq_epi32(_mm256_and_si256(bits, c.exponent), c.exponent);
  const __m256i zero = _mm256_castps_si256(_mm256_cmp_ps(v, c.zero, _CMP_EQ_OQ));
  const __m256i null =
      _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(v, c.null, _CMP_EQ_OQ)), c.null_enabled);
  return {zero, null, _mm256_or_si256(special, _mm256_or_si256(zero, null))};
}

ZEMIO_AVX2_INLINE __m256 load_block(const unsigned char *src) {
  return _mm256_loadu_ps(reinterpret_cast<const float *>(src));
}

// A partial block of `rest` samples, the other lanes filled with `pad`.
ZEMIO_AVX2_INLINE __m256 load_partial_block(const unsigned char *src, int rest, float pad) {
  float block[LANES];
  for (int j = 0; j < LANES; ++j) block[j] = pad;
  std::memcpy(block, src, 4 * static_cast<size_t>(rest));
  return _mm256_loadu_ps(block);
}

struct range_lanes {
  __m256 lo;
  __m256 hi;
  __m256i irregular;
};

ZEMIO_AVX2_INLINE void accrue_range(__m256 v, const lanes_of_form &c, range_lanes &r) {
  const __m256 irregular = _mm256_castsi256_ps(classify(v, c).any);
  r.lo = _mm256_min_ps(_mm256_blendv_ps(v, _mm256_set1_ps(INF), irregular), r.lo);
  r.hi = _mm256_max_ps(_mm256_blendv_ps(v, _mm256_set1_ps(-INF), irregular), r.hi);
  r.irregular = _mm256_or_si256(r.irregular, _mm256_castps_si256(irregular));
}

ZEMIO_AVX2_INLINE float lowest_lane(__m256 v) {
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ps(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

ZEMIO_AVX2_INLINE float highest_lane(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// (int32) ((double) (x - min) * factor + 0.5) in each lane.
ZEMIO_AVX2_INLINE __m256i scale_lanes(__m256 x, __m256 min, __m256d factor) {
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256 d = _mm256_sub_ps(x, min);
  const __m256d low = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(d)), factor), half);
  const __m256d high = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(d, 1)), factor), half);
  return _mm256_set_m128i(_mm256_cvttpd_epi32(high), _mm256_cvttpd_epi32(low));
}

// Lanes of ordinary samples keep their scaled code, the others take their
// reserved code.  Irregular lanes were scaled from the minimum, so no lane
// ever converted an out-of-range value.
ZEMIO_AVX2_INLINE __m256i blend_reserved(__m256i scaled, const irregular_masks &m,
                                         const code_form &form) {
  __m256i reserved = _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int>(form.nan_code)),
                                        _mm256_set1_epi32(static_cast<int>(form.zero_code)), m.zero);
  reserved = _mm256_blendv_epi8(reserved, _mm256_set1_epi32(static_cast<int>(form.null_code)), m.null);
  return _mm256_blendv_epi8(scaled, reserved, m.any);
}

// Eight int32 codes (all within 0 .. 65535) narrowed to the code width.
ZEMIO_AVX2_INLINE void store_codes(__m256i codes, unsigned char *out, int code_bytes) {
  const __m128i words =
      _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1));
  if (code_bytes == 2)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), words);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(words, words));
}

ZEMIO_AVX2_INLINE __m256i codes_of_block(__m256 v, bool all_ordinary, __m256 min, __m256d factor,
                                         const lanes_of_form &c, const code_form &form) {
  if (all_ordinary) return scale_lanes(v, min, factor);
  const irregular_masks m = classify(v, c);
  const __m256 x = _mm256_blendv_ps(v, min, _mm256_castsi256_ps(m.any));
  return blend_reserved(scale_lanes(x, min, factor), m, form);
}

}  // namespace

bool avx2_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

namespace {

ZEMIO_AVX2_INLINE bool encode_one_chunk(const unsigned char *src, unsigned char *dst, int n,
                                        const code_form &form) {
  const lanes_of_form c = broadcast(form);
  range_lanes r{_mm256_set1_ps(INF), _mm256_set1_ps(-INF), _mm256_setzero_si256()};
  int i = 0;
  for (; i + LANES <= n; i += LANES) accrue_range(load_block(src + 4 * i), c, r);
  if (i < n) {
    // Padding with the first sample changes neither the range nor whether
    // the chunk is all ordinary.
    float first;
    std::memcpy(&first, src, 4);
    accrue_range(load_partial_block(src + 4 * i, n - i, first), c, r);
  }
  const float min = lowest_lane(r.lo);
  const float max = highest_lane(r.hi);
  const bool all_ordinary = _mm256_testz_si256(r.irregular, r.irregular) != 0;
  const float span = max - min;
  // Both ends finite yet more than FLT_MAX apart.
  if (__builtin_isinf(span) && __builtin_isfinite(min) && __builtin_isfinite(max)) return false;
  // Equal ends, or no ordinary sample at all (min +inf, max -inf): every
  // ordinary sample, if any, is the minimum and gets code 0.
  const double factor = max > min ? form.max_code / static_cast<double>(span) : 0.0;
  std::memcpy(dst, &min, 4);
  std::memcpy(dst + 4, &max, 4);

  unsigned char *codes = dst + 8;
  const __m256 min_lanes = _mm256_set1_ps(min);
  const __m256d factor_lanes = _mm256_set1_pd(factor);
  const size_t code_bytes = static_cast<size_t>(form.code_bytes);
  for (i = 0; i + LANES <= n; i += LANES) {
    const __m256i block =
        codes_of_block(load_block(src + 4 * i), all_ordinary, min_lanes, factor_lanes, c, form);
    store_codes(block, codes + code_bytes * i, form.code_bytes);
  }
  if (i < n) {
    // Padded with the minimum, whose code is harmless and not kept.
    const __m256i block = codes_of_block(load_partial_block(src + 4 * i, n - i, min), all_ordinary,
                                         min_lanes, factor_lanes, c, form);
    unsigned char out[LANES * 2];
    store_codes(block, out, form.code_bytes);
    std::memcpy(codes + code_bytes * i, out, code_bytes * static_cast<size_t>(n - i));
  }
  return true;
}

}  // namespace

ZEMIO_AVX2 bool encode_chunk_avx2(const unsigned char *src, unsigned char *dst, int n,
                                  const code_form &form) {
  return encode_one_chunk(src, dst, n, form);
}

ZEMIO_AVX2 int encode_chunks_avx2(const unsigned char *src, unsigned char *dst, size_t stride,
                                  int count, int samples_per_brick, int first,
                                  const code_form &form) {
  int chunk = first;
  for (int done = first * samples_per_brick; done < count; done += samples_per_brick, ++chunk) {
    const int n = count - done < samples_per_brick ? count - done : samples_per_brick;
    if (!encode_one_chunk(src + 4 * static_cast<size_t>(done), dst + stride * chunk, n, form))
      return chunk;
  }
  return chunk;
}

}  // namespace zemio
