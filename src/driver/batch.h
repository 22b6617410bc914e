#ifndef KORVEN_DRIVER_BATCH_H_
#define KORVEN_DRIVER_BATCH_H_

// Longest pattern the search takes, in characters as typed (UTF-16 units on
// Windows, bytes on POSIX); a longer one matches nothing.
const unsigned max_pattern_length = 259;

// Converts every file that `pattern` matches, and deletes each converted one
// when `delete_converted` is set. Returns the exit status: 0 after the batch,
// whatever its single results; 1 when nothing matches or standard output
// fails (the batch stops then, deleting nothing more). Lets std::bad_alloc
// through, which ends the batch the same way.
int run_batch(const char* pattern, bool delete_converted);

#endif  // KORVEN_DRIVER_BATCH_H_
