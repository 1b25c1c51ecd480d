// Sample conversion between the float form of a trace and the stored form of
// a brick volume, and the byte swap of the stored form.
//
// Stored layout.  A trace's samples are cut into chunks of at most
// `samples_per_brick` samples (the last chunk holds the rest); chunk k is what
// sample brick k holds of that trace.  All words are in the byte order of the
// machine that wrote them.
//
//   sample bytes  chunk of n samples                              chunk bytes
//   4             n IEEE floats                                   4n
//   2             f32 minimum, f32 maximum, n u16 codes           8 + 2n
//   1             f32 minimum, f32 maximum, n u8 codes            8 + n
//
// 16-bit codes (every version but 1):
//   0 .. 65530  minimum + code * (maximum - minimum) / 65530
//   0xFFFD      exactly 0.0
//   0xFFFE      the SU null value -999.25
//   0xFFFF      NaN (also written for +-infinity)
// 16-bit codes of version 1 volumes:
//   0 .. 65534  minimum + code / 65534 * (maximum - minimum);  0xFFFF NaN
// 8-bit codes (every version):
//   0 .. 253    minimum + code * (maximum - minimum) / 253
//   0xFE        exactly 0.0
//   0xFF        NaN (also written for +-infinity)
//
// The minimum and maximum of a chunk are taken over its ordinary samples only
// (not NaN or infinity, not 0.0, and for 16-bit codes of versions after 1 not
// -999.25).  A chunk without ordinary samples stores minimum +infinity and
// maximum -infinity.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemio {

inline constexpr uint16_t CODE16_ZERO = 0xFFFD;
inline constexpr uint16_t CODE16_NULL = 0xFFFE;
inline constexpr uint16_t CODE16_NAN = 0xFFFF;
inline constexpr uint16_t CODE16_MAX = 65530;
inline constexpr uint16_t CODE16_V1_MAX = 65534;
inline constexpr uint8_t CODE8_ZERO = 0xFE;
inline constexpr uint8_t CODE8_NAN = 0xFF;
inline constexpr uint8_t CODE8_MAX = 253;
inline constexpr float SU_NULL_VALUE = -999.25f;

// Bytes that `count` samples take in stored form with `sample_bytes` of 1, 2
// or 4 (4 * count for floats; count * size + 8 per chunk otherwise).
// REQUIRES: samples_per_brick > 0 when sample_bytes is 1 or 2.
size_t stored_samples_bytes(int count, int samples_per_brick, int sample_bytes);

// Converts one trace's run of `count` samples (or one brick's worth) from
// `in_bytes` to `out_bytes` per sample; one side must be 4 (floats).
//   4 -> 2, 4 -> 1: encodes chunk by chunk; returns the bytes written.
//   2 -> 4, 1 -> 4: decodes into `count` consecutive floats; returns 0.
//   equal sizes: copies the stored bytes when source and destination differ;
//   returns 0.
// Source and destination must not overlap unless they are the same buffer of
// an equal-size conversion.  Sizes other than 1, 2 and 4, or a conversion
// with no 4-byte side, are programming errors and abort.
int convert_samples(int version, const void *source, void *destination, int count,
                    int samples_per_brick, int in_bytes, int out_bytes);

// Encodes `count` floats to `sample_bytes` of 1 or 2 like convert_samples,
// but chunk k goes to destination + k * stride: a trace straight into its
// slices of consecutive bricks, in one call.
void encode_samples_strided(int version, const void *source, void *destination, size_t stride,
                            int count, int samples_per_brick, int sample_bytes);

// Decodes samples [first, first + count) of one stored chunk (what one
// sample brick holds of a trace: floats, or the range words and codes) into
// `count` floats, without decoding the rest of the chunk.  The chunk is in
// this machine's byte order.
void decode_chunk_part(int version, const void *chunk, int sample_bytes, int first, int count,
                       float *destination);

// The 4 -> 2 and 4 -> 1 encoders run AVX2 kernels when the processor has
// them and portable code otherwise; both give the same bytes.  Tests switch
// between the two to hold one to the other.  Returns whether the kernels
// are in use now (never without AVX2).  Call it while no conversion runs.
bool use_vector_encoder(bool wanted);

// Reverses the byte order of `count` stored samples in place: every float for
// 4-byte samples; per chunk the minimum, the maximum and every code for 2-byte
// samples; per chunk only the minimum and maximum for 1-byte samples.
void su_swab_data(void *buffer, int count, int samples_per_brick, int sample_bytes);

}  // namespace zemio
