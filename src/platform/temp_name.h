#ifndef KORVEN_PLATFORM_TEMP_NAME_H_
#define KORVEN_PLATFORM_TEMP_NAME_H_

#include <stddef.h>

// A MEL file is written under a temporary name beside its final one:
// ".korven-PID-SERIAL.tmp". The process id keeps two runs apart, the serial
// number two files of one run.

// Writes the temporary name for `pid` and `serial` into `out` (capacity
// `size`). Returns false when it doesn't fit.
bool make_temporary_name(char* out, size_t size, unsigned long pid, unsigned serial);

// Returns true when `name` (without folder) has the form of a temporary
// name: a leftover of a run that was killed, which is nobody's recording.
bool is_temporary_name(const char* name);

#endif  // KORVEN_PLATFORM_TEMP_NAME_H_
