#include "lumbrel/overlay_main.h"

// The relays of public mode are a build setting (LUMBREL_DEFAULT_RELAYS), empty unless configured.
int main(int argc, char** argv) {
  return pellora::lumbrel::overlay_main(argc, argv, pellora::lumbrel::default_relay_list(LUMBREL_DEFAULT_RELAYS));
}
