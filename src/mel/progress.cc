#include "mel/progress.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "platform/console.h"

namespace {

// Writes `bytes` as KiB, MiB or GiB with one decimal.
void format_size(uint64_t bytes, char* out, size_t size) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) {
    snprintf(out, size, "%" PRIu64 " B", bytes);
  } else {
    snprintf(out, size, "%.1f %s", value, units[unit]);
  }
}

void format_time_left(double seconds, char* out, size_t size) {
  uint64_t s = static_cast<uint64_t>(seconds + 0.5);
  if (s < 60) {
    snprintf(out, size, "%" PRIu64 " s left", s);
  } else if (s < 3600) {
    snprintf(out, size, "%" PRIu64 " min %" PRIu64 " s left", s / 60, s % 60);
  } else {
    snprintf(out, size, "%" PRIu64 " h %" PRIu64 " min left", s / 3600, s % 3600 / 60);
  }
}

// The columns the character at `text` takes, with its length in bytes.
unsigned columns_of(const char* text, size_t size, size_t* length, bool* control) {
  *length = next_character(text, size, control);
  return static_cast<unsigned char>(text[0]) < 0x80 || *control ? 1 : 2;
}

}  // namespace

size_t format_progress(const char* name, uint64_t done, uint64_t total, double seconds, unsigned columns,
                       char* out, size_t size) {
  if (size == 0) return 0;
  char copied[32], whole[32], rest[128];
  format_size(done, copied, sizeof copied);
  format_size(total, whole, sizeof whole);
  unsigned percent = total > 0 ? static_cast<unsigned>(done * 100 / total) : 100;
  int length;
  if (seconds > 0 && done > 0) {
    double rate = static_cast<double>(done) / seconds;
    char rate_text[32], left[48];
    format_size(static_cast<uint64_t>(rate), rate_text, sizeof rate_text);
    format_time_left(static_cast<double>(total > done ? total - done : 0) / rate, left, sizeof left);
    length = snprintf(rest, sizeof rest, ": %s of %s (%u%%), %s/s, %s", copied, whole, percent, rate_text, left);
  } else {
    length = snprintf(rest, sizeof rest, ": %s of %s (%u%%)", copied, whole, percent);
  }
  size_t rest_length = length > 0 ? static_cast<size_t>(length) : 0;
  size_t used = 0;
  auto put = [&](const char* text, size_t count) {
    size_t fit = count < size - 1 - used ? count : size - 1 - used;
    memcpy(out + used, text, fit);
    used += fit;
  };
  // One column stays free: a line that fills the last one wraps on some
  // terminals.
  unsigned room = columns > rest_length + 1 ? static_cast<unsigned>(columns - rest_length - 1) : 0;
  if (room < 4) {
    // Too narrow for any of the name: the figures alone, as far as they go.
    put(rest, columns > 1 && columns - 1 < rest_length ? columns - 1 : rest_length);
    out[used] = '\0';
    return used;
  }
  // The name's columns; where they don't fit, characters go from its start
  // until the rest and "..." do.
  size_t name_size = strlen(name);
  unsigned name_columns = 0;
  for (size_t i = 0; i < name_size;) {
    size_t n;
    bool control;
    name_columns += columns_of(name + i, name_size - i, &n, &control);
    i += n;
  }
  size_t start = 0;
  bool cut = name_columns > room;
  while (cut && start < name_size && name_columns > room - 3) {
    size_t n;
    bool control;
    name_columns -= columns_of(name + start, name_size - start, &n, &control);
    start += n;
  }
  if (cut) put("...", 3);
  for (size_t i = start; i < name_size;) {
    size_t n;
    bool control;
    columns_of(name + i, name_size - i, &n, &control);
    put(control ? "?" : name + i, control ? 1 : n);
    i += n;
  }
  put(rest, rest_length);
  out[used] = '\0';
  return used;
}
