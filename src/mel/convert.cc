#include "mel/convert.h"

#include <inttypes.h>
#include <stdio.h>

#include "mel/mel_format.h"
#include "platform/console.h"

namespace {

// Reads up to `size` bytes, as many as the file holds. Returns the count, or
// -1 on a read error.
long read_block(input_file* in, unsigned char* block, unsigned size) {
  unsigned got = 0;
  while (got < size) {
    long n = read_input(in, block + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<unsigned>(n);
  }
  return static_cast<long>(got);
}

// Writes the MEL header and the sample bytes; `copied` counts the latter.
convert_result copy_samples(input_file* wav, output_file* mel, uint64_t* copied) {
  unsigned char wav_header[wav_header_size];
  long got = read_block(wav, wav_header, wav_header_size);
  if (got < 0) return wav_read_failed;
  // A file shorter than its header is at its end already: nothing to copy.
  uint64_t remaining =
      static_cast<size_t>(got) == wav_header_size ? copy_limit(wav_data_size(wav_header)) : 0;

  if (write_output(mel, mel_header, mel_header_size) != 0) return mel_write_failed;

  unsigned char copy_buffer[copy_buffer_size];
  while (remaining > 0) {
    long n = read_input(wav, copy_buffer, next_read_size(remaining));
    if (n < 0) return wav_read_failed;
    if (n == 0) break;
    if (write_output(mel, copy_buffer, static_cast<size_t>(n)) != 0) return mel_write_failed;
    remaining -= static_cast<uint64_t>(n);
    *copied += static_cast<uint64_t>(n);
  }
  return converted;
}

}  // namespace

convert_result convert_file(const char* wav_name, const char* mel_name, converted_files* files) {
  console_line({"Converting ", wav_name, " ..to.. ", mel_name});

  input_file wav;
  if (open_input(wav_name, &wav, &files->wav) != 0) {
    console_line({"mel ", wav_name, " cannot be open"});
    return wav_not_opened;
  }
  output_file mel;
  if (create_output(mel_name, &mel) != 0) {
    close_input(&wav);
    console_line({"mel ", mel_name, " cannot be create"});
    return mel_not_created;
  }

  uint64_t copied = 0;
  convert_result result = copy_samples(&wav, &mel, &copied);
  close_input(&wav);
  if (result == converted && close_output(&mel) != 0) result = mel_write_failed;
  if (result == converted && commit_output(&mel, mel_name) != 0) result = mel_not_created;
  if (result == converted) files->mel = mel.identity;
  discard_output(&mel);

  switch (result) {
    case converted: {
      char count[24];
      snprintf(count, sizeof count, "%" PRIu64, copied);
      console_line({wav_name, " ..converted to.. ", mel_name, " Date lenght: ", count});
      break;
    }
    case wav_read_failed:
      console_line({"mel ", wav_name, " cannot be read"});
      break;
    case mel_write_failed:
      console_line({"mel ", mel_name, " cannot be written"});
      break;
    case mel_not_created:
      console_line({"mel ", mel_name, " cannot be create"});
      break;
    case wav_not_opened:
      break;
  }
  return result;
}
