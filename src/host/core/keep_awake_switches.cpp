/*
 * Hands every caller the same switches, built on the first call.
 */
#include "host/core/keep_awake_switches.h"

namespace pellora::host {

KeepAwakeSwitches& keep_awake_switches() {
  static KeepAwakeSwitches switches;
  return switches;
}

}  // namespace pellora::host
