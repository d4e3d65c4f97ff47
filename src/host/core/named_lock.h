#pragma once
// A mutual-exclusion lock with a name and a rank, for the host core's shared areas.
//
// Poisoning: when a holder leaves its guard because an exception is unwinding through it, the lock
// is marked poisoned; the next thread that takes it prints "<name> poisoned" to standard error and
// ends the process, since the guarded data may be half changed.
//
// Ranks: a lock of a lower rank is the outer one. With rank checks on (debug builds, or switched on
// by named_lock_set_rank_checks), taking a lock while this thread already holds one of the same or
// a higher rank prints "lock order: <name> taken while holding <held>" and ends the process.
//
// Works with std::lock_guard, std::unique_lock and std::scoped_lock; NamedGuard is the short name.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace pellora::host {

class NamedMutex {
 public:
  NamedMutex(const char* name, int rank) : name_(name), rank_(rank) {}
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  const char* name() const { return name_; }
  int rank() const { return rank_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void after_acquire();

  const char* name_;
  int rank_;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  int exceptions_at_lock_ = 0;  // written and read only by the holder
};

using NamedGuard = std::lock_guard<NamedMutex>;

// Switches the lock-order checks on or off for the whole process; on by default in debug builds.
void named_lock_set_rank_checks(bool on);
bool named_lock_rank_checks();

}  // namespace pellora::host
