// Whole-tile buffers cut from blocks of huge pages: buffers never overlap,
// whatever the size, come back for reuse before new memory is cut, and
// stay valid after the pool's maker let it go.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "brick/tile_buffer_pool.h"

namespace zemio {
namespace {

// Fills every buffer with its own byte, then checks that each still holds
// only that byte: any overlap between buffers shows as a foreign byte.
void expect_disjoint(std::vector<byte_buffer> &buffers, size_t bytes) {
  for (size_t i = 0; i < buffers.size(); ++i)
    std::memset(buffers[i].get(), static_cast<int>(i + 1), bytes);
  for (size_t i = 0; i < buffers.size(); ++i) {
    const unsigned char *p = buffers[i].get();
    for (size_t at = 0; at < bytes; ++at)
      ASSERT_EQ(p[at], static_cast<unsigned char>(i + 1)) << "buffer " << i << " byte " << at;
  }
}

TEST(TileBufferPool, BuffersNeverOverlapAcrossBlocks) {
  // Sizes below a cache line, odd ones, the default 16-bit tile, and tiles
  // longer than a huge page; enough buffers to need several blocks.
  const struct {
    size_t bytes;
    size_t count;
  } cases[] = {{1, 5}, {1000, 40}, {1233540, 30}, {(size_t{3} << 20) + 17, 7}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    auto pool = tile_buffer_pool::create(c.bytes);
    EXPECT_EQ(pool->buffer_bytes(), c.bytes);
    std::vector<byte_buffer> buffers;
    ErrorSlot error;
    for (size_t i = 0; i < c.count; ++i) {
      buffers.push_back(pool->take(error));
      ASSERT_TRUE(buffers.back()) << (error ? error->message : "");
    }
    expect_disjoint(buffers, c.bytes);
  }
}

TEST(TileBufferPool, ReturnedBuffersAreTakenBeforeNewMemory) {
  auto pool = tile_buffer_pool::create(100000);
  ErrorSlot error;
  std::vector<byte_buffer> held;
  for (int i = 0; i < 6; ++i) held.push_back(pool->take(error));
  const std::set<const unsigned char *> returned = {held[1].get(), held[4].get()};
  held[1].reset();
  held[4].reset();
  byte_buffer first = pool->take(error);
  byte_buffer second = pool->take(error);
  EXPECT_EQ((std::set<const unsigned char *>{first.get(), second.get()}), returned);
  // None left to reuse: new memory, apart from everything held.
  byte_buffer fresh = pool->take(error);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(returned.contains(fresh.get()));
  for (const byte_buffer &b : held) EXPECT_NE(b.get(), fresh.get());
}

TEST(TileBufferPool, BuffersOutliveThePoolAndComeBackFromAnyThread) {
  const size_t bytes = 70000;
  std::vector<byte_buffer> buffers;
  {
    auto pool = tile_buffer_pool::create(bytes);
    ErrorSlot error;
    for (int i = 0; i < 64; ++i) buffers.push_back(pool->take(error));
  }
  expect_disjoint(buffers, bytes);
  // Half go back from other threads at once; the others keep their bytes.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&buffers, t] {
      for (size_t i = static_cast<size_t>(t); i < 32; i += 4) buffers[i].reset();
    });
  for (std::thread &t : threads) t.join();
  std::vector<byte_buffer> kept(std::make_move_iterator(buffers.begin() + 32),
                                std::make_move_iterator(buffers.end()));
  for (size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(kept[i][bytes - 1], static_cast<unsigned char>(i + 33));
}

}  // namespace
}  // namespace zemio
