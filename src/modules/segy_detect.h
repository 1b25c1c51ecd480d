// Telling a SEG-Y stream from an SU stream by its first bytes.
//
// An SU stream starts with a binary trace header; a SEG-Y file starts with a
// textual header of 80-column card images that begin "C 1 ", "C 2 ", ... in
// EBCDIC or ASCII.  Two things must hold together: most cards seen so far
// start with 'C' (in the encoding of the first byte), and nearly every byte
// seen is a printable character of that encoding.  A trace header is mostly
// small integers, full of zero bytes, so it fails the second test even when
// its first bytes happen to be 'C'.
#pragma once

#include <cstddef>

namespace zemio {

// Fewest bytes the judgement needs: the starts of two cards.
inline constexpr size_t SEGY_DETECT_MIN_BYTES = 81;

// Whether the first `size` bytes of a stream (whatever has been read so
// far; more than 3200 are not looked at) look like a SEG-Y textual header.
// False for fewer than SEGY_DETECT_MIN_BYTES.
bool looks_like_segy(const unsigned char *data, size_t size);

}  // namespace zemio
