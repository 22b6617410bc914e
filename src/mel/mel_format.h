#ifndef KORVEN_MEL_MEL_FORMAT_H_
#define KORVEN_MEL_MEL_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

// A MEL file is a constant 24-byte header and the WAV file's sample bytes.
// A WAV file without RIFF chunks is read as the canonical 44-byte header and
// the samples from offset 44 on.
const size_t wav_header_size = 44;
const size_t wav_data_size_offset = 40;
const size_t mel_header_size = 24;
const size_t copy_buffer_size = 65536;
const unsigned max_read_size = 65535;

// The MEL header: six little-endian words 0, 22050, 0, 0, 1, 0.
extern const unsigned char mel_header[mel_header_size];

// Returns how many sample bytes to copy at most for `data_size`: all of them,
// or no limit from 0x80000000 up, where recorders that stream write a length
// they didn't know (0xFFFFFFFF).
uint64_t copy_limit(uint32_t data_size);

// Returns the size of the next read when `remaining` bytes are still wanted:
// the lesser of `remaining` and 65,535.
unsigned next_read_size(uint64_t remaining);

#endif  // KORVEN_MEL_MEL_FORMAT_H_
