#include "mel/convert.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "mel/mel_format.h"
#include "mel/wav_layout.h"
#include "platform/console.h"

namespace {

const uint64_t unknown_position = UINT64_MAX;

// The WAV file as the layout walk reads it: its first block, already in the
// copy buffer, and the rest of the file through the input.
struct wav_source {
  input_file* file;
  const unsigned char* block;
  uint64_t block_length;
  uint64_t position;  // the input's read position
};

// Reads until `size` bytes are in, or the file ends. Returns the count, or -1
// on a read error.
long read_fully(input_file* in, unsigned char* buffer, unsigned size) {
  unsigned got = 0;
  while (got < size) {
    long n = read_input(in, buffer + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<unsigned>(n);
  }
  return static_cast<long>(got);
}

int read_wav_at(void* context, uint64_t offset, unsigned char* buffer, unsigned size) {
  wav_source* wav = static_cast<wav_source*>(context);
  if (offset + size <= wav->block_length) {
    memcpy(buffer, wav->block + offset, size);
    return 0;
  }
  if (wav->position != offset && seek_input(wav->file, offset) != 0) {
    wav->position = unknown_position;
    return -1;
  }
  long got = read_fully(wav->file, buffer, size);
  wav->position = got < 0 ? unknown_position : offset + static_cast<uint64_t>(got);
  return got == static_cast<long>(size) ? 0 : -1;
}

// How much of the file the first read takes: the layout of most files lies
// within the first block, and so do all the samples of a small one, which
// one read then brings in whole. A file whose size says nothing (0) gets a
// whole block asked for.
unsigned first_block_size(uint64_t file_size) {
  return file_size > 0 && file_size < max_read_size ? static_cast<unsigned>(file_size) : max_read_size;
}

// Writes the MEL header and the samples; `copied` counts the latter.
convert_result copy_samples(wav_source* wav, const wav_samples& samples, output_file* mel,
                            unsigned char* copy_buffer, uint64_t* copied) {
  uint64_t start = samples.offset;
  uint64_t in_block = 0;
  if (start < wav->block_length) {
    in_block = wav->block_length - start;
    if (in_block > samples.limit) in_block = samples.limit;
  }
  if (in_block > 0 && start >= mel_header_size) {
    // The WAV's own header bytes are done with: the MEL header takes their
    // place right before the samples, and one write puts out both.
    unsigned char* out = copy_buffer + start - mel_header_size;
    memcpy(out, mel_header, mel_header_size);
    if (write_output(mel, out, mel_header_size + in_block) != 0) return mel_write_failed;
  } else {
    if (write_output(mel, mel_header, mel_header_size) != 0) return mel_write_failed;
    if (in_block > 0 && write_output(mel, copy_buffer + start, in_block) != 0) {
      return mel_write_failed;
    }
  }
  *copied = in_block;

  uint64_t remaining = samples.limit - in_block;
  if (remaining == 0) return converted;
  uint64_t next = start + in_block;
  if (wav->position != next && seek_input(wav->file, next) != 0) return wav_read_failed;
  // Where the kernel can, it moves the bytes itself, without a copy through
  // this process; what it leaves, the loop below copies.
  uint64_t before = *copied;
  switch (copy_in_kernel(wav->file, mel, remaining, copied)) {
    case copy_done: return converted;
    case copy_read_failed: return wav_read_failed;
    case copy_write_failed: return mel_write_failed;
    case copy_unsupported: remaining -= *copied - before; break;
  }
  while (remaining > 0) {
    long n = read_input(wav->file, copy_buffer, next_read_size(remaining));
    if (n < 0) return wav_read_failed;
    if (n == 0) break;
    if (write_output(mel, copy_buffer, static_cast<size_t>(n)) != 0) return mel_write_failed;
    remaining -= static_cast<uint64_t>(n);
    *copied += static_cast<uint64_t>(n);
  }
  return converted;
}

// The copy path's one buffer. Not on the stack: korven runs within the small
// stack limits of small systems.
unsigned char copy_buffer[copy_buffer_size];

// Writes `wav` into a new MEL file that replaces `mel_name` once complete.
convert_result write_mel(const folder_handle& folder, input_file* wav, const char* mel_name,
                         converted_files* files, uint64_t* copied) {
  long got = read_fully(wav, copy_buffer, first_block_size(files->wav.size));
  if (got < 0) return wav_read_failed;
  wav_source source = {wav, copy_buffer, static_cast<uint64_t>(got), static_cast<uint64_t>(got)};
  // A file that says it is shorter than what was just read of it is taken
  // for what was read.
  uint64_t file_size = files->wav.size > source.block_length ? files->wav.size : source.block_length;
  wav_samples samples;
  switch (find_samples(read_wav_at, &source, file_size, &samples)) {
    case layout_found:
      break;
    case layout_no_data_chunk:
      return wav_no_data_chunk;
    case layout_read_failed:
      return wav_read_failed;
  }

  output_file mel;
  if (create_output(folder, wav, &mel) != 0) return mel_not_created;
  convert_result result = copy_samples(&source, samples, &mel, copy_buffer, copied);
  if (result == converted) {
    switch (commit_output(&mel, mel_name)) {
      case commit_done: break;
      case commit_write_failed: result = mel_write_failed; break;
      case commit_rename_failed: result = mel_not_created; break;
      case commit_name_taken: result = mel_name_taken; break;
    }
  }
  if (result == converted) {
    files->mel = mel.identity;
    files->owner_matches = mel.owner_matches;
    files->flush_failed = mel.flush_failed;
    files->whole = copied_whole(samples, *copied);
    // A copy that ended elsewhere than the file as opened said it would may
    // have met a writer. Otherwise a change shows at the deletion's check.
    file_state now;
    files->changed = !files->whole &&
                     (state_of_input(wav, &now) != 0 || !same_state(now, files->wav));
  }
  discard_output(&mel);
  return result;
}

}  // namespace

convert_result convert_file(const folder_handle& folder, const conversion_names& names,
                            converted_files* files) {
  const char* wav_name = names.wav_shown;
  const char* mel_name = names.mel_shown;
  // A conversion the user can't be told of doesn't start.
  if (!console_line({"Converting ", wav_name, " ..to.. ", mel_name})) return not_started;

  if (names.mel_is_other) {
    console_line({"mel ", mel_name, " is another file's name"});
    return mel_name_is_other;
  }
  input_file wav;
  if (open_input(folder, names.wav, &wav, &files->wav) != 0) {
    console_line({"mel ", wav_name, " cannot be open"});
    return wav_not_opened;
  }
  uint64_t copied = 0;
  convert_result result = write_mel(folder, &wav, names.mel, files, &copied);
  files->wav_kept = result == converted && files->keep_wav;
  if (files->wav_kept) {
    files->wav_file = wav;
  } else {
    close_input(&wav);
  }

  switch (result) {
    case converted: {
      char count[24];
      snprintf(count, sizeof count, "%" PRIu64, copied);
      // Out with the next file's first line, or before the group's
      // deletions or the end of the pattern, whichever comes first.
      console_line_held({wav_name, " ..converted to.. ", mel_name, " Date lenght: ", count});
      break;
    }
    case wav_read_failed:
      console_line({"mel ", wav_name, " cannot be read"});
      break;
    case wav_no_data_chunk:
      console_line({"mel ", wav_name, " has no data chunk"});
      break;
    case mel_write_failed:
      console_line({"mel ", mel_name, " cannot be written"});
      break;
    case mel_not_created:
      console_line({"mel ", mel_name, " cannot be create"});
      break;
    case mel_name_taken:
      console_line({"mel ", mel_name, " is another file's short name"});
      break;
    case wav_not_opened:
    case mel_name_is_other:
    case not_started:
      break;
  }
  return result;
}
