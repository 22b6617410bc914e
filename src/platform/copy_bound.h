#ifndef KORVEN_PLATFORM_COPY_BOUND_H_
#define KORVEN_PLATFORM_COPY_BOUND_H_

// A hook for the tests, defined by each half's copy.cc.

#include <stdint.h>

// Each copy_in_kernel moves at most `bytes` bytes and then returns
// copy_unsupported, as a file system that refuses part way would; 0 leaves
// every byte to the caller's loop, UINT64_MAX (the start) sets no bound.
void bound_in_kernel_copy(uint64_t bytes);

#endif  // KORVEN_PLATFORM_COPY_BOUND_H_
