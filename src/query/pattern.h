// A compiled regular expression with named groups (PCRE2), for the parsers
// of query texts and survey files.
//
// The pattern is compiled once when the object is made; `ok()` says whether
// that worked.  `match` returns the named captures of a whole-text match, or
// nothing when the text does not match.  A group that captured nothing is
// absent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zemio {

class Pattern {
 public:
  // `options` are PCRE2 compile options (PCRE2_EXTENDED, ...).
  Pattern(const char *pattern, uint32_t options);

  bool ok() const { return code_ != nullptr; }

  class Match {
   public:
    // The text a named group captured, or nothing when it captured nothing.
    std::optional<std::string> group(const char *name) const;

   private:
    friend class Pattern;
    const Pattern *pattern_ = nullptr;
    std::string_view subject_;
    std::vector<size_t> ovector_;
  };

  // Matches `subject` (which may hold any bytes); nothing when it does not
  // match or the pattern did not compile.
  std::optional<Match> match(std::string_view subject) const;

 private:
  struct code_deleter {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
  };
  struct match_data_deleter {
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
  };
  std::unique_ptr<pcre2_code, code_deleter> code_;
};

}  // namespace zemio
