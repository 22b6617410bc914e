#include "mel/wav_layout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string le64(uint64_t value) {
  return le32(static_cast<uint32_t>(value)) + le32(static_cast<uint32_t>(value >> 32));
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

// A RIFF header that declares `size`, whatever follows it.
std::string riff_header(uint32_t size, const std::string& form = "RIFF") { return form + le32(size) + "WAVE"; }

// A ds64 chunk as RF64 and BW64 writers put it first: the 64-bit RIFF and
// data sizes, a sample count and an empty table.
std::string ds64(uint64_t riff_size, uint64_t data_size) {
  return chunk("ds64", le64(riff_size) + le64(data_size) + le64(data_size / 4) + le32(0));
}

// The head of an RF64/BW64 file up to its samples: 32-bit sizes that say
// 0xFFFFFFFF, a ds64 chunk with the real ones, `before`, and the data
// chunk's header. The samples, their pad byte and `after_length` bytes of
// chunks follow it.
std::string rf64_head(const std::string& form, const std::string& before, uint64_t data_length,
                      uint64_t after_length) {
  uint64_t riff_size = 4 + ds64(0, 0).size() + before.size() + 8 + data_length + data_length % 2 + after_length;
  return riff_header(0xFFFFFFFF, form) + ds64(riff_size, data_length) + before + chunk_header("data", 0xFFFFFFFF);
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
  // A file of gigabytes: `file`, then `hole` zero bytes that take no memory,
  // as in a sparse file, then `tail`.
  uint64_t hole = 0;
  std::string tail = {};
};

