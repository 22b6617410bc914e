#include "platform/console.h"

#include <stdio.h>

#include <string>

static bool console_failed = false;

static bool put(const std::string& text) {
  if (fwrite(text.data(), 1, text.size(), stdout) != text.size()) console_failed = true;
  if (fflush(stdout) == EOF) console_failed = true;
  return !console_failed;
}

bool console_line(std::initializer_list<const char*> pieces) {
  std::string line;
  for (const char* piece : pieces) line += piece;
  line += '\n';
  return put(line);
}

bool console_text(const char* text) { return put(text); }

bool console_ok() { return !console_failed; }
