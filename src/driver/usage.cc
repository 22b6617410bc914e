/*
 * Prints the help that run() in main.cc shows when the command line scan sets show_usage; the
 * program then ends with status 1.
 */
#include "driver/usage.h"

#include "platform/console.h"
#include "platform/platform.h"

// KORVEN_VERSION comes from the build: the one version of the project.
void print_usage() {
  console_line({""});
  console_line({"KORVEN.exe ,", " WAV to MEL batch converter, version ", KORVEN_VERSION});
  console_line({""});
  console_line({"  Convert files on a folder from WAV to MEL"});
  console_line({"  Usage: korven FILES [-R] "});
  console_line({"  Where: FILES ... files to convert "});
  console_line({"         -R    ... to delete WAV files converted (default is to keep)"});
  console_line({""});
  console_line({"  [] means optional parameters"});
  // Comes last, so the wait begins after each line has been handed to the console.
  pause_for_key();
}
