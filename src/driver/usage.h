#ifndef KORVEN_DRIVER_USAGE_H_
#define KORVEN_DRIVER_USAGE_H_

// Prints the usage text, then waits for a key (or the end of input).
void print_usage();

#endif  // KORVEN_DRIVER_USAGE_H_
