#ifndef KORVEN_MEL_PROGRESS_H_
#define KORVEN_MEL_PROGRESS_H_

// The status line that a long copy shows on a terminal. Pure, so that it can
// be tested anywhere.

#include <stddef.h>
#include <stdint.h>

// Writes into `out` (room for `size` bytes, the NUL included) the status of
// a copy of `name` under way for a terminal `columns` wide, and returns its
// length:
//
//   take.wav: 312.0 MiB of 1.0 GiB (30%), 85.2 MiB/s, 9 s left
//
// `done` of `total` bytes are copied after `seconds`. A control character
// of the name is shown as '?', as korven's lines show it on a terminal. The
// name is cut from its start ("...") where the line would not fit; each
// character beyond ASCII is counted as two columns, so that the line never
// wraps onto a second one, which a return could not erase.
size_t format_progress(const char* name, uint64_t done, uint64_t total, double seconds, unsigned columns,
                       char* out, size_t size);

#endif  // KORVEN_MEL_PROGRESS_H_
