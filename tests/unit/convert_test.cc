#include "mel/convert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "mel/mel_format.h"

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
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the conversion and returns what it printed.
  std::string convert(convert_result expected) {
    testing::internal::CaptureStdout();
    converted_files files;
    convert_result got = convert_file(wav_.c_str(), mel_.c_str(), &files);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, expected);
    if (got == converted) {
      // The identities are those of the files on disk now.
      file_identity id;
      EXPECT_EQ(identity_of(wav_.c_str(), &id), 1);
      EXPECT_TRUE(same_file(id, files.wav));
      EXPECT_EQ(identity_of(mel_.c_str(), &id), 1);
      EXPECT_TRUE(same_file(id, files.mel));
    }
    return printed;
  }

  // Only the files the test expects: no temporary file is ever left behind.
  size_t file_count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
  std::string wav_;
  std::string mel_;
};

struct copy_case {
  uint32_t data_size;
  size_t data_length;  // sample bytes present after offset 44
  size_t copied;
};

const copy_case copy_cases[] = {
    {0, 0, 0},
    {0, 10, 0},
    {1, 10, 1},
    {2, 10, 2},
    {10, 10, 10},
    {11, 10, 10},  // the data ends before the declared size
    {65535, 65535, 65535},
    {65536, 65536, 65536},
    {2 * 65535 + 2, 2 * 65535 + 2, 2 * 65535 + 2},
    {2 * 65535 + 2, 3 * 65535, 2 * 65535 + 2},  // bytes past the data chunk stay behind
    {5 * 65535, 5 * 65535, 5 * 65535},
    {0x7FFFFFFF, 100, 100},
    {0x80000000u, 70000, 70000},
    {0xFFFFFFFFu, 65535 * 3 + 7, 65535 * 3 + 7},  // a streamed file of unknown length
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
}

INSTANTIATE_TEST_SUITE_P(Table, CopyTest, testing::ValuesIn(copy_cases));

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

TEST_F(ConvertTest, AMissingMelFolderIsNotCreated) {
  write_all(wav_, make_wav(4, 4));
  mel_ = (folder_ / "missing" / "in.mel").string();
  std::string printed = convert(mel_not_created);
  EXPECT_NE(printed.find("mel " + mel_ + " cannot be create\n"), std::string::npos);
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(ConvertTest, AFolderInTheWavsPlaceIsNotOpened) {
  fs::create_directory(wav_);
  convert(wav_not_opened);
  EXPECT_FALSE(fs::exists(mel_));
}

}  // namespace
