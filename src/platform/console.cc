#include "platform/console.h"

#include <string.h>

#include "platform/platform.h"
#include "platform/utf.h"

static bool console_failed = false;

size_t next_character(const char* text, size_t size, bool* control) {
  unsigned char first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) {
    *control = first < 0x20 || first == 0x7F;
    return 1;
  }
  char16_t units[2];
  size_t count;
  bool well_formed = true;
  size_t length = next_utf16_units(text, size, units, &count, &well_formed);
  *control = !well_formed || (units[0] >= 0x80 && units[0] <= 0x9F);
  return length;
}

bool console_units_flush(console_units* pending, console_writer write, void* context) {
  if (pending->used == 0) return true;
  bool written = write(context, pending->units, pending->used);
  pending->used = 0;
  return written;
}

bool console_units_add(console_units* pending, const char* text, size_t size,
                       console_writer write, void* context) {
  for (size_t i = 0; i < size;) {
    char16_t units[2];
    size_t count;
    // Stray bytes come out as U+FFFD.
    i += next_utf16_units(text + i, size - i, units, &count, nullptr);
    // Three units: more than any one character adds (a CR with its LF, or a
    // pair).
    if (pending->used + 3 > pending->capacity &&
        !console_units_flush(pending, write, context)) {
      return false;
    }
    if (units[0] == u'\n') pending->units[pending->used++] = u'\r';
    for (size_t k = 0; k < count; ++k) pending->units[pending->used++] = units[k];
  }
  return true;
}

static void put_bytes(const char* text, size_t size) {
  if (!write_standard_output(text, size)) console_failed = true;
}

// The pieces go through the stream's own buffer, and the flush writes the
// line: no memory of korven's own, so that even the line that says memory
// ran out can be printed.
static void put(const char* text) {
  static const bool terminal = output_is_terminal();
  size_t size = strlen(text);
  if (!terminal) {
    put_bytes(text, size);
    return;
  }
  size_t start = 0;
  for (size_t i = 0; i < size;) {
    bool control;
    size_t length = next_character(text + i, size - i, &control);
    if (control) {
      put_bytes(text + start, i - start);
      put_bytes("?", 1);
      start = i + length;
    }
    i += length;
  }
  put_bytes(text + start, size - start);
}

static bool flush() {
  if (!flush_standard_output()) console_failed = true;
  return !console_failed;
}

// Once a write has failed, nothing more is put: a line for a conversion
// that doesn't start would go out with a later write that works.
bool console_line_held(std::initializer_list<const char*> pieces) {
  if (console_failed) return false;
  for (const char* piece : pieces) put(piece);
  put_bytes("\n", 1);
  return !console_failed;
}

bool console_line(std::initializer_list<const char*> pieces) { return console_line_held(pieces) && flush(); }

bool console_flush() { return flush(); }

bool console_text(const char* text) {
  if (console_failed) return false;
  put(text);
  return flush();
}

bool console_ok() { return !console_failed; }
