/*
 * Keeps each viewer's terminal size in s.viewports, lets the size of s.grid_owner alone go on to
 * pty_session_resize, and judges from time stamps whether a session is in use. A size comes in
 * through viewport_claim and grid_owner_apply; when viewers leave, reassign_grid_owner picks the
 * next owner from the sizes remembered there. The later functions compare stored instants with a
 * `now` passed in by the caller, so one instant can serve a whole step.
 * session_activity_from_output is a small state machine over echo_probe_at, held_since and held,
 * and it has to see both output and ticks to advance.
 */
#include "host/road/viewports.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/road/tui_scan.h"

namespace pellora::stream {

std::string viewer_key_text(const sessions::ViewerKey& key) {
  const char* kind = key.kind == sessions::ViewerKey::Kind::Remote ? "Remote" : "Desktop";
  std::string quoted;
  quoted.reserve(key.id.size() + 2);
  quoted += '"';
  for (char c : key.id) {
    // A quote or backslash inside the id gets a backslash before it, so the id a"b is written as
    // "a\"b" and the closing quote stays unambiguous.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return fmt::format("{}({})", kind, quoted);
}

void viewport_claim(sessions::LiveSession& s, const sessions::ViewerKey& key, std::uint16_t cols,
                    std::uint16_t rows, std::chrono::steady_clock::time_point now) {
  // try_emplace leaves an existing viewport in place, so a repeated claim renews its time and
  // size. The remote flag is set on insertion alone, because the kind is part of the key and
  // cannot change afterwards.
  auto [it, inserted] = s.viewports.try_emplace(key);
  sessions::Viewport& viewport = it->second;
  viewport.claimed_at = now;
  viewport.cols = cols;
  viewport.rows = rows;
  if (inserted) viewport.remote = key.kind == sessions::ViewerKey::Kind::Remote;
}

std::optional<wire::GridEpoch> grid_owner_apply(sessions::LiveSession& s,
                                                const sessions::ViewerKey& key,
                                                std::uint16_t cols, std::uint16_t rows,
                                                bool claim,
                                                std::chrono::steady_clock::time_point now) {
  // From here on the owner is set, which makes the dereference on the next line valid.
  if (claim || !s.grid_owner) s.grid_owner = key;
  // A locked grid still changes owner above; just the size is held back.
  if (*s.grid_owner != key || s.grid_locked) return std::nullopt;
  // The size is noted as asked for, before the resize, so applied_grid changes even when
  // pty_session_resize returns nothing.
  s.applied_grid = std::make_pair(cols, rows);
  return sessions::pty_session_resize(s, cols, rows, now);
}

std::optional<wire::GridEpoch> viewport_claim_if(sessions::LiveSession& s,
                                                 const sessions::ViewerKey& key,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 bool claim,
                                                 std::chrono::steady_clock::time_point now) {
  if (!claim) return std::nullopt;
  // The viewport comes first, so an owner made by this claim has an entry that reassign_grid_owner
  // can later compare and fall back on.
  viewport_claim(s, key, cols, rows, now);
  return grid_owner_apply(s, key, cols, rows, true, now);
}

bool tui_hold_resize(const sessions::LiveSession& s) { return tui_hold_resize(s.tui); }

void viewport_release(sessions::LiveSession& s, const sessions::ViewerKey& key) {
  s.viewports.erase(key);
}

std::optional<wire::GridEpoch> reassign_grid_owner(sessions::LiveSession& s,
                                                   const std::vector<sessions::ViewerKey>& departed,
                                                   std::chrono::steady_clock::time_point now) {
  // This runs before the owner checks, so viewers that never owned the grid lose their entries
  // too, and no departed key can be picked as successor below.
  for (const auto& key : departed) {
    s.viewports.erase(key);
    s.focus_fold.focused.erase(key);
  }
  if (!s.grid_owner) return std::nullopt;
  if (std::find(departed.begin(), departed.end(), *s.grid_owner) == departed.end()) {
    return std::nullopt;
  }

  const std::pair<const sessions::ViewerKey, sessions::Viewport>* successor = nullptr;
  for (const auto& entry : s.viewports) {
    // The latest claim wins, whatever order the container has. With claims at 10 s, 12 s and 12 s
    // the last two tie, and the greater key of those two is taken.
    if (successor == nullptr || entry.second.claimed_at > successor->second.claimed_at ||
        (entry.second.claimed_at == successor->second.claimed_at && successor->first < entry.first)) {
      successor = &entry;
    }
  }
  const bool held = tui_hold_resize(s);
  if (state::sync_debug_enabled()) {
    std::string departed_text;
    for (const auto& key : departed) {
      if (!departed_text.empty()) departed_text += ", ";
      departed_text += viewer_key_text(key);
    }
    state::debug_log("grid", fmt::format("owner departed session={} departed=[{}] survivors={} "
                                         "successor={} held={}",
                                         s.session.id, departed_text, s.viewports.size(),
                                         successor ? viewer_key_text(successor->first) : "none",
                                         held));
  }
  // With the owner reset, the next size that reaches grid_owner_apply takes the grid even without
  // claim.
  if (successor == nullptr) {
    s.grid_owner.reset();
    return std::nullopt;
  }
  s.grid_owner = successor->first;
  // Returning here leaves applied_grid untouched, unlike the held case below, which stores the
  // size and marks it with resize_pending.
  if (s.grid_locked) return std::nullopt;
  const std::uint16_t cols = successor->second.cols;
  const std::uint16_t rows = successor->second.rows;
  s.applied_grid = std::make_pair(cols, rows);
  if (held) {
    s.resize_pending = true;
    return std::nullopt;
  }
  return sessions::pty_session_resize(s, cols, rows, now);
}

bool latest_within_ms(const std::optional<std::chrono::steady_clock::time_point>& a,
                      const std::optional<std::chrono::steady_clock::time_point>& b,
                      std::chrono::steady_clock::time_point now, std::uint64_t limit_ms) {
  // Only the later instant is judged. With a at 1000 ms, b at 1200 ms and a limit of 2500, the
  // answer is true up to now = 3700 ms, and parts of a millisecond beyond that are cut off. If the
  // later one lies after now the answer is false, even when the earlier one would fit.
  std::optional<std::chrono::steady_clock::time_point> latest = a;
  if (b && (!latest || *b > *latest)) latest = b;
  if (!latest || *latest > now) return false;
  // The check above keeps the difference from being negative, which the cast to unsigned would
  // turn into a huge number.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(now - *latest).count()) <=
         limit_ms;
}

namespace {
constexpr std::uint64_t kRecentInputMs = 2500;
constexpr auto kEchoWait = std::chrono::milliseconds(500);
constexpr auto kHeldWindow = std::chrono::seconds(30);
}  // namespace

bool live_session_recent_input(const sessions::LiveSession& s, state::TuiMode mode,
                               std::chrono::steady_clock::time_point now) {
  if (mode == state::TuiMode::Canonical) {
    return latest_within_ms(s.last_typed_busy_at, std::nullopt, now, kRecentInputMs);
  }
  return latest_within_ms(s.last_typed_at, s.last_resize_at, now, kRecentInputMs);
}

bool session_activity_from_output(sessions::LiveSession& s, std::chrono::steady_clock::time_point now,
                                  bool saw_output, bool spontaneous) {
  // Read before the branches below reset the probe, so the debug line shows the state on entry.
  const bool pending_probe = s.echo_probe_at.has_value();
  if (s.echo_probe_at) {
    // A probe stamped after `now` counts as zero wait instead of a negative one.
    const auto waited =
        now > *s.echo_probe_at ? now - *s.echo_probe_at : std::chrono::steady_clock::duration{};
    // At exactly 500 ms output still counts as the echo, while a tick counts as no echo. Output at
    // 600 ms comes too late and opens the window. A tick before 500 ms matches neither branch and
    // leaves the probe waiting.
    if (saw_output && waited <= kEchoWait) {
      // The output echoes what was typed.
      s.echo_probe_at.reset();
      s.held_since.reset();
    } else if (waited >= kEchoWait) {
      // No echo came: a program holds the console.
      s.echo_probe_at.reset();
      s.held_since = now;
    }
  }

  bool held = false;
  // Whole seconds are compared, so 29.9 s is still inside and 30 s is outside. Spontaneous output
  // at second 20 restarts the window, which then ends at second 50; other output leaves the start
  // alone.
  if (s.held_since) {
    const bool in_window =
        *s.held_since > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - *s.held_since) < kHeldWindow;
    if (in_window) {
      held = true;
      if (saw_output && spontaneous) s.held_since = now;
    } else {
      s.held_since.reset();
    }
  }

  // The stored flag changes, and the debug line appears, only on a transition, not on each chunk
  // or tick.
  if (held != s.held) {
    s.held = held;
    if (state::sync_debug_enabled()) {
      state::debug_log("activity",
                       fmt::format("stdin-held session={} held={} pending_probe={} saw_output={} "
                                   "spontaneous={}",
                                   s.session.id, held, pending_probe, saw_output, spontaneous));
    }
  }
  return held;
}

}  // namespace pellora::stream
