/*
 * Holds process-wide state behind small functions: two atomic flags that are read without a lock,
 * and an account id guarded by a mutex. The headless flag has a third, unset state so that its
 * first write can be told from later ones.
 */
#include "common/process_flags.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace pellora::state {

namespace {

// -1 unset, 0 false, 1 true.
std::atomic<std::int8_t> g_headless{-1};
std::atomic<bool> g_crash_reports{false};

struct CrashUser {
  std::mutex lock;
  std::optional<std::string> id;
};

// Built on first call, so it is ready even when used during static initialization.
CrashUser& crash_user() {
  static CrashUser user;
  return user;
}

}  // namespace

bool headless_flag_init(bool value) {
  std::int8_t expected = -1;
  std::int8_t wanted = value ? 1 : 0;
  // Only one of several racing callers can replace -1; for the others the failed exchange loads
  // the stored value into expected.
  if (g_headless.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) return value;
  return expected == 1;
}

bool headless_flag() { return g_headless.load(std::memory_order_acquire) == 1; }

bool headless_flag_is_set() { return g_headless.load(std::memory_order_acquire) != -1; }

void crash_reports_flag_set(bool on) { g_crash_reports.store(on, std::memory_order_release); }

bool crash_reports_flag() { return g_crash_reports.load(std::memory_order_acquire); }

bool crash_reports_set_user(const std::optional<std::string>& account_id) {
  CrashUser& user = crash_user();
  // Held across both comparison and store, so two threads passing the same new id cannot both
  // report a change.
  std::lock_guard<std::mutex> hold(user.lock);
  if (user.id == account_id) return false;
  user.id = account_id;
  // The crash reporter would take the user (or have it cleared) here; it is not part of this build.
  return true;
}

bool is_embedding_arg(std::string_view arg) {
  static constexpr std::string_view kEmbedding = "-embedding";
  if (arg.size() != kEmbedding.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    char c = arg[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kEmbedding[i]) return false;
  }
  return true;
}

}  // namespace pellora::state
