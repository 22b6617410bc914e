#ifndef KORVEN_PLATFORM_CONSOLE_H_
#define KORVEN_PLATFORM_CONSOLE_H_

#include <initializer_list>

// Writes the pieces as one line on standard output, ends it and flushes it.
// Returns false when standard output has failed, now or before.
bool console_line(std::initializer_list<const char*> pieces);

// Writes `text` without ending the line, and flushes it (a prompt).
bool console_text(const char* text);

// Returns false once any write to standard output has failed.
bool console_ok();

#endif  // KORVEN_PLATFORM_CONSOLE_H_
