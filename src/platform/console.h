#ifndef KORVEN_PLATFORM_CONSOLE_H_
#define KORVEN_PLATFORM_CONSOLE_H_

#include <stddef.h>

#include <initializer_list>

// Writes the pieces as one line on standard output, ends it and flushes it.
// Returns false when standard output has failed, now or before.
bool console_line(std::initializer_list<const char*> pieces);

// Writes the pieces as one line, ended, but leaves it to go out with the next
// line, or with console_flush(): for a line that another follows at once,
// so that each conversion costs one write. Returns false when standard
// output has failed before.
bool console_line_held(std::initializer_list<const char*> pieces);

// Writes a line that is held, if any. Returns false when standard output
// has failed, now or before.
bool console_flush();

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

// What is on its way to a console in its UTF-16 units, held so that a line
// goes out in one write: `units` has room for `capacity` (at least 3), of
// which `used` are held.
struct console_units {
  char16_t* units;
  size_t capacity;
  size_t used;
};

// Writes `count` units (at least one) to the console whole; returns false
// when it could not.
typedef bool (*console_writer)(void* context, const char16_t* units, size_t count);

// Adds the UTF-16 form of `size` bytes of UTF-8 to `pending`, each LF after
// a CR, first handing what is held to `write` whenever the next character
// might not fit, so that neither a surrogate pair nor a CR LF is split
// between two writes. Returns false when a write failed: what it was given
// is dropped, and the rest of `text` is not added.
bool console_units_add(console_units* pending, const char* text, size_t size,
                       console_writer write, void* context);

// Hands what is held to `write`, if anything, and holds nothing after.
// Returns false when the write failed.
bool console_units_flush(console_units* pending, console_writer write, void* context);

#endif  // KORVEN_PLATFORM_CONSOLE_H_
