#include "lumbrel/overlay_main.h"
#include "platform/standard_streams.h"

// The relays of public mode are a build setting (LUMBREL_DEFAULT_RELAYS), empty unless configured.
int main(int argc, char** argv) {
  (void)pellora::platform::standard_streams_fill();
  return pellora::lumbrel::overlay_main(argc, argv, pellora::lumbrel::default_relay_list(LUMBREL_DEFAULT_RELAYS));
}
