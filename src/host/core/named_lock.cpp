/*
 * Wraps a mutex with order checks and poisoning. Both ways of locking end in after_acquire, which
 * refuses a poisoned lock and records the holder's exception count and the lock in a per-thread
 * list. Blocking locks check ranks against that list, and unlock undoes the entry.
 */
#include "host/core/named_lock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace pellora::host {

namespace {

#ifdef NDEBUG
std::atomic<bool> g_rank_checks{false};
#else
std::atomic<bool> g_rank_checks{true};
#endif

// The named locks this thread holds, in the order taken.
thread_local std::vector<const NamedMutex*> t_held;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void named_lock_set_rank_checks(bool on) { g_rank_checks.store(on, std::memory_order_relaxed); }

bool named_lock_rank_checks() { return g_rank_checks.load(std::memory_order_relaxed); }

void NamedMutex::lock() {
  if (named_lock_rank_checks()) {
    for (const NamedMutex* held : t_held) {
      // Equal ranks fail too: holding rank 20 allows 21 but not 20, so relocking the same mutex
      // ends here instead of deadlocking.
      if (held->rank() >= rank_) {
        die(std::string("lock order: ") + name_ + " taken while holding " + held->name());
      }
    }
  }
  mutex_.lock();
  after_acquire();
}

bool NamedMutex::try_lock() {
  // A try never waits, so it cannot close a cycle; only poisoning is checked.
  if (!mutex_.try_lock()) return false;
  after_acquire();
  return true;
}

void NamedMutex::after_acquire() {
  if (poisoned()) {
    mutex_.unlock();
    die(std::string(name_) + " poisoned");
  }
  exceptions_at_lock_ = std::uncaught_exceptions();
  t_held.push_back(this);
}

void NamedMutex::unlock() {
  // Comparing counts keeps a lock both taken and released during an unwind (1 then, 1 now) from
  // being poisoned.
  if (std::uncaught_exceptions() > exceptions_at_lock_) {
    poisoned_.store(true, std::memory_order_release);
  }
  auto it = std::find(t_held.rbegin(), t_held.rend(), this);
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  mutex_.unlock();
}

}  // namespace pellora::host
