#pragma once
// The system's bell sound. This platform has none of its own yet: ringing does nothing until a sound
// is put in place with bell_ring_set (the notices code gives it one). Callers decide whether a bell
// is to sound at all; this only plays it. Safe from any thread.

#include <functional>
#include <mutex>
#include <utility>

namespace pellora::platform {

namespace detail {

struct BellSlot {
  std::mutex mutex;
  std::function<void()> sound;
};

inline BellSlot& bell_slot() {
  static BellSlot slot;
  return slot;
}

}  // namespace detail

// Replaces the sound; an empty callable puts the silent default back.
inline void bell_ring_set(std::function<void()> sound) {
  auto& slot = detail::bell_slot();
  std::lock_guard lock(slot.mutex);
  slot.sound = std::move(sound);
}

// Plays the sound in place, on the calling thread, with no lock held.
inline void bell_ring() {
  std::function<void()> sound;
  {
    auto& slot = detail::bell_slot();
    std::lock_guard lock(slot.mutex);
    sound = slot.sound;
  }
  if (sound) sound();
}

}  // namespace pellora::platform
