/*
 * Tracks restored sessions in a set on the core, guarded by its own lock. A replace fills the set,
 * each finished session removes its id, and the deadline clears whatever is left. The deadline is
 * started separately and acts on the batch present when it fires.
 */
#include "host/core/resume_batch.h"

#include <thread>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"

namespace pellora::state {

using host::HostCore;
using host::NamedGuard;

void hosted_replace_id_set(std::set<std::string>& set, const std::vector<std::string>& ids) {
  set = std::set<std::string>(ids.begin(), ids.end());
}

void resume_batch_replace(HostCore& core, std::vector<std::string> ids) {
  NamedGuard guard(core.resume_batch_lock);
  hosted_replace_id_set(core.resume_batch.ids, ids);
}

std::optional<std::vector<std::string>> resume_batch_take(HostCore& core) {
  NamedGuard guard(core.resume_batch_lock);
  const auto& ids = core.resume_batch.ids;
  if (ids.empty()) return std::nullopt;
  return std::vector<std::string>(ids.begin(), ids.end());
}

void resume_batch_done(HostCore& core, const std::string& id) {
  bool was_there = false;
  bool now_empty = false;
  {
    NamedGuard guard(core.resume_batch_lock);
    was_there = core.resume_batch.ids.erase(id) != 0;
    now_empty = core.resume_batch.ids.empty();
  }
  // An unknown or repeated id stops here, so a call on an already empty batch does not log
  // completion again.
  if (!was_there) return;
  if (sync_debug_enabled()) debug_log("resume", fmt::format("session {} resumed", id));
  if (now_empty) debug_log_echo("resume", "every restored session has resumed");
}

void resume_deadline_expire(const std::weak_ptr<HostCore>& weak) {
  auto core = weak.lock();
  if (!core) return;
  // Copied before the clear, for the count logged below. The call takes the batch lock itself, so
  // it must stay outside the guard.
  const auto pending = resume_batch_take(*core);
  {
    NamedGuard guard(core->resume_batch_lock);
    core->resume_batch.ids.clear();
  }
  if (pending) {
    debug_log_echo("resume",
                   fmt::format("{} restored session(s) had no pane replay them within 60s (not mounted)",
                               pending->size()));
  }
}

void resume_deadline_start(std::weak_ptr<HostCore> core) {
  // The detached thread holds only a weak pointer, so its sleep does not keep the core alive.
  std::thread([core = std::move(core)] {
    debug_set_thread_label("resume-deadline");
    std::this_thread::sleep_for(kResumeDeadline);
    resume_deadline_expire(core);
  }).detach();
}

}  // namespace pellora::state
