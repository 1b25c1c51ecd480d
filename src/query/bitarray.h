// A growable set of integers over a sliding window of bits.
//
// The nearby-points arbitrary line visits grid nodes in the order the line
// passes them, and consecutive points share nodes; one bit array per inline
// remembers which second-dimension values were already written.  The window
// grows in 32-bit words at whichever end a new value falls, so a line that
// wanders over a few hundred crosslines costs a few words, wherever on the
// grid it lies.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace zemio {

struct d_bit_array {
  std::vector<uint32_t> words;  // bit k of word w stands for base + 32 * w + k
  // The integer bit 0 of word 0 stands for.  64-bit: growing downward
  // moves it in whole words, up to 31 below the lowest 32-bit index.
  int64_t base = 0;
};

std::unique_ptr<d_bit_array> d_bit_array_new();
// 1 and `bit` set to the stored value when `index` lies inside the window;
// 0 (and `bit` left alone) when it does not, or the array has no words.
int d_bit_array_get(const d_bit_array &array, int32_t index, int &bit);
// Stores one bit, growing the window to cover `index` first.
void d_bit_array_set(d_bit_array &array, int32_t index, int value);
// Releases the array (kept for callers that hold it by raw pointer).
void d_bit_array_free(std::unique_ptr<d_bit_array> array);

}  // namespace zemio
