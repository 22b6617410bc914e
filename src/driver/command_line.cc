#include "driver/command_line.h"

#include <string.h>

static const char default_pattern[] = "*.WAV";

bool is_switch(const char* arg, const name_rules& rules) {
  if (arg[0] == '-') return true;
  if (arg[0] != '/') return false;
  return rules.slash_switch_any_length || strlen(arg) == 2;
}

command_line scan_command_line(int argc, const char* const* argv,
                               const name_rules& rules) {
  command_line result = {false, false, default_pattern};
  int count = argc - 1;
  if (count < 1 || argv[1][0] == '?' || (count == 1 && is_switch(argv[1], rules))) {
    result.show_usage = true;
    return result;
  }
  const char* pattern = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (is_switch(arg, rules)) {
      // Only the second character counts: -Rx is -R, other switches are ignored.
      if (arg[1] == 'R' || arg[1] == 'r') result.delete_converted = true;
    } else if (!pattern && arg[0] != '\0') {
      pattern = arg;
    }
  }
  if (pattern) result.pattern = pattern;
  return result;
}
