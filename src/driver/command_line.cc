#include "driver/command_line.h"

#include <string.h>

static const char default_pattern[] = "*.WAV";

bool is_switch(const char* arg, const name_rules& rules) {
  if (arg[0] != '-' && arg[0] != '/') return false;
  return !rules.shell_expands_wildcards || strlen(arg) == 2;
}

// A lone argument like this asks for the usage text. Under either rules any
// '-' counts, "--help" and "-R" alike; a '/' only as a switch, so that a lone
// absolute path on POSIX is still a pattern.
static bool is_lone_switch(const char* arg, const name_rules& rules) {
  return arg[0] == '-' || is_switch(arg, rules);
}

command_line scan_command_line(int argc, const char* const* argv,
                               const name_rules& rules) {
  command_line result = {false, false, {}};
  int count = argc - 1;
  if (count < 1 || argv[1][0] == '?' || (count == 1 && is_lone_switch(argv[1], rules))) {
    result.show_usage = true;
    return result;
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (is_switch(arg, rules)) {
      // Only the second character counts: -Rx is -R where a switch may be
      // longer, other switches are ignored.
      if (arg[1] == 'R' || arg[1] == 'r') result.delete_converted = true;
    } else if (arg[0] != '\0' &&
               (rules.shell_expands_wildcards || result.patterns.empty())) {
      // A shell hands over the names its pattern matched, one argument each;
      // they all belong to the batch.
      result.patterns.push_back(arg);
    }
  }
  if (result.patterns.empty()) result.patterns.push_back(default_pattern);
  return result;
}
