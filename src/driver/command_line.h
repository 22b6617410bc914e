#ifndef KORVEN_DRIVER_COMMAND_LINE_H_
#define KORVEN_DRIVER_COMMAND_LINE_H_

#include "platform/name_rules.h"

// What the command line asks for.
struct command_line {
  bool show_usage;        // print the usage text instead of running a batch
  bool delete_converted;  // -R: delete each WAV file once it is converted
  const char* pattern;    // first non-empty pattern argument, or "*.WAV"
};

// Returns true when `arg` is a switch: it begins with '-', or with '/' where
// the rules say so.
bool is_switch(const char* arg, const name_rules& rules);

// Applies the mode choice and the argument scan to argv[1] .. argv[argc - 1].
// The pattern points into argv (or at the default); it is not cut here.
command_line scan_command_line(int argc, const char* const* argv,
                               const name_rules& rules);

#endif  // KORVEN_DRIVER_COMMAND_LINE_H_
