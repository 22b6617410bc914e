// No copy inside the system: the copy loop's ReadFile and WriteFile are
// what there is, for Windows has no copy from one position of a file to
// another position of another.

#include "platform/copy_bound.h"
#include "platform/platform.h"

copy_result copy_in_kernel(input_file*, output_file*, uint64_t, uint64_t*) {
  return copy_unsupported;
}

void bound_in_kernel_copy(uint64_t) {}
