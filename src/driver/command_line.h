#ifndef KORVEN_DRIVER_COMMAND_LINE_H_
#define KORVEN_DRIVER_COMMAND_LINE_H_

#include <vector>

#include "platform/name_rules.h"

// What the command line asks for.
struct command_line {
  bool show_usage;        // print the usage text instead of running a batch
  bool delete_converted;  // -R: delete each WAV file once it is converted
  // The patterns to search, in the order given: every non-empty argument
  // that is not a switch where the shell expands wildcards, else the first
  // one; "*.WAV" alone when there is none. Never empty after a scan that
  // chose a batch.
  std::vector<const char*> patterns;
};

// Returns true when `arg` is a switch in the argument scan: it begins with
// '-' or '/' and, where the shell expands wildcards, is exactly two
// characters long.
bool is_switch(const char* arg, const name_rules& rules);

// Applies the mode choice and the argument scan to argv[1] .. argv[argc - 1].
// The patterns point into argv (or at the default); they are not cut here.
command_line scan_command_line(int argc, const char* const* argv,
                               const name_rules& rules);

#endif  // KORVEN_DRIVER_COMMAND_LINE_H_
