#pragma once
// The parent watch: standard input is a pipe the launcher keeps open. Every byte read is a hint
// (kept in a one-slot queue); the end of input or any read error ends the process with code 0.

#include <atomic>

namespace pellora::gantrel {

// A queue that holds at most one signal; further signals are dropped while one waits.
class OneSlotQueue {
 public:
  void put() { full_.store(true); }
  // True when a signal was waiting; the slot is empty afterwards.
  bool take() { return full_.exchange(false); }

 private:
  std::atomic<bool> full_{false};
};

// Starts the watch on a detached thread. `queue` may be null (the gate reads no hints).
void start_parent_watch(OneSlotQueue* queue);

}  // namespace pellora::gantrel
