// Small text helpers shared by the parsers and the command line.
#pragma once

#include <string>
#include <vector>

namespace zemio {

// `text` without leading and trailing ASCII white space.
std::string trim(const std::string &text);

// Pieces of `text` between any of the `separators`, empty pieces kept:
// "" gives {""}, "a," gives {"a", ""}.  An empty piece then fails to parse,
// which is what the user needs to hear.
std::vector<std::string> split_any(const std::string &text, const char *separators);

// Equal ignoring ASCII letter case; the whole of `a` is compared, so a text
// holding a zero byte never matches.
bool iequals(const std::string &a, const char *b);

}  // namespace zemio
