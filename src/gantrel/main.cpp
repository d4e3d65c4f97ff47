/*
 * Runs standard_streams_fill before anything else, then returns gantrel_main's result.
 */
#include "gantrel/program.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  (void)pellora::platform::standard_streams_fill();
  return pellora::gantrel::gantrel_main(argc, argv);
}
