#include "driver/batch.h"
#include "driver/command_line.h"
#include "driver/usage.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  platform_init();
  command_line args = scan_command_line(argc, argv, platform_name_rules());
  if (args.show_usage) {
    print_usage();
    return 1;
  }
  return run_batch(args.pattern, args.delete_converted);
}
