#ifndef KORVEN_DRIVER_SPLIT_NAME_H_
#define KORVEN_DRIVER_SPLIT_NAME_H_

#include <stddef.h>

#include "platform/name_rules.h"

// Room for the largest part any rules allow.
const size_t max_part_capacity = max_name_bytes + 1;

// The parts of a name, each cut to its capacity less one byte: 2 bytes for
// the drive, the rules' part capacity for the others.
struct name_parts {
  char drive[3];
  char folder[max_part_capacity];
  char base[max_part_capacity];
  char extension[max_part_capacity];
};

// Splits `name` into drive, folder (up to and including the last separator),
// base name and extension (from the last '.' after that separator on).
void split_name(const char* name, const name_rules& rules, name_parts* parts);

// Returns the length of the drive and folder that open `name`: the bytes up to
// and including its last separator, or its drive alone, or 0.
size_t folder_length(const char* name, const name_rules& rules);

// Writes base + ".mel" into `mel_name` (capacity `size`). Returns false when it
// doesn't fit.
bool make_mel_name(const name_parts& parts, char* mel_name, size_t size);

// Writes the MEL name of the entry `name` (its base name + ".mel") into
// `mel_name` (capacity `size`). Returns false when it doesn't fit.
bool mel_name_of(const char* name, const name_rules& rules, char* mel_name, size_t size);

#endif  // KORVEN_DRIVER_SPLIT_NAME_H_
