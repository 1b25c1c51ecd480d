/*
 * Judges a buffer in two passes, first over the card starts and then over every byte; both shares
 * must be high enough.
 */
#include "modules/segy_detect.h"

#include <algorithm>

#include "modules/segy_layout.h"
#include "modules/segy_text.h"

namespace zemio {

namespace {

constexpr unsigned char EBCDIC_C = 0xC3;

bool printable(unsigned char ascii) { return ascii >= 0x20 && ascii < 0x7F; }

}  // namespace

bool looks_like_segy(const unsigned char *data, size_t size) {
  if (size < SEGY_DETECT_MIN_BYTES) return false;
  const size_t n = std::min(size, SEGY_TEXT_BYTES);
  const bool ebcdic = data[0] == EBCDIC_C;
  if (!ebcdic && data[0] != 'C') return false;

  size_t cards = 0, cards_with_c = 0;
  // A card cut short by the end of the buffer still counts, since only its first byte matters.
  for (size_t at = 0; at < n; at += SEGY_CARD_BYTES) {
    ++cards;
    if (data[at] == data[0]) ++cards_with_c;
  }
  // Exactly half fails: of two cards, both must match.
  if (2 * cards_with_c <= cards) return false;

  // Writers end ASCII cards with a line break now and then; that is text too.
  size_t text = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = ebcdic ? segy_ebcdic_to_ascii(data[i]) : data[i];
    if (printable(c) || c == '\n' || c == '\r') ++text;
  }
  // Nine tenths in integers: 3200 bytes need 2880 of text.
  return 10 * text >= 9 * n;
}

}  // namespace zemio
