#ifndef KORVEN_DRIVER_BATCH_H_
#define KORVEN_DRIVER_BATCH_H_

#include <vector>

// Converts every file that each of `patterns` matches, in the order given,
// and deletes each converted one when `delete_converted` is set. A pattern
// that matches nothing is reported and the batch goes on with the next; a
// file that an earlier pattern already converted is skipped. Returns the exit
// status: 0 after the batch, whatever its single results; 1 when any pattern
// matches nothing, or when standard output fails (the batch stops then,
// deleting nothing more). Lets std::bad_alloc through, which ends the batch
// the same way.
int run_batch(const std::vector<const char*>& patterns, bool delete_converted);

#endif  // KORVEN_DRIVER_BATCH_H_
