#ifndef KORVEN_PLATFORM_CONSOLE_H_
#define KORVEN_PLATFORM_CONSOLE_H_

#include <stddef.h>

#include <initializer_list>

// Writes the pieces as one line on standard output, ends it and flushes it.
// Returns false when standard output has failed, now or before.
bool console_line(std::initializer_list<const char*> pieces);

// Writes `text` without ending the line, and flushes it (a prompt).
bool console_text(const char* text);

// Returns false once any write to standard output has failed.
bool console_ok();

// Returns the length in bytes of the character that `text` (`size` bytes, at
// least one) begins with (one for a byte that is no part of a UTF-8
// character), and sets `control` when a terminal must not be given it: a
// control character (C0 and DEL, the C1 controls U+0080-U+009F in UTF-8),
// or a byte that is no part of a well-formed UTF-8 character (a stray byte
// 0x80-0x9F is a C1 control to a terminal that takes bytes; others a
// terminal drops or merges with what follows, `caf\xe9.wav` showing as
// `caf.wav`). On a terminal each is shown as one '?', as ls does, so that a
// name can't move the cursor, set the window's title or the clipboard,
// break its line or hide a byte of itself; redirected output keeps every
// byte, for the programs that read it.
size_t next_character(const char* text, size_t size, bool* control);

#endif  // KORVEN_PLATFORM_CONSOLE_H_
