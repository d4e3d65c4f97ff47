// lumbrel-public-test: the overlay node with public mode's relays taken from
// PELLORA_TEST_OVERLAY_DEFAULT_RELAYS, so that tests can point public mode at a loopback relay.
// Only this test program reads the variable; `lumbrel` itself takes its relays from the build.

#include <cstdlib>

#include "lumbrel/overlay_main.h"

int main(int argc, char** argv) {
  const char* relays = std::getenv("PELLORA_TEST_OVERLAY_DEFAULT_RELAYS");
  return pellora::lumbrel::overlay_main(argc, argv, pellora::lumbrel::default_relay_list(relays ? relays : ""));
}
