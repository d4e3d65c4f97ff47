#pragma once
// The keep-awake worker's switches, held by the host core: the device may be kept awake, the
// screen too; each real change bumps the wake counter and wakes whoever waits on
// it. The host sets them from the loaded settings when its core starts.

#include <atomic>
#include <cstdint>

namespace pellora::host {

struct KeepAwakeSwitches {
  std::atomic<bool> allowed{false};
  std::atomic<bool> screen{false};
  std::atomic<std::uint64_t> wakes{0};
};

}  // namespace pellora::host
