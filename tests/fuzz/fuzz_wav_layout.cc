// Feeds arbitrary bytes to the chunk walk as a whole file: it must never ask
// for a byte past the end, must end after a bounded number of reads, and
// what it finds must lie within the file. A RIFF/WAVE file's data size is
// its limit unless it says 0xFFFFFFFF, and only such a file (or an empty
// one) can be copied whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mel/wav_layout.h"

namespace {

struct fuzz_file {
  const uint8_t* data;
  size_t size;
  unsigned reads;
};

int read_fuzz_file(void* source, uint64_t offset, unsigned char* buffer, unsigned size) {
  fuzz_file* file = static_cast<fuzz_file*>(source);
  if (offset > file->size || size > file->size - offset) abort();
  if (++file->reads > 2 * max_chunks_walked + 4) abort();
  memcpy(buffer, file->data + offset, size);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_file file = {data, size, 0};
  wav_samples samples;
  if (find_samples(read_fuzz_file, &file, size, &samples) == layout_found) {
    if (samples.offset > size || samples.whole_copy > size - samples.offset) abort();
    if (samples.whole_copy > samples.limit) abort();
    bool riff = size >= 12 &&
                (memcmp(data, "RIFF", 4) == 0 || memcmp(data, "RF64", 4) == 0 || memcmp(data, "BW64", 4) == 0) &&
                memcmp(data + 8, "WAVE", 4) == 0;
    if (riff && samples.data_size != 0xFFFFFFFFu && samples.limit != samples.data_size) abort();
    if (samples.only_chunks_outside && size > 0 && !riff) abort();
  }
  return 0;
}
