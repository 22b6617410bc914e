#include "mel/convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "mel/mel_format.h"
#include "platform/copy_bound.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A canonical 44-byte header with `data_size` at offset 40, then `data_length`
// sample bytes that differ from one position to the next.
std::string make_wav(uint32_t data_size, size_t data_length, bool riff = true) {
  std::string wav(44, '\0');
  if (riff) wav.replace(0, 4, "RIFF").replace(8, 8, "WAVEfmt ").replace(36, 4, "data");
  for (int i = 0; i < 4; ++i) wav[40 + i] = static_cast<char>(data_size >> (8 * i));
  std::mt19937 random(data_length);
  for (size_t i = 0; i < data_length; ++i) wav += static_cast<char>(random());
  return wav;
}

std::string header_bytes() {
  return std::string(reinterpret_cast<const char*>(mel_header), mel_header_size);
}

class ConvertTest : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    for (char& c : name) {
      if (c == '/') c = '_';  // parameterised tests are named "Test/3"
    }
    folder_ = fs::temp_directory_path() /
              ("korven-unit-" + name + "-" + std::to_string(std::random_device()()));
    fs::create_directories(folder_);
    wav_ = (folder_ / "in.wav").string();
    mel_ = (folder_ / "in.mel").string();
    ASSERT_EQ(open_folder((folder_.string() + "/").c_str(), &held_), 0);
  }
  void TearDown() override {
    close_folder(&held_);
    fs::remove_all(folder_);
  }

  // Runs the conversion and returns what it printed.
  std::string convert(convert_result expected) {
    testing::internal::CaptureStdout();
    converted_files& files = files_;
    conversion_names names = {"in.wav", "in.mel", wav_.c_str(), mel_.c_str(), false};
    convert_result got = convert_file(held_, names, &files);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, expected);
    if (got == converted) {
      // The identities are those of the files on disk now.
      file_identity id;
      EXPECT_EQ(identity_of(held_, "in.wav", &id), 1);
      EXPECT_TRUE(same_file(id, files.wav.identity));
      EXPECT_EQ(identity_of(held_, "in.mel", &id), 1);
      EXPECT_TRUE(same_file(id, files.mel));
    }
    return printed;
  }

  // Only the files the test expects: no temporary file is ever left behind.
  size_t file_count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
  folder_handle held_;
  converted_files files_;  // of the last conversion
  std::string wav_;
  std::string mel_;
};

struct copy_case {
  uint32_t data_size;
  size_t data_length;  // sample bytes present after offset 44
  size_t copied;
  bool whole;  // nothing of the file stays behind
};

const copy_case copy_cases[] = {
    {0, 0, 0, true},
    {0, 10, 0, false},
    {1, 10, 1, false},
    {2, 10, 2, false},
    {10, 10, 10, true},
    {11, 10, 10, true},  // the data ends before the declared size
    {65535, 65535, 65535, true},
    {65536, 65536, 65536, true},
    {2 * 65535 + 2, 2 * 65535 + 2, 2 * 65535 + 2, true},
    {2 * 65535 + 2, 3 * 65535, 2 * 65535 + 2, false},  // bytes past the data chunk stay behind
    {5 * 65535, 5 * 65535, 5 * 65535, true},
    {0x7FFFFFFF, 100, 100, true},
    {0x80000000u, 70000, 70000, true},
    {0xFFFFFFFFu, 65535 * 3 + 7, 65535 * 3 + 7, true},  // a streamed file of unknown length
};

void PrintTo(const copy_case& c, std::ostream* os) {
  *os << "data_size " << c.data_size << ", " << c.data_length << " bytes present";
}

class CopyTest : public ConvertTest, public testing::WithParamInterface<copy_case> {};

TEST_P(CopyTest, CopiesTheDeclaredBytesThatThereAre) {
  const copy_case& c = GetParam();
  std::string wav = make_wav(c.data_size, c.data_length);
  write_all(wav_, wav);
  std::string printed = convert(converted);
  EXPECT_EQ(read_all(mel_), header_bytes() + wav.substr(44, c.copied));
  EXPECT_EQ(printed, "Converting " + wav_ + " ..to.. " + mel_ + "\n" + wav_ + " ..converted to.. " + mel_ +
                         " Date lenght: " + std::to_string(c.copied) + "\n");
  EXPECT_EQ(read_all(wav_), wav);  // the WAV file is only read
  EXPECT_EQ(file_count(), 2u);
  EXPECT_EQ(files_.whole, c.whole);
}

