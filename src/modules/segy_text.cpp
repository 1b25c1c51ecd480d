/*
 * Translates SEG-Y textual headers through two 256-entry lookup tables, one per direction, each
 * built on first use and then only read. Encoding a header goes through plain ASCII first: cards
 * are laid out in a blank buffer and the whole buffer is translated at the end. The encoding guess
 * and the end-stanza search work on the raw bytes, whatever encoding they are in.
 */
#include "modules/segy_text.h"

#include <array>
#include <cstdio>

#include "modules/segy_layout.h"

// segyio 1.8 exports its character conversions without declaring them in
// segy.h.  Each converts a NUL-terminated string, so a header holding NUL
// bytes would stop short; we ask them one character at a time instead, once,
// and keep their answers as tables.
extern "C" {
void ebcdic2ascii(const char *ebcdic, char *ascii);
void ascii2ebcdic(const char *ascii, char *ebcdic);
}

namespace zemio {

namespace {

using table = std::array<unsigned char, 256>;

// Entry 0 keeps the zero it is initialised with: a NUL passed to `convert` would be an empty
// string. The second byte of `out` leaves room for the terminator.
table build(void (*convert)(const char *, char *)) {
  table t{};
  for (int c = 1; c < 256; ++c) {
    const char in[2] = {static_cast<char>(c), '\0'};
    char out[2] = {'\0', '\0'};
    convert(in, out);
    t[c] = static_cast<unsigned char>(out[0]);
  }
  return t;
}

const table &to_ascii() {
  static const table t = build(ebcdic2ascii);
  return t;
}

const table &to_ebcdic() {
  static const table t = build(ascii2ebcdic);
  return t;
}

constexpr unsigned char EBCDIC_BLANK = 0x40;
constexpr unsigned char EBCDIC_C = 0xC3;
constexpr const char END_STANZA[] = "((SEG: EndText))";

}  // namespace

unsigned char segy_ebcdic_to_ascii(unsigned char c) { return to_ascii()[c]; }
unsigned char segy_ascii_to_ebcdic(unsigned char c) { return to_ebcdic()[c]; }

segy_text_encoding segy_guess_text_encoding(const unsigned char *text, size_t size) {
  size_t ebcdic = 0, ascii = 0;
  for (size_t i = 0; i < size; ++i) {
    const bool card_start = i % SEGY_CARD_BYTES == 0;
    // A blank is 0x40 in EBCDIC and 0x20 in ASCII; a 'C' counts just at offsets 0, 80, 160 and so
    // on, where a card begins.
    if (text[i] == EBCDIC_BLANK || (card_start && text[i] == EBCDIC_C)) ++ebcdic;
    if (text[i] == ' ' || (card_start && text[i] == 'C')) ++ascii;
  }
  return ascii > ebcdic ? segy_text_encoding::ascii : segy_text_encoding::ebcdic;
}

std::string segy_text_to_ascii(const unsigned char *text, size_t size,
                               segy_text_encoding encoding) {
  std::string out(reinterpret_cast<const char *>(text), size);
  if (encoding == segy_text_encoding::ebcdic)
    for (char &c : out) c = static_cast<char>(segy_ebcdic_to_ascii(static_cast<unsigned char>(c)));
  return out;
}

std::string segy_encode_text_header(const std::vector<std::string> &lines) {
  std::string ascii(SEGY_TEXT_BYTES, ' ');
  for (size_t card = 0; card < SEGY_CARDS; ++card) {
    char number[8];
    // The number is padded to two places, so each label is exactly three characters and the
    // replacement keeps the buffer's length.
    std::snprintf(number, sizeof number, "C%2zu", card + 1);
    ascii.replace(card * SEGY_CARD_BYTES, 3, number);
    if (card >= lines.size()) continue;
    const std::string &line = lines[card];
    // Offset 4 is column 5, so a card takes at most 76 characters of its line.
    for (size_t col = 4; col < SEGY_CARD_BYTES && col - 4 < line.size(); ++col) {
      const unsigned char c = static_cast<unsigned char>(line[col - 4]);
      ascii[card * SEGY_CARD_BYTES + col] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
  }
  for (char &c : ascii) c = static_cast<char>(segy_ascii_to_ebcdic(static_cast<unsigned char>(c)));
  return ascii;
}

bool segy_text_has_end_stanza(const unsigned char *text, size_t size) {
  const std::string as_is(reinterpret_cast<const char *>(text), size);
  // Both readings are tried, so the answer doesn't hang on a guess of the encoding.
  if (as_is.find(END_STANZA) != std::string::npos) return true;
  return segy_text_to_ascii(text, size, segy_text_encoding::ebcdic).find(END_STANZA) !=
         std::string::npos;
}

}  // namespace zemio
