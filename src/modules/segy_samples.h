// SEG-Y samples to floats and back.
//
// Every trace read from SEG-Y passes through here, so the loops are written
// to vectorise: one pass of plain integer and float operations with no
// branch per sample.  IBM floats take the vector pass for every value whose
// IEEE form is an ordinary float; the rare others (below 2^-126, which
// become subnormal or zero, and above the largest float, which become
// infinite) are redone one at a time after it.
//
// IBM words become the float nearest to their exact value.  IBM fractions
// have at most 24 significant bits, so every value in the range of ordinary
// floats converts exactly: for normalised words (a non-zero leading hex
// digit) that is bit for bit what segyio's segy_to_native gives.  segyio
// 1.8 parts from the exact value elsewhere, and we do not follow it: it
// flushes results below 2^-126 to zero, turns values beyond the largest
// float into NaN, and scales unnormalised fractions (leading hex digit 0)
// wrongly.  The integer formats become the nearest float, as a numpy cast
// does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/segy_layout.h"

namespace zemio {

// Converts `count` samples stored in `format` and `order` at `raw` into
// floats.  REQUIRES: segy_find_format(format)->readable.
void segy_samples_to_float(int format, segy_byte_order order, const unsigned char *raw,
                           size_t count, float *out);

// IBM single-precision words, `count` of them at `raw` in `order`.
void segy_ibm_to_float(const unsigned char *raw, segy_byte_order order, size_t count, float *out);

// One IBM word (as a host integer) to its float, the slow exact way.
float segy_ibm_word_to_float(uint32_t word);

// Floats as 4-byte IEEE samples (format 5) in `order`.
void segy_float_to_ieee(const float *in, size_t count, unsigned char *out, segy_byte_order order);

}  // namespace zemio
