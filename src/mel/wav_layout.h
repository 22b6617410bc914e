#ifndef KORVEN_MEL_WAV_LAYOUT_H_
#define KORVEN_MEL_WAV_LAYOUT_H_

#include <stdint.h>

// Where the samples of a WAV file are, and what a copy must take so that
// nothing of the file stays behind.
//
// A file that begins with "RIFF" (or its 64-bit forms "RF64" and "BW64") and
// "WAVE" is walked chunk by chunk from offset 12: each chunk is a 4-byte id,
// a 4-byte little-endian size and that many bytes, plus a pad byte when the
// size is odd. The first "data" chunk holds the samples, as many as its size
// says; a size of 0xFFFFFFFF says "to the end of the file", unless an RF64 or
// BW64 file gave the real 64-bit size in a ds64 chunk before the data. Any
// other file is read as the canonical 44-byte header: the data size at offset
// 40, the samples from offset 44 on, and from 0x80000000 up to the end.

// Reads exactly `size` bytes at `offset` of the file into `buffer`. Returns 0,
// or -1 when they can't all be read. The walk only asks for bytes that lie
// within the file size it was given.
typedef int (*wav_reader)(void* source, uint64_t offset, unsigned char* buffer, unsigned size);

struct wav_samples {
  uint64_t offset;      // of the first sample byte
  uint32_t data_size;   // as the data chunk or offset 40 declares it
  uint64_t limit;       // most bytes to copy; UINT64_MAX copies to the end
  uint64_t whole_copy;  // bytes a copy must take so that it reaches the data's end
  bool only_chunks_outside;  // every byte that is not a sample lies in the
                             // RIFF/WAVE header, a chunk header or a whole
                             // chunk. The chunks after the data end exactly
                             // where the file ends, and where the RIFF size
                             // says it ends (give or take a pad byte) when it
                             // says so; none of them is another recording's
                             // ("data", "RIFF", "RF64", "BW64"). Never so for a
                             // file that isn't RIFF/WAVE but empty: its first
                             // 44 bytes may be anything.
};

enum layout_result {
  layout_found = 0,
  layout_no_data_chunk = 1,  // a RIFF/WAVE file whose walk found no "data" chunk
  layout_read_failed = 2,
};

// The walk gives up on either side of the data after this many chunks, so a
// crafted file can't make it run for minutes. Real files have a handful.
const unsigned max_chunks_walked = 65536;

// Finds the samples of a file of `file_size` bytes. Returns layout_found and
// fills `samples`, layout_no_data_chunk when a RIFF/WAVE file has no data
// chunk before its end (or before a chunk that runs past its end), or
// layout_read_failed when `read` fails before the samples are found.
layout_result find_samples(wav_reader read, void* source, uint64_t file_size, wav_samples* samples);

// Returns true when a copy of `copied` sample bytes left nothing of the file
// behind: it reached the end of the data, and only chunks lie outside it.
bool copied_whole(const wav_samples& samples, uint64_t copied);

#endif  // KORVEN_MEL_WAV_LAYOUT_H_
