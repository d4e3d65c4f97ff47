#pragma once
// The resume bookkeeping: the ids of the restored sessions that no pane has replayed yet, and the
// deadline after which they are given up.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pellora::host {
struct HostCore;
}

namespace pellora::state {

inline constexpr auto kResumeDeadline = std::chrono::seconds(60);

// Replaces the content of `set` with the ids of `ids`.
void hosted_replace_id_set(std::set<std::string>& set, const std::vector<std::string>& ids);

// Replaces the resume batch with `ids` (under "resume batch").
void resume_batch_replace(host::HostCore& core, std::vector<std::string> ids);

// The pending ids sorted, or none when the batch is empty; the batch keeps them.
std::optional<std::vector<std::string>> resume_batch_take(host::HostCore& core);

// Removes one id. When it was in the batch: with sync debug on logs "session {} resumed" (sync log)
// and, when the batch became empty, "every restored session has resumed" under "resume".
void resume_batch_done(host::HostCore& core, const std::string& id);

// What the deadline does once its 60 s are over: when the core still exists, clears the batch and,
// when it held ids, logs "{} restored session(s) had no pane replay them within 60s (not mounted)".
void resume_deadline_expire(const std::weak_ptr<host::HostCore>& core);

// Starts "resume-deadline": 60 s, then resume_deadline_expire.
void resume_deadline_start(std::weak_ptr<host::HostCore> core);

}  // namespace pellora::state
