#include "mel/wav_layout.h"

#include <string.h>

#include "mel/mel_format.h"

namespace {

const uint64_t riff_header_size = 12;
const uint64_t chunk_header_size = 8;
// The RIFF header's size counts the file from here on: all but its id and
// the size itself.
const uint64_t riff_counted_from = 8;
// riffSize and dataSize, the two 64-bit sizes at the start of a ds64 body;
// the sample count and the table length after them make its fixed part.
const unsigned ds64_sizes_length = 16;
const uint32_t ds64_fixed_length = 28;
// What a 32-bit size says when the real one is too big for it, or unknown.
const uint32_t size_unknown32 = 0xFFFFFFFFu;
const uint64_t size_unknown = UINT64_MAX;

uint32_t little_endian(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t little_endian64(const unsigned char* p) {
  return static_cast<uint64_t>(little_endian(p)) | static_cast<uint64_t>(little_endian(p + 4)) << 32;
}

bool is_riff_wave(const unsigned char* head) {
  return (memcmp(head, "RIFF", 4) == 0 || memcmp(head, "RF64", 4) == 0 ||
          memcmp(head, "BW64", 4) == 0) &&
         memcmp(head + 8, "WAVE", 4) == 0;
}

bool is_64_bit_form(const unsigned char* head) {
  return memcmp(head, "RF64", 4) == 0 || memcmp(head, "BW64", 4) == 0;
}

// Where the chunk after one at `offset` of `size` bytes begins. Sizes are at
// most 32 bits wide, so this can't overflow.
uint64_t next_chunk(uint64_t offset, uint32_t size) {
  return offset + chunk_header_size + size + (size & 1u);
}

// The sizes that an RF64/BW64 file keeps in its ds64 chunk, for the 32-bit
// fields that say 0xFFFFFFFF. size_unknown where there is no ds64 chunk.
struct ds64_sizes {
  uint64_t riff_size;
  uint64_t data_size;
};

// Walks from offset 12 to the first data chunk. In an RF64/BW64 file
// (`form64`) the first ds64 chunk on the way, if whole, fills `ds64`.
layout_result walk_to_data(wav_reader read, void* source, uint64_t file_size, bool form64,
                           wav_samples* samples, ds64_sizes* ds64) {
  uint64_t offset = riff_header_size;
  bool ds64_seen = false;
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
    uint64_t next = next_chunk(offset, size);
    if (form64 && !ds64_seen && memcmp(chunk, "ds64", 4) == 0 && size >= ds64_fixed_length &&
        offset + chunk_header_size + size <= file_size) {
      unsigned char sizes[ds64_sizes_length];
      if (read(source, offset + chunk_header_size, sizes, sizeof sizes) != 0) return layout_read_failed;
      ds64->riff_size = little_endian64(sizes);
      ds64->data_size = little_endian64(sizes + 8);
      ds64_seen = true;
    }
    offset = next;
    if (offset > file_size) return layout_no_data_chunk;
  }
  return layout_no_data_chunk;
}

// The RIFF size that a file declares, or size_unknown: 0 is what a writer
// leaves before it knows, all ones what one leaves that never learns.
uint64_t declared_riff_size(uint32_t header_size, const ds64_sizes& ds64) {
  if (header_size == size_unknown32 && ds64.riff_size != size_unknown) {
    return ds64.riff_size == 0 ? size_unknown : ds64.riff_size;
  }
  return header_size == 0 || header_size == size_unknown32 ? size_unknown : header_size;
}

// How many sample bytes a RIFF/WAVE file's data chunk holds at most:
// its size, unless that is 0xFFFFFFFF, which an RF64/BW64 file's ds64 chunk
// replaces. A ds64 size of 0 says no more than the 0xFFFFFFFF it stands in
// for (a recorder that reserved the chunk and died), so both copy to the end.
uint64_t riff_data_limit(uint32_t data_size, const ds64_sizes& ds64) {
  if (data_size != size_unknown32) return data_size;
  if (ds64.data_size != size_unknown && ds64.data_size != 0) return ds64.data_size;
  return UINT64_MAX;
}

// True when the file ends where its RIFF size says, give or take a pad
// byte that the writer counted and left out or wrote and didn't count.
bool ends_where_declared(uint64_t riff_size, uint64_t file_size) {
  if (riff_size == size_unknown) return true;
  uint64_t actual = file_size - riff_counted_from;
  return riff_size <= actual + 1 && actual <= riff_size + 1;
}

bool printable_id(const unsigned char* id) {
  for (int i = 0; i < 4; ++i) {
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  }
  return true;
}

// A chunk after the data that is another recording rather than part of
// this one: a second data chunk, or a whole file joined on.
bool starts_other_samples(const unsigned char* id) {
  return memcmp(id, "data", 4) == 0 || memcmp(id, "RIFF", 4) == 0 || memcmp(id, "RF64", 4) == 0 ||
         memcmp(id, "BW64", 4) == 0;
}

// True when the bytes from `offset` to the end of the file are nothing, or a
// run of chunks with printable ids, none of them samples, that ends exactly
// at the end (the last one's pad byte may be missing, as some writers leave
// it out). A read error counts as false: nothing is vouched for that wasn't
// seen.
bool only_chunks_from(wav_reader read, void* source, uint64_t offset, uint64_t file_size) {
  for (unsigned walked = 0; walked < max_chunks_walked && offset < file_size; ++walked) {
    if (offset + chunk_header_size > file_size) return false;
    unsigned char chunk[chunk_header_size];
    if (read(source, offset, chunk, sizeof chunk) != 0 || !printable_id(chunk) || starts_other_samples(chunk)) {
      return false;
    }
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
  uint64_t riff_size = size_unknown;
  if (riff) {
    ds64_sizes ds64 = {size_unknown, size_unknown};
    layout_result found = walk_to_data(read, source, file_size, is_64_bit_form(head), samples, &ds64);
    if (found != layout_found) return found;
    samples->limit = riff_data_limit(samples->data_size, ds64);
    riff_size = declared_riff_size(little_endian(head + 4), ds64);
  } else if (file_size >= wav_header_size) {
    unsigned char size[4];
    if (read(source, wav_data_size_offset, size, sizeof size) != 0) return layout_read_failed;
    samples->offset = wav_header_size;
    samples->data_size = little_endian(size);
    samples->limit = copy_limit(samples->data_size);
  } else {
    // Shorter than the canonical header: already at the end, nothing to copy.
    samples->offset = file_size;
    samples->data_size = 0;
    samples->limit = 0;
  }

  uint64_t present = file_size - samples->offset;
  if (samples->limit >= present) {
    // The copy runs to the end of the file: nothing can follow it.
    samples->whole_copy = present;
    samples->only_chunks_outside = riff || file_size == 0;
  } else {
    samples->whole_copy = samples->limit;
    uint64_t after = samples->offset + samples->limit + (samples->limit & 1u);
    samples->only_chunks_outside =
        riff && (after >= file_size || (ends_where_declared(riff_size, file_size) &&
                                        only_chunks_from(read, source, after, file_size)));
  }
  return layout_found;
}

bool copied_whole(const wav_samples& samples, uint64_t copied) {
  return samples.only_chunks_outside && copied == samples.whole_copy;
}