std::vector<layout_case> layout_cases() {
  const std::string canonical = riff(fmt16 + chunk("data", samples6));
  std::string bext_body(602, '\0');
  std::string junk_chunks;
  for (unsigned i = 0; i < max_chunks_walked; ++i) junk_chunks += chunk("JUNK", "");
  const std::string list = chunk("LIST", "INFOtest");
  const std::string ixml = chunk("iXML", "<BWFXML><SCENE>3</SCENE></BWFXML>");
  const std::string axml = chunk("axml", "<ebuCoreMain/>");
  const std::string chna = chunk("chna", le32(1) + std::string(40, 'c'));
  const uint64_t three_gib = 0xC0000000u;
  const uint64_t five_gib_and_one = (uint64_t{5} << 30) + 1;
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
      {"a last chunk without its pad", riff(fmt16 + chunk("data", samples6) + chunk_header("note", 3) + "abc"),
       layout_found, 44, 6, true},
      {"a last chunk without its pad, counted in the RIFF size",
       riff_header(4 + 24 + 14 + 12) + fmt16 + chunk("data", samples6) + chunk_header("note", 3) + "abc",
       layout_found, 44, 6, true},
      {"a RIFF size of 0 and a chunk after the data", riff_header(0) + fmt16 + chunk("data", samples6) + list,
       layout_found, 44, 6, true},
      {"a RIFF size of 0xFFFFFFFF and a chunk after the data",
       riff_header(0xFFFFFFFF) + fmt16 + chunk("data", samples6) + list, layout_found, 44, 6, true},
      {"data declared longer than the file", riff(fmt16) + chunk_header("data", 100) + samples6, layout_found,
       44, 6, true},
      {"streamed: 0xFFFFFFFF", riff(fmt16) + chunk_header("data", 0xFFFFFFFF) + samples6, layout_found, 44, 6,
       true},
      {"RF64", riff(chunk("ds64", std::string(28, '\0')) + fmt16, "RF64") +
                   chunk_header("data", 0xFFFFFFFF) + samples6,
       layout_found, 12 + 36 + 24 + 8, 6, true},
      {"BW64", riff(fmt16, "BW64") + chunk_header("data", 0xFFFFFFFF) + samples6, layout_found, 44, 6, true},
      // Sizes from 0x80000000 up are sizes in a RIFF file: the chunks after
      // 2-4 GiB of samples are not samples.
      {"3 GiB of data and an iXML chunk after it",
       riff_header(static_cast<uint32_t>(4 + 24 + 8 + three_gib + ixml.size())) + fmt16 +
           chunk_header("data", three_gib),
       layout_found, 44, three_gib, true, three_gib, ixml},
      {"RF64: ds64's size, an axml chunk after the data", rf64_head("RF64", fmt16, 6, axml.size()) + samples6 + axml,
       layout_found, 12 + 36 + 24 + 8, 6, true},
      {"BW64: ds64's odd size, its pad, chna and LIST after the data",
       rf64_head("BW64", fmt16, 5, chna.size() + list.size()) + std::string("abcde\0", 6) + chna + list,
       layout_found, 12 + 36 + 24 + 8, 5, true},
      {"RF64: 5 GiB and a byte of data, its pad, LIST after it",
       rf64_head("RF64", fmt16, five_gib_and_one, list.size()),
       layout_found, 12 + 36 + 24 + 8, five_gib_and_one, true, five_gib_and_one + 1, list},
      {"RF64: ds64 declares more data than there is", rf64_head("RF64", fmt16, 100, 0) + samples6, layout_found,
       12 + 36 + 24 + 8, 6, true},
      // Without a ds64 that gives a size, 0xFFFFFFFF still copies to the end.
      {"RF64 without ds64, a chunk after the data",
       riff_header(0xFFFFFFFF, "RF64") + fmt16 + chunk_header("data", 0xFFFFFFFF) + samples6 + list, layout_found,
       44, 6 + list.size(), true},
      {"RF64: ds64 gives data size 0", riff_header(0xFFFFFFFF, "RF64") + ds64(0, 0) + fmt16 +
                                          chunk_header("data", 0xFFFFFFFF) + samples6 + list,
       layout_found, 12 + 36 + 24 + 8, 6 + list.size(), true},
      // Bytes that no chunk accounts for: the copy leaves them behind.
      {"data declared 0, samples after it", riff(fmt16) + chunk_header("data", 0) + samples6, layout_found, 44,
       0, false},
      {"stray bytes after the data", riff(fmt16 + chunk("data", samples6)) + "stray", layout_found, 44, 6,
       false},
      {"a chunk after the data with an unprintable id", riff(fmt16 + chunk("data", samples6) + chunk("\x01xyz", "ab")),
       layout_found, 44, 6, false},
      // The pad byte of odd samples ends the file: nothing is left behind,
      // whatever the RIFF size says; a byte more is.
      {"odd data whose pad ends the file, a RIFF size 100 too big",
       riff_header(4 + 24 + 8 + 4 + 100) + fmt16 + chunk("data", "abc"), layout_found, 44, 3, true},
      {"odd data whose pad ends the file, a RIFF size 2 too small",
       riff_header(4 + 24 + 8 + 4 - 2) + fmt16 + chunk("data", "abc"), layout_found, 44, 3, true},
      {"odd data, its pad, and 12 stray bytes the RIFF size counts",
       riff(fmt16 + chunk("data", "abc") + "stray bytes!"), layout_found, 44, 3, false},
      {"odd data, its pad, and a stray byte under a RIFF size that doesn't count it",
       riff(fmt16 + chunk("data", "abc")) + "s", layout_found, 44, 3, false},
      {"a chunk after the data that runs past the end",
       riff(fmt16 + chunk("data", samples6)) + chunk_header("LIST", 100) + "INFO", layout_found, 44, 6, false},
      {"a chunk header cut short after the data", riff(fmt16 + chunk("data", samples6)) + "LIS", layout_found,
       44, 6, false},
      // Another recording after the data: its samples are in no MEL file.
      {"two recordings joined", riff(fmt16 + chunk("data", samples6)) + riff(fmt16 + chunk("data", "ghijkl")),
       layout_found, 44, 6, false},
      {"a recording joined to an odd one", riff(fmt16 + chunk("data", "abc")) + riff(fmt16 + chunk("data", "ghi")),
       layout_found, 44, 3, false},
      // The same when the first one's RIFF size says nothing: the id tells.
      {"a RIFF recording joined to one without a RIFF size",
       riff_header(0) + fmt16 + chunk("data", samples6) + riff(fmt16 + chunk("data", "ghijkl")), layout_found, 44,
       6, false},
      {"an RF64 recording joined to one without a RIFF size",
       riff_header(0) + fmt16 + chunk("data", samples6) + rf64_head("RF64", fmt16, 6, 0) + samples6, layout_found,
       44, 6, false},
      {"a BW64 recording with 32-bit sizes joined to one without a RIFF size",
       riff_header(0xFFFFFFFF) + fmt16 + chunk("data", samples6) + riff(fmt16 + chunk("data", "ghijkl"), "BW64"),
       layout_found, 44, 6, false},
      {"a second data chunk", riff(fmt16 + chunk("data", samples6) + chunk("data", "ghijkl")), layout_found, 44, 6,
       false},
      {"a second data chunk after a LIST", riff(fmt16 + chunk("data", samples6) + list + chunk("data", "gh")),
       layout_found, 44, 6, false},
      {"a second data chunk after 3 GiB of data",
       riff_header(static_cast<uint32_t>(4 + 24 + 8 + three_gib + 14)) + fmt16 + chunk_header("data", three_gib),
       layout_found, 44, three_gib, false, three_gib, chunk("data", samples6)},
      {"RF64: a second data chunk after ds64's", rf64_head("RF64", fmt16, 6, 14) + samples6 + chunk("data", "ghijkl"),
       layout_found, 12 + 36 + 24 + 8, 6, false},
      // A RIFF size that says the file ends elsewhere than it does.
      {"a RIFF size that ends before the file", riff(fmt16 + chunk("data", samples6)) + list, layout_found, 44, 6,
       false},
      {"a RIFF size that ends past the file",
       riff_header(4 + 24 + 14 + 16 + 100) + fmt16 + chunk("data", samples6) + list,
       layout_found, 44, 6, false},
      {"a RIFF size two bytes short", riff_header(4 + 24 + 14 + 16 - 2) + fmt16 + chunk("data", samples6) + list,
       layout_found, 44, 6, false},
      {"RF64: a ds64 RIFF size that ends before the file", rf64_head("RF64", fmt16, 6, 0) + samples6 + list,
       layout_found, 12 + 36 + 24 + 8, 6, false},
      // RIFF/WAVE files whose walk finds no data chunk.
      {"no data chunk", riff(fmt16 + chunk("LIST", "INFO")), layout_no_data_chunk, 0, 0, false},
      {"nothing after WAVE", riff(""), layout_no_data_chunk, 0, 0, false},
      {"a chunk of 0xFFFFFFFF bytes before data",
       riff(fmt16 + chunk_header("JUNK", 0xFFFFFFFF) + chunk("data", samples6)), layout_no_data_chunk, 0, 0,
       false},
      {"a cut chunk header", riff(fmt16) + "dat", layout_no_data_chunk, 0, 0, false},
      {"more chunks than the walk takes", riff(junk_chunks + chunk("data", samples6)), layout_no_data_chunk, 0,
       0, false},
      {"one chunk fewer than the walk takes, then data",
       riff(junk_chunks.substr(8) + chunk("data", samples6)), layout_found, 12 + 8 * (max_chunks_walked - 1) + 8, 6,
       true},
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
// every read that asked past its end. Between `head` and `tail` lie `hole`
// zero bytes that take no memory.
struct memory_file {
  const std::string* head;
  uint64_t hole;
  const std::string* tail;
  uint64_t fail_from;
  int reads_past_end;

  uint64_t size() const { return head->size() + hole + tail->size(); }
};

const std::string no_tail;

memory_file in_memory(const std::string& bytes, uint64_t fail_from = UINT64_MAX) {
  return {&bytes, 0, &no_tail, fail_from, 0};
}

int read_memory(void* source, uint64_t offset, unsigned char* buffer, unsigned size) {
  memory_file* file = static_cast<memory_file*>(source);
  if (offset + size > file->size()) {
    ++file->reads_past_end;
    return -1;
  }
  if (offset + size > file->fail_from) return -1;
  uint64_t tail_from = file->head->size() + file->hole;
  for (unsigned i = 0; i < size; ++i) {
    uint64_t at = offset + i;
    if (at < file->head->size()) {
      buffer[i] = static_cast<unsigned char>((*file->head)[at]);
    } else if (at < tail_from) {
      buffer[i] = 0;
    } else {
      buffer[i] = static_cast<unsigned char>((*file->tail)[at - tail_from]);
    }
  }
  return 0;
}

TEST(WavLayout, FindsTheSamplesWhereWritersPutThem) {
  for (const layout_case& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    memory_file file = {&c.file, c.hole, &c.tail, UINT64_MAX, 0};
    wav_samples samples;
    ASSERT_EQ(find_samples(read_memory, &file, file.size(), &samples), c.result);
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

TEST(WavLayout, AChunkAfterTheDataHasAnIdOfPrintableAsciiInEachPlace) {
  // From ' ' to '~' in each of its four bytes: a chunk of the recording's.
  // A byte outside them anywhere: no chunk, so bytes left behind.
  for (int place = 0; place < 4; ++place) {
    for (unsigned char byte : {0x1F, 0x20, 0x7E, 0x7F, 0x00, 0x80, 0xFF}) {
      std::string id = "note";
      id[place] = static_cast<char>(byte);
      const std::string file = riff(fmt16 + chunk("data", samples6) + chunk(id, "ab"));
      SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(byte) << " at " << place);
      memory_file source = in_memory(file);
      wav_samples samples;
      ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
      EXPECT_EQ(samples.whole_copy, 6u);
      EXPECT_EQ(samples.only_chunks_outside, byte >= 0x20 && byte <= 0x7E);
    }
  }
}

TEST(WavLayout, OnlyAnotherRecordingsOwnIdAfterTheDataIsAnotherRecording) {
  // data, RIFF, RF64 and BW64 begin samples of their own; an id one byte
  // from one of them, in any of its places, is a chunk of this recording's.
  for (const char* other : {"data", "RIFF", "RF64", "BW64"}) {
    for (int place = -1; place < 4; ++place) {
      std::string id = other;
      if (place >= 0) id[place] = static_cast<char>(id[place] == '~' ? '}' : id[place] + 1);
      const std::string file = riff(fmt16 + chunk("data", samples6) + chunk(id, "ghijkl"));
      SCOPED_TRACE(id);
      memory_file source = in_memory(file);
      wav_samples samples;
      ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
      EXPECT_EQ(samples.whole_copy, 6u);
      EXPECT_EQ(samples.only_chunks_outside, place >= 0);
    }
  }
}

TEST(WavLayout, TheDeclaredSizeIsTheLimit) {
  // In a RIFF/WAVE file every size but 0xFFFFFFFF is a size; a file that
  // isn't one copies to the end from 0x80000000 up.
  const struct {
    uint32_t data_size;
    uint64_t riff_limit;
    uint64_t canonical_limit;
  } cases[] = {{0, 0, 0},
               {1, 1, 1},
               {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
               {0x80000000u, 0x80000000u, UINT64_MAX},
               {0xC0000000u, 0xC0000000u, UINT64_MAX},
               {0xFFFFFFFEu, 0xFFFFFFFEu, UINT64_MAX},
               {0xFFFFFFFFu, UINT64_MAX, UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_size);
    for (const char* form : {"RIFF", "RF64", "BW64"}) {
      const std::string file = riff(fmt16, form) + chunk_header("data", c.data_size) + samples6;
      memory_file source = in_memory(file);
      wav_samples samples;
      ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
      EXPECT_EQ(samples.data_size, c.data_size);
      EXPECT_EQ(samples.limit, c.riff_limit) << form;
    }
    const std::string file = std::string(40, 'x') + le32(c.data_size) + samples6;
    memory_file source = in_memory(file);
    wav_samples samples;
    ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
    EXPECT_EQ(samples.data_size, c.data_size);
    EXPECT_EQ(samples.limit, c.canonical_limit);
  }
}

TEST(WavLayout, Ds64GivesTheSizeOfRf64Data) {
  const uint64_t big = uint64_t{0x123456789};
  const std::string data_unknown = chunk_header("data", 0xFFFFFFFF) + samples6;
  const struct {
    const char* name;
    std::string file;
    uint64_t limit;
  } cases[] = {
      {"RF64", riff_header(0xFFFFFFFF, "RF64") + ds64(0, big) + fmt16 + data_unknown, big},
      {"BW64", riff_header(0xFFFFFFFF, "BW64") + ds64(0, big) + fmt16 + data_unknown, big},
      {"ds64 after fmt", riff_header(0xFFFFFFFF, "RF64") + fmt16 + ds64(0, 4) + data_unknown, 4},
      {"ds64 with a table", riff_header(0xFFFFFFFF, "RF64") +
                                chunk("ds64", le64(0) + le64(3) + le64(0) + le32(1) + "junk" + le64(9)) + fmt16 +
                                data_unknown,
       3},
      {"the first of two ds64", riff_header(0xFFFFFFFF, "RF64") + ds64(0, 2) + ds64(0, 5) + data_unknown, 2},
      // The 32-bit size, when it isn't 0xFFFFFFFF, is the size.
      {"a 32-bit data size", riff_header(0xFFFFFFFF, "RF64") + ds64(0, big) + chunk_header("data", 5) + samples6, 5},
      // No usable ds64: to the end.
      {"ds64 in a RIFF file", riff_header(0xFFFFFFFF) + ds64(0, 4) + fmt16 + data_unknown, UINT64_MAX},
      {"no ds64", riff_header(0xFFFFFFFF, "RF64") + fmt16 + data_unknown, UINT64_MAX},
      {"ds64 data size 0", riff_header(0xFFFFFFFF, "RF64") + ds64(0, 0) + fmt16 + data_unknown, UINT64_MAX},
      {"ds64 shorter than its fixed part",
       riff_header(0xFFFFFFFF, "RF64") + chunk("ds64", le64(0) + le64(4) + le64(0)) + fmt16 + data_unknown,
       UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    memory_file source = in_memory(c.file);
    wav_samples samples;
    ASSERT_EQ(find_samples(read_memory, &source, c.file.size(), &samples), layout_found);
    EXPECT_EQ(source.reads_past_end, 0);
    EXPECT_EQ(samples.limit, c.limit);
  }
}

TEST(WavLayout, ADs64ThatRunsPastTheEndIsNotRead) {
  // Its sizes would lie past the end: the walk finds no data, and asks for
  // no byte beyond the file.
  const std::string file = riff_header(0xFFFFFFFF, "RF64") + chunk_header("ds64", 28) + le64(0) + le32(1);
  memory_file source = in_memory(file);
  wav_samples samples;
  EXPECT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_no_data_chunk);
  EXPECT_EQ(source.reads_past_end, 0);
}

TEST(WavLayout, AReadErrorBeforeTheSamplesFailsAndOneAfterThemKeepsTheFile) {
  const std::string file = riff(chunk("JUNK", std::string(100, '\0')) + fmt16 + chunk("data", samples6) +
                                chunk("LIST", "INFO"));
  wav_samples samples;
  for (uint64_t fail_from : {uint64_t{0}, uint64_t{12}, uint64_t{120}}) {
    memory_file source = in_memory(file, fail_from);
    EXPECT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_read_failed) << fail_from;
  }
  // Without a RIFF header, the canonical header's data size is read.
  const std::string canonical = std::string(44, 'x') + samples6;
  memory_file size_unread = in_memory(canonical, 40);
  EXPECT_EQ(find_samples(read_memory, &size_unread, canonical.size(), &samples), layout_read_failed);
  memory_file source = in_memory(file, file.size() - 10);  // within the LIST header
  ASSERT_EQ(find_samples(read_memory, &source, file.size(), &samples), layout_found);
  EXPECT_FALSE(samples.only_chunks_outside);
}

}  // namespace
