/*
 * Keeps a set of integers as 32-bit words plus the integer that the first bit stands for. Setting
 * a value first grows the window at the end where it falls, then writes the bit. Reading never
 * grows anything and reports separately whether the value is covered at all.
 */
#include "query/bitarray.h"

#include "base/runtime.h"

namespace zemio {

namespace {

constexpr int64_t BITS_PER_WORD = 32;

// Words needed to cover `distance` more integers.
size_t words_for(int64_t distance) {
  // Rounds up: a distance of 32 needs one word, 33 needs two.
  return static_cast<size_t>((distance + BITS_PER_WORD - 1) / BITS_PER_WORD);
}

// Last integer the window covers.  64-bit: a window near the top of the
// 32-bit range ends beyond it.
int64_t window_top(const d_bit_array &array) {
  return array.base + BITS_PER_WORD * static_cast<int64_t>(array.words.size()) - 1;
}

}  // namespace

std::unique_ptr<d_bit_array> d_bit_array_new() {
  ZEMIO_DEBUG("new bit array\n");
  return std::make_unique<d_bit_array>();
}

int d_bit_array_get(const d_bit_array &array, int32_t index, int &bit) {
  if (array.words.empty()) return 0;
  if (index < array.base || index > window_top(array)) return 0;
  const int64_t at = index - array.base;
  bit = static_cast<int>((array.words[static_cast<size_t>(at / BITS_PER_WORD)] >>
                          (at % BITS_PER_WORD)) &
                         1u);
  return 1;
}

void d_bit_array_set(d_bit_array &array, int32_t index, int value) {
  if (array.words.empty()) {
    array.words.push_back(0);
    // The first value becomes bit 0, so the base need not be a multiple of 32.
    array.base = index;
  }
  if (index < array.base) {
    const size_t grow = words_for(array.base - index);
    ZEMIO_DEBUG("bit array grows by %zu word(s) below %lld\n", grow,
                static_cast<long long>(array.base));
    // New words in front shift the old ones, so the base must drop by the same 32 per word. With
    // base 100, index 60 is 40 below: two words, base 36, and 60 is bit 24.
    array.words.insert(array.words.begin(), grow, 0u);
    array.base -= BITS_PER_WORD * static_cast<int64_t>(grow);
  } else if (index > window_top(array)) {
    const size_t grow = words_for(index - window_top(array));
    ZEMIO_DEBUG("bit array grows by %zu word(s) above %lld\n", grow,
                static_cast<long long>(window_top(array)));
    array.words.insert(array.words.end(), grow, 0u);
  }
  const int64_t at = index - array.base;
  uint32_t &word = array.words[static_cast<size_t>(at / BITS_PER_WORD)];
  const uint32_t mask = 1u << (at % BITS_PER_WORD);
  word = value ? (word | mask) : (word & ~mask);
  ZEMIO_DEBUG("bit array: %d = %d\n", index, value ? 1 : 0);
}

void d_bit_array_free(std::unique_ptr<d_bit_array>) {}

}  // namespace zemio
