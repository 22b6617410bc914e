#include "mel/wav_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

// A chunk as writers lay it out: id, size, body, and a pad byte after an odd body.
std::string chunk(const std::string& id, const std::string& body) {
  std::string bytes = id + le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2) bytes += '\0';
  return bytes;
}

// A chunk header that declares `size`, without the body.
std::string chunk_header(const std::string& id, uint32_t size) { return id + le32(size); }

std::string riff(const std::string& chunks, const std::string& form = "RIFF") {
  return form + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

const std::string fmt16 = chunk("fmt ", std::string("\x01\x00\x01\x00\x22\x56\x00\x00\x44\xac\x00\x00\x02\x00\x10\x00", 16));
// WAVE_FORMAT_EXTENSIBLE, as writers use it for more than two channels or 24 bits.
const std::string fmt40 = chunk("fmt ", std::string("\xfe\xff\x06\x00", 4) + std::string(36, '\x01'));
const std::string samples6 = "abcdef";

// The file, and where the walk over it must find the samples.
struct layout_case {
  const char* name;
  std::string file;
  layout_result result;
  uint64_t offset;      // of the samples, when found
  uint64_t whole_copy;  // bytes a copy must take to leave nothing behind
  bool only_chunks_outside;
};

std::vector<layout_case> layout_cases() {
  const std::string canonical = riff(fmt16 + chunk("data", samples6));
  std::string bext_body(602, '\0');
  std::string junk_chunks;
  for (unsigned i = 0; i < max_chunks_walked; ++i) junk_chunks += chunk("JUNK", "");
  return {
      {"canonical", canonical, layout_found, 44, 6, true},
      {"bext before fmt", riff(chunk("bext", bext_body) + fmt16 + chunk("data", samples6)), layout_found,
       12 + 8 + 602 + 24 + 8, 6, true},
      {"LIST before data", riff(fmt16 + chunk("LIST", "INFOISFT" + le32(14) + "Lavf58.76.100") +
                                chunk("data", samples6)),
       layout_found, 36 + 8 + 26 + 8, 6, true},
      {"extensible fmt and fact", riff(fmt40 + chunk("fact", le32(3)) + chunk("data", samples6)),
       layout_found, 12 + 48 + 12 + 8, 6, true},
      {"LIST after data", riff(fmt16 + chunk("data", samples6) + chunk("LIST", "INFOtest")), layout_found,
       44, 6, true},
      {"odd chunk and its pad before data", riff(chunk("odd ", "xyz") + fmt16 + chunk("data", samples6)),
       layout_found, 12 + 12 + 24 + 8, 6, true},
      {"JUNK before fmt", riff(chunk("JUNK", std::string(28, '\0')) + fmt16 + chunk("data", samples6)),
       layout_found, 12 + 36 + 24 + 8, 6, true},
      {"data first", riff(chunk("data", samples6) + fmt16), layout_found, 20, 6, true},
      {"odd data, its pad, a chunk", riff(fmt16 + chunk("data", "abc") + chunk("LIST", "INFO")),
       layout_found, 44, 3, true},
      {"odd data without its pad at the end", riff(fmt16) + chunk_header("data", 3) + "abc", layout_found,
       44, 3, true},
      {"a last chunk without its pad", riff(fmt16 + chunk("data", samples6)) + chunk_header("note", 3) + "abc",
       layout_found, 44, 6, true},
      {"data declared longer than the file", riff(fmt16) + chunk_header("data", 100) + samples6, layout_found,
       44, 6, true},
      {"streamed: 0xFFFFFFFF", riff(fmt16) + chunk_header("data", 0xFFFFFFFF) + samples6, layout_found, 44, 6,
       true},
      {"RF64", riff(chunk("ds64", std::string(28, '\0')) + fmt16, "RF64") +
                   chunk_header("data", 0xFFFFFFFF) + samples6,
       layout_found, 12 + 36 + 24 + 8, 6, true},
      {"BW64", riff(fmt16, "BW64") + chunk_header("data", 0xFFFFFFFF) + samples6, layout_found, 44, 6, true},
      // Bytes that no chunk accounts for: the copy leaves them behind.
      {"data declared 0, samples after it", riff(fmt16) + chunk_header("data", 0) + samples6, layout_found, 44,
       0, false},
      {"stray bytes after the data", riff(fmt16 + chunk("data", samples6)) + "stray", layout_found, 44, 6,
       false},
      {"a chunk after the data with an unprintable id", riff(fmt16 + chunk("data", samples6) + chunk("\x01xyz", "ab")),
       layout_found, 44, 6, false},
      {"a chunk after the data that runs past the end",
       riff(fmt16 + chunk("data", samples6)) + chunk_header("LIST", 100) + "INFO", layout_found, 44, 6, false},
      {"a chunk header cut short after the data", riff(fmt16 + chunk("data", samples6)) + "LIS", layout_found,
       44, 6, false},
      // RIFF/WAVE files whose walk finds no data chunk.
      {"no data chunk", riff(fmt16 + chunk("LIST", "INFO")), layout_no_data_chunk, 0, 0, false},
      {"nothing after WAVE", riff(""), layout_no_data_chunk, 0, 0, false},
      {"a chunk of 0xFFFFFFFF bytes before data",
       riff(fmt16 + chunk_header("JUNK", 0xFFFFFFFF) + chunk("data", samples6)), layout_no_data_chunk, 0, 0,
       false},
      {"a cut chunk header", riff(fmt16) + "dat", layout_no_data_chunk, 0, 0, false},
      {"more chunks than the walk takes", riff(junk_chunks + chunk("data", samples6)), layout_no_data_chunk, 0,
       0, false},
      // Not RIFF/WAVE: the canonical offsets, whatever the bytes, and what
      // the first 44 bytes hold is never known to be a header.
      {"not RIFF", std::string(40, 'x') + le32(3) + samples6, layout_found, 44, 3, false},
      {"RIFF but not WAVE", "RIFF" + le32(0) + "AVI " + std::string(28, 'x') + le32(6) + samples6,
       layout_found, 44, 6, false},
      {"not RIFF, size from 0x80000000 up", std::string(40, '\0') + le32(0x92345678) + samples6, layout_found,
       44, 6, false},
      {"shorter than 12 bytes", std::string("RIFF\0\0", 6), layout_found, 6, 0, false},
      {"43 bytes", std::string(43, '\x7f'), layout_found, 43, 0, false},
      {"empty", "", layout_found, 0, 0, true},
  };
}

// A file in memory, which fails every read from `fail_from` on and counts
// every read that asked past its end.
struct memory_file {
  const std::string* bytes;
  uint64_t fail_from;
  int reads_past_end;
};

int read_memory(void* source, uint64_t offset, unsigned char* buffer, unsigned size) {
  memory_file* file = static_cast<memory_file*>(source);
  if (offset + size > file->bytes->size()) {
    ++file->reads_past_end;
    return -1;
  }
  if (offset + size > file->fail_from) return -1;
  memcpy(buffer, file->bytes->data() + offset, size);
  return 0;
}

TEST(WavLayout, FindsTheSamplesWhereWritersPutThem) {
  for (const layout_case& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    memory_file file = {&c.file, UINT64_MAX, 0};
    wav_samples samples;
    ASSERT_EQ(find_samples(read_memory, &file, c.file.size(), &samples), c.result);
    EXPECT_EQ(file.reads_past_end, 0);
    if (c.result != layout_found) continue;
    EXPECT_EQ(samples.offset, c.offset);
    EXPECT_EQ(samples.whole_copy, c.whole_copy);
    EXPECT_EQ(samples.only_chunks_outside, c.only_chunks_outside);
    EXPECT_TRUE(copied_whole(samples, c.whole_copy) == c.only_chunks_outside);
    EXPECT_FALSE(copied_whole(samples, c.whole_copy + 1));
    if (c.whole_copy > 0) {
      EXPECT_FALSE(copied_whole(samples, c.whole_copy - 1));
    }
  }
}

TEST(WavLayout, TheDeclaredSizeIsTheLimit) {
  const std::string base = riff(fmt16);
  const struct {
    uint32_t data_size;
    uint64_t limit;
  } cases[] = {{0, 0}, {1, 1}, {0x7FFFFFFF, 0x7FFFFFFF}, {0x80000000u, UINT64_MAX}, {0xFFFFFFFFu, UINT64_MAX}};
  for (const auto& c : cases) {
    for (const std::string& file : {base + chunk_header("data", c.data_size) + samples6,
                                    std::string(40, 'x') + le32(c.data_size) + samples6}) {
      memory_file source = {&file, UINT64_MAX, 0};
      wav_samples samples;
      ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
      EXPECT_EQ(samples.data_size, c.data_size);
      EXPECT_EQ(samples.limit, c.limit);
    }
  }
}

TEST(WavLayout, AReadErrorBeforeTheSamplesFailsAndOneAfterThemKeepsTheFile) {
  const std::string file = riff(chunk("JUNK", std::string(100, '\0')) + fmt16 + chunk("data", samples6) +
                                chunk("LIST", "INFO"));
  wav_samples samples;
  for (uint64_t fail_from : {uint64_t{0}, uint64_t{12}, uint64_t{120}}) {
    memory_file source = {&file, fail_from, 0};
    EXPECT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_read_failed) << fail_from;
  }
  memory_file source = {&file, file.size() - 10, 0};  // within the LIST header
  ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
  EXPECT_FALSE(samples.only_chunks_outside);
}

}  // namespace
