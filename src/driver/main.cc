#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/command_line.h"
#include "driver/usage.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform_init();
  std::vector<std::string> arguments = program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  command_line args = scan_command_line(static_cast<int>(pointers.size()), pointers.data(),
                                        platform_name_rules());
  if (args.show_usage) {
    print_usage();
    return 1;
  }
  return run_batch(args.pattern, args.delete_converted);
}
