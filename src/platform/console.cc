#include "platform/console.h"

#include <string.h>

#include "platform/platform.h"

static bool console_failed = false;

// The pieces go through the stream's own buffer, and the flush writes the
// line: no memory of korven's own, so that even the line that says memory
// ran out can be printed.
static void put(const char* text) {
  if (!write_standard_output(text, strlen(text))) console_failed = true;
}

static bool flush() {
  if (!flush_standard_output()) console_failed = true;
  return !console_failed;
}

bool console_line(std::initializer_list<const char*> pieces) {
  for (const char* piece : pieces) put(piece);
  put("\n");
  return flush();
}

bool console_text(const char* text) {
  put(text);
  return flush();
}

bool console_ok() { return !console_failed; }
