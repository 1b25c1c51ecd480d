// SEG-Y textual headers: 3200 bytes, 40 card images of 80 columns, in
// EBCDIC as the standard has it or in ASCII as many newer writers make them.
//
// The character tables are segyio's (its ebcdic2ascii and ascii2ebcdic), so
// a header reads here as it reads in segyio.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zemio {

enum class segy_text_encoding { ebcdic, ascii };

// The encoding a textual header's bytes are in: the one whose blank and
// whose card-start 'C' occur more often.  EBCDIC on a tie, as the standard
// wants.
segy_text_encoding segy_guess_text_encoding(const unsigned char *text, size_t size);

// The bytes as ASCII text (byte for byte, so 3200 bytes give 3200
// characters; NUL stays NUL).
std::string segy_text_to_ascii(const unsigned char *text, size_t size, segy_text_encoding encoding);

// The ASCII character segyio's table gives for an EBCDIC byte, and back.
unsigned char segy_ebcdic_to_ascii(unsigned char c);
unsigned char segy_ascii_to_ebcdic(unsigned char c);

// A 3200-byte EBCDIC textual header from up to 40 lines of text: line k
// becomes card k+1, "C" and its number in columns 1-3 ("C 1 ", ..., "C40 ")
// and the text from column 5, cut at column 80.  Characters outside
// printable ASCII become '?'; missing cards are blank but for their number.
std::string segy_encode_text_header(const std::vector<std::string> &lines);

// Whether a textual header (any of the extended ones) holds the stanza that
// ends a variable number of them, "((SEG: EndText))".
bool segy_text_has_end_stanza(const unsigned char *text, size_t size);

}  // namespace zemio
