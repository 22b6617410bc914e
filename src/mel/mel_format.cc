/*
 * Holds the constant MEL header and the two limits that bound how many sample bytes are copied, in
 * total and per read.
 */
#include "mel/mel_format.h"

const unsigned char mel_header[mel_header_size] = {
    0x00, 0x00, 0x00, 0x00,  // 0
    0x22, 0x56, 0x00, 0x00,  // 22050 Hz
    0x00, 0x00, 0x00, 0x00,  // 0
    0x00, 0x00, 0x00, 0x00,  // 0
    0x01, 0x00, 0x00, 0x00,  // 1
    0x00, 0x00, 0x00, 0x00,  // 0
};

uint64_t copy_limit(uint32_t data_size) {
  return data_size < 0x80000000u ? data_size : UINT64_MAX;
}

unsigned next_read_size(uint64_t remaining) {
  // The cast loses nothing: remaining is below 65,535 there.
  return remaining < max_read_size ? static_cast<unsigned>(remaining) : max_read_size;
}
