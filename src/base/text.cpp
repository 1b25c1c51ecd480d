/*
 * Trims, splits and compares strings without changing its arguments; results are fresh copies.
 */
#include "base/text.h"

#include <cctype>
#include <cstring>

namespace zemio {

std::string trim(const std::string &text) {
  size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  // For text that is all white space begin has reached end, and the result is empty.
  return text.substr(begin, end - begin);
}

std::vector<std::string> split_any(const std::string &text, const char *separators) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  for (;;) {
    const size_t at = text.find_first_of(separators, begin);
    if (at == std::string::npos) break;
    pieces.push_back(text.substr(begin, at - begin));
    // "a,,b" moves begin from 0 to 2 to 3, giving "a", "" and "b".
    begin = at + 1;
  }
  pieces.push_back(text.substr(begin));
  return pieces;
}

bool iequals(const std::string &a, const char *b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    // The casts matter because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace zemio