INSTANTIATE_TEST_SUITE_P(Table, CopyTest, testing::ValuesIn(copy_cases));

// The same table where the copy inside the kernel stops after `bound` bytes
// of a file, as a file system that refuses part way does, and the loop of
// reads and writes copies the rest: 0 is the loop alone, as on a system
// with no such copy.
class BoundedCopyTest : public ConvertTest,
                        public testing::WithParamInterface<std::tuple<copy_case, uint64_t>> {
 protected:
  void TearDown() override {
    bound_in_kernel_copy(UINT64_MAX);
    ConvertTest::TearDown();
  }
};

TEST_P(BoundedCopyTest, TheLoopGoesOnWhereTheKernelStopped) {
  const copy_case& c = std::get<0>(GetParam());
  bound_in_kernel_copy(std::get<1>(GetParam()));
  std::string wav = make_wav(c.data_size, c.data_length);
  write_all(wav_, wav);
  std::string printed = convert(converted);
  EXPECT_EQ(read_all(mel_), header_bytes() + wav.substr(44, c.copied));
  EXPECT_NE(printed.find(" Date lenght: " + std::to_string(c.copied) + "\n"), std::string::npos);
  EXPECT_EQ(file_count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedCopyTest,
                         testing::Combine(testing::ValuesIn(copy_cases),
                                          testing::Values(uint64_t{0}, uint64_t{1}, uint64_t{65535},
                                                          uint64_t{100001})));

TEST_F(ConvertTest, ACopyInTheKernelStoppedPartWayLeavesBothFilesJustPastIt) {
  const size_t length = 3 * 65535 + 11;
  std::string wav = make_wav(0xFFFFFFFFu, length);
  write_all(wav_, wav);
  input_file in;
  file_state state;
  ASSERT_EQ(open_input(held_, "in.wav", &in, &state), 0);
  char head[44];
  ASSERT_EQ(read_input(&in, head, sizeof head), 44);
  output_file out;
  ASSERT_EQ(create_output(held_, &in, &out), 0);
  ASSERT_EQ(write_output(&out, "head", 4), 0);

  const uint64_t bound = 70001;
  bound_in_kernel_copy(bound);
  uint64_t copied = 5;  // added to, not set
  copy_result stopped = copy_in_kernel(&in, &out, length, &copied);
  bound_in_kernel_copy(UINT64_MAX);
  EXPECT_EQ(stopped, copy_unsupported);
  // Where the kernel copies, it went up to the bound; where it can't, not at all.
  EXPECT_TRUE(copied == 5 + bound || copied == 5) << copied;
  uint64_t moved = copied - 5;

  // Both files go on from there: the next byte read is the first not moved,
  // and it lands after the last one moved.
  std::string rest(length, '\0');
  long got = read_input(&in, &rest[0], 65535);
  ASSERT_GT(got, 0);
  ASSERT_EQ(write_output(&out, rest.data(), static_cast<size_t>(got)), 0);
  // The rest, in the kernel again where it can; the end of the input ends it.
  uint64_t more = 0;
  copy_result finished = copy_in_kernel(&in, &out, UINT64_MAX, &more);
  EXPECT_TRUE(finished == copy_done || (finished == copy_unsupported && more == 0));
  for (long n; (n = read_input(&in, &rest[0], 65535)) > 0;) {
    ASSERT_EQ(write_output(&out, rest.data(), static_cast<size_t>(n)), 0);
    more += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(moved + static_cast<uint64_t>(got) + more, length);
  close_input(&in);
  ASSERT_EQ(commit_output(&out, "in.mel"), commit_done);
  discard_output(&out);
  EXPECT_EQ(read_all(mel_), "head" + wav.substr(44));
}

TEST_F(ConvertTest, ShortOrForeignFilesStillConvert) {
  // Shorter than the header: already at the end, so only the MEL header.
  for (size_t length : {0, 1, 43}) {
    write_all(wav_, std::string(length, '\x7f'));
    convert(converted);
    EXPECT_EQ(read_all(mel_), header_bytes()) << length;
  }
  // Not RIFF at all: the size is still bytes 40 to 43.
  std::string foreign = make_wav(3, 50, /*riff=*/false);
  write_all(wav_, foreign);
  convert(converted);
  EXPECT_EQ(read_all(mel_), header_bytes() + foreign.substr(44, 3));
}

std::string le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string chunk(const std::string& id, const std::string& body) {
  return id + le32(static_cast<uint32_t>(body.size())) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}

std::string pseudo_random(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes;
  for (size_t i = 0; i < length; ++i) bytes += static_cast<char>(random());
  return bytes;
}

// Samples that begin past the first block, that begin in it and run far past
// it, and that begin before there is room for the MEL header: each is copied
// whole, from where it begins.
TEST_F(ConvertTest, CopiesTheDataChunkWhereverItBegins) {
  const std::string fmt = chunk("fmt ", std::string(16, '\x01'));
  const std::string data = pseudo_random(3 * 65535 + 11, 7);
  const struct {
    const char* name;
    std::string before;  // chunks before the data chunk
  } cases[] = {
      {"past the first block", chunk("JUNK", std::string(100000, '\0')) + fmt},
      {"in the first block", chunk("LIST", pseudo_random(3001, 1)) + fmt},
      {"right after WAVE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.before + chunk("data", data) + chunk("LIST", "INFO");
    write_all(wav_, "RIFF" + le32(static_cast<uint32_t>(body.size() + 4)) + "WAVE" + body);
    std::string printed = convert(converted);
    EXPECT_EQ(read_all(mel_), header_bytes() + data);
    EXPECT_NE(printed.find(" Date lenght: " + std::to_string(data.size()) + "\n"), std::string::npos);
    EXPECT_TRUE(files_.whole);
  }
}

TEST_F(ConvertTest, ARiffFileWithoutDataWritesNoMel) {
  write_all(mel_, "old contents");
  std::string body = chunk("fmt ", std::string(16, '\x01')) + chunk("LIST", "INFO");
  write_all(wav_, "RIFF" + le32(static_cast<uint32_t>(body.size() + 4)) + "WAVE" + body);
  std::string printed = convert(wav_no_data_chunk);
  EXPECT_EQ(printed, "Converting " + wav_ + " ..to.. " + mel_ + "\nmel " + wav_ + " has no data chunk\n");
  EXPECT_EQ(read_all(mel_), "old contents");
  EXPECT_EQ(file_count(), 2u);
}

TEST_F(ConvertTest, ReplacesAnExistingMelOnlyWhenConverted) {
  write_all(mel_, "old contents");
  // The WAV can't be opened: the old MEL stays, and nothing else is created.
  std::string printed = convert(wav_not_opened);
  EXPECT_EQ(printed, "Converting " + wav_ + " ..to.. " + mel_ + "\nmel " + wav_ + " cannot be open\n");
  EXPECT_EQ(read_all(mel_), "old contents");
  EXPECT_EQ(file_count(), 1u);

  std::string wav = make_wav(4, 4);
  write_all(wav_, wav);
  convert(converted);
  EXPECT_EQ(read_all(mel_), header_bytes() + wav.substr(44));
}

TEST_F(ConvertTest, AFolderInTheMelsPlaceIsNotCreated) {
  write_all(wav_, make_wav(4, 4));
  fs::create_directory(mel_);
  std::string printed = convert(mel_not_created);
  EXPECT_EQ(printed, "Converting " + wav_ + " ..to.. " + mel_ + "\nmel " + mel_ + " cannot be create\n");
  EXPECT_TRUE(fs::is_directory(mel_));
  EXPECT_TRUE(fs::is_empty(mel_));
  EXPECT_EQ(file_count(), 2u);
}

TEST_F(ConvertTest, AFolderRemovedUnderTheBatchGetsNoMel) {
  // The MEL file goes into the folder that was listed, or nowhere: never
  // into another of the same name made since.
  std::string wav = make_wav(4, 4);
  write_all(wav_, wav);
  input_file in;
  file_state state;
  ASSERT_EQ(open_input(held_, "in.wav", &in, &state), 0);
  fs::path moved = folder_.string() + "-moved";
  std::error_code refused;
  fs::rename(folder_, moved, refused);
  if (!refused) {
    fs::remove_all(moved, refused);
    if (refused) fs::rename(moved, folder_);
  }
  if (refused) {
    close_input(&in);
    GTEST_SKIP() << "the system refuses to move a folder that is held open";
  }
  fs::create_directories(folder_);
  write_all(wav_, wav);
  output_file out;
  EXPECT_EQ(create_output(held_, &in, &out), -1);
  close_input(&in);
  std::string printed = convert(wav_not_opened);
  EXPECT_EQ(printed, "Converting " + wav_ + " ..to.. " + mel_ + "\nmel " + wav_ + " cannot be open\n");
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(ConvertTest, AFolderInTheWavsPlaceIsNotOpened) {
  fs::create_directory(wav_);
  convert(wav_not_opened);
  EXPECT_FALSE(fs::exists(mel_));
}

}  // namespace
