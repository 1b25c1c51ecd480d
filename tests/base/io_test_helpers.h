// Small helpers shared by the base and module tests.
#pragma once

#include <string>

namespace zemio::testing {

// `text` as a POSIX extended regular expression that matches it literally,
// for the message checks of death tests.
inline std::string regex_literal(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\.[](){}*+?|^$").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace zemio::testing
