/*
 * Pins three parts of the MEL format: the constant 24-byte header, the copy limit taken from a
 * declared data size, and the sizes in which the data is read.
 */
#include "mel/mel_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(MelFormat, HeaderBytesAreTheConstantHeader) {
  const unsigned char expected[24] = {0, 0, 0, 0, 0x22, 0x56, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 1,    0,    0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(mel_header, expected, sizeof expected));
}

struct limit_case {
  uint32_t data_size;
  uint64_t limit;
};

const limit_case limit_cases[] = {
    {0, 0},
    {1, 1},
    {2, 2},
    {65535, 65535},
    {0x7FFFFFFF, 0x7FFFFFFF},
    // From here on the size is no size: copy what the file holds.
    {0x80000000u, UINT64_MAX},
    {0xFFFFFFFEu, UINT64_MAX},
    {0xFFFFFFFFu, UINT64_MAX},
};

void PrintTo(const limit_case& c, std::ostream* os) { *os << "data_size " << c.data_size; }

class LimitTest : public testing::TestWithParam<limit_case> {};

TEST_P(LimitTest, CopiesAllDeclaredBytes) {
  EXPECT_EQ(copy_limit(GetParam().data_size), GetParam().limit);
}

INSTANTIATE_TEST_SUITE_P(Table, LimitTest, testing::ValuesIn(limit_cases));

TEST(MelFormat, ReadsAreCappedAt65535) {
  std::vector<unsigned> reads;
  // Each pass takes off the size just pushed: 131072 gives 65535 and leaves 65537, which gives
  // 65535 and leaves 2. A size of 0 would keep the loop from ending.
  for (uint64_t remaining = 2 * 65535 + 2; remaining > 0; remaining -= reads.back()) {
    reads.push_back(next_read_size(remaining));
  }
  EXPECT_EQ(reads, (std::vector<unsigned>{65535, 65535, 2}));
  EXPECT_EQ(next_read_size(UINT64_MAX), 65535u);
  // Strictly less: a full read leaves at least one byte of the buffer over.
  EXPECT_LT(max_read_size, copy_buffer_size);
}

}  // namespace
