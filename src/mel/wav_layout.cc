#include "mel/wav_layout.h"

#include <string.h>

#include "mel/mel_format.h"

namespace {

const uint64_t riff_header_size = 12;
const uint64_t chunk_header_size = 8;

uint32_t little_endian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool is_riff_wave(const unsigned char* head) {
  return (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0 ||
          memcmp(head, "BW64", 4) == 0) &&
         memcmp(head + 8, "WAVE", 4) == 0;
}

// Where the chunk after one at `offset` of `size` bytes begins. Sizes are at
// most 32 bits wide, so this can't overflow.
uint64_t next_chunk(uint64_t offset, uint32_t size) {
  return offset + chunk_header_size + size + (size & 1u);
}

layout_result walk_to_data(wav_reader read, void* source, uint64_t file_size, wav_samples* samples) {
  uint64_t offset = riff_header_size;
  for (unsigned walked = 0; walked < max_chunks_walked; ++walked) {
    if (offset + chunk_header_size > file_size) return layout_no_data_chunk;
    unsigned char chunk[chunk_header_size];
    if (read(source, offset, chunk, sizeof chunk) != 0) return layout_read_failed;
    uint32_t size = little_endian(chunk + 4);
    if (memcmp(chunk, "data", 4) == 0) {
      samples->offset = offset + chunk_header_size;
      samples->data_size = size;
      return layout_found;
    }
    offset = next_chunk(offset, size);
    if (offset > file_size) return layout_no_data_chunk;
  }
  return layout_no_data_chunk;
}

bool printable_id(const unsigned char* id) {
  for (int i = 0; i < 4; ++i) {
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  }
  return true;
}

// True when the bytes from `offset` to the end of the file are nothing, or a
// run of chunks with printable ids that ends exactly at the end (the last
// one's pad byte may be missing, as some writers leave it out). A read error
// counts as false: nothing is vouched for that wasn't seen.
bool only_chunks_from(wav_reader read, void* source, uint64_t offset, uint64_t file_size) {
  for (unsigned walked = 0; walked < max_chunks_walked && offset < file_size; ++walked) {
    if (offset + chunk_header_size > file_size) return false;
    unsigned char chunk[chunk_header_size];
    if (read(source, offset, chunk, sizeof chunk) != 0 || !printable_id(chunk)) return false;
    uint32_t size = little_endian(chunk + 4);
    uint64_t end = offset + chunk_header_size + size;
    if (end > file_size) return false;
    offset = end == file_size ? end : next_chunk(offset, size);
  }
  return offset == file_size;
}

}  // namespace

layout_result find_samples(wav_reader read, void* source, uint64_t file_size, wav_samples* samples) {
  unsigned char head[riff_header_size];
  bool riff = false;
  if (file_size >= riff_header_size) {
    if (read(source, 0, head, sizeof head) != 0) return layout_read_failed;
    riff = is_riff_wave(head);
  }
  if (riff) {
    layout_result found = walk_to_data(read, source, file_size, samples);
    if (found != layout_found) return found;
  } else if (file_size >= wav_header_size) {
    unsigned char size[4];
    if (read(source, wav_data_size_offset, size, sizeof size) != 0) return layout_read_failed;
    samples->offset = wav_header_size;
    samples->data_size = little_endian(size);
  } else {
    // Shorter than the canonical header: already at the end, nothing to copy.
    samples->offset = file_size;
    samples->data_size = 0;
  }

  samples->limit = copy_limit(samples->data_size);
  uint64_t present = file_size - samples->offset;
  if (samples->limit >= present) {
    // The copy runs to the end of the file: nothing can follow it.
    samples->whole_copy = present;
    samples->only_chunks_outside = riff || file_size == 0;
  } else {
    samples->whole_copy = samples->limit;
    uint64_t after = samples->offset + samples->limit + (samples->data_size & 1u);
    samples->only_chunks_outside =
        riff && (after >= file_size || only_chunks_from(read, source, after, file_size));
  }
  return layout_found;
}

bool copied_whole(const wav_samples& samples, uint64_t copied) {
  return samples.only_chunks_outside && copied == samples.whole_copy;
}
