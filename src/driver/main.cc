#include <new>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/command_line.h"
#include "driver/usage.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

int run(int argc, char** argv) {
  std::vector<std::string> arguments = program_arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  command_line args = scan_command_line(static_cast<int>(pointers.size()), pointers.data(),
                                        platform_name_rules());
  if (args.show_usage) {
    print_usage();
    return 1;
  }
  return run_batch(args.patterns, args.delete_converted);
}

}  // namespace

int main(int argc, char** argv) {
  platform_init();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Memory ran out in the arguments, the listing or the bookkeeping; no
    // conversion is under way then, for their buffers are fixed. Like a
    // failed standard output, this ends the batch, and nothing more is
    // deleted.
    console_line({"Out of memory: the batch stops here"});
    return 1;
  }
}
