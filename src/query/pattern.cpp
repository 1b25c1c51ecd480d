/*
 * Compiles a regular expression, runs it on subject texts and hands out captures by group name.
 * `match` copies the capture offsets out of PCRE2's match data, which is freed on return. The
 * resulting `Match` still points at its `Pattern` and only views the subject, so both must outlive
 * it.
 */
#include "query/pattern.h"

namespace zemio {

Pattern::Pattern(const char *pattern, uint32_t options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  // A failed compile leaves `code_` null, the state that `ok()` and `match` test.
  code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options,
                            &error_code, &error_offset, nullptr));
}

std::optional<Pattern::Match> Pattern::match(std::string_view subject) const {
  if (!code_) return std::nullopt;
  std::unique_ptr<pcre2_match_data, match_data_deleter> data(
      pcre2_match_data_create_from_pattern(code_.get(), nullptr));
  if (!data) return std::nullopt;
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data.get(), nullptr);
  // Negative codes cover both "no match" and matching errors; otherwise `rc` is one more than the
  // highest group set.
  if (rc < 0) return std::nullopt;
  Match m;
  m.pattern_ = this;
  m.subject_ = subject;
  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data.get());
  // Only the first `rc` pairs are set by this match; later ones may hold
  // leftovers, so they are recorded as unset.
  m.ovector_.assign(2 * static_cast<size_t>(pairs), PCRE2_UNSET);
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    m.ovector_[2 * i] = ov[2 * i];
    m.ovector_[2 * i + 1] = ov[2 * i + 1];
  }
  return m;
}

std::optional<std::string> Pattern::Match::group(const char *name) const {
  const int number =
      pcre2_substring_number_from_name(pattern_->code_.get(), reinterpret_cast<PCRE2_SPTR>(name));
  if (number < 0) return std::nullopt;
  const size_t i = 2 * static_cast<size_t>(number);
  if (i + 1 >= ovector_.size()) return std::nullopt;
  const size_t begin = ovector_[i], end = ovector_[i + 1];
  // An empty capture counts as absent, just like a group that was not set.
  if (begin == PCRE2_UNSET || end == PCRE2_UNSET || end <= begin) return std::nullopt;
  return std::string(subject_.substr(begin, end - begin));
}

}  // namespace zemio
