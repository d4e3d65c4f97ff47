#include "host/road/output_pump.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/remote/remote_clients.h"
#include "host/model/pty_session.h"
#include "host/road/activity.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/named_lock.h"
#include "host/model/live_record.h"
#include "host/stream/scheme_defaults.h"
#include "host/road/tui_scan.h"
#include "host/road/viewer_input.h"
#include "host/road/viewports.h"
#include "platform/bell.h"

namespace pellora::stream {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The position moved forward to the next character boundary, never past the end.
std::size_t char_boundary_forward(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

std::string hex_preview(std::string_view bytes, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t n = std::min(bytes.size(), limit);
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
    out += ' ';
  }
  return out;
}

// The title without its control characters (below U+0020, U+007F to U+009F), at most 256
// characters of what remains.
std::string clean_title(std::string_view raw) {
  std::string out;
  out.reserve(std::min(raw.size(), kTitleMaxChars * 4));
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < raw.size() && chars < kTitleMaxChars) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    std::size_t len = 1;
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    len = std::min(len, raw.size() - i);
    bool control = lead < 0x20 || lead == 0x7F;
    if (lead == 0xC2 && len == 2) {
      const auto second = static_cast<unsigned char>(raw[i + 1]);
      control = second >= 0x80 && second <= 0x9F;
    }
    if (!control) {
      out.append(raw.substr(i, len));
      ++chars;
    }
    i += len;
  }
  return out;
}

struct BellSoundState {
  host::NamedMutex lock{"bell sound state", host::kRankArea};
  std::optional<std::chrono::steady_clock::time_point> last;
};

BellSoundState& bell_sound_state() {
  static BellSoundState state;
  return state;
}

// The labels of the windows that have the session attached, in label order ("desktop state" held).
std::vector<std::string> windows_showing(const host::DesktopState& state,
                                         const std::string& session_id) {
  std::vector<std::string> labels;
  for (const auto& [label, sessions] : state.windows.attached_sessions) {
    if (sessions.count(session_id) != 0) labels.push_back(label);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// Resizes to the applied grid when it holds one; a recorded epoch is kept for its broadcast.
void resize_to_applied(sessions::LiveSession& s, std::chrono::steady_clock::time_point now,
                       std::vector<wire::GridEpoch>& recorded) {
  if (!s.applied_grid) return;
  if (auto epoch =
          sessions::pty_session_resize(s, s.applied_grid->first, s.applied_grid->second, now)) {
    recorded.push_back(*epoch);
  }
}

void debug_line(std::string_view tag, const std::string& message) {
  state::debug_log(tag, message);
}

}  // namespace

std::string tui_exit_reset_text(bool host_alt_screen, bool left_alt) {
  std::string text;
  if (host_alt_screen && !left_alt) text += kHostAltLeave;
  text += kMouseModesReset;
  return text;
}

bool text_scan_escape_state(std::uint8_t& state, std::string_view text) {
  // 0 ground, 1 after ESC, 2 in OSC, 3 ESC inside OSC, 4 in a DCS/SOS/PM/APC string, 5 ESC inside
  // such a string. Only ASCII bytes are significant, so the bytes of a multi-byte character act as
  // one "other" character would.
  bool rang = false;
  std::uint8_t s = state;
  auto after_esc = [&](char c) -> std::uint8_t {
    switch (c) {
      case 'P':
      case 'X':
      case '^':
      case '_':
        return 4;
      case ']':
        return 2;
      case kBel:
        rang = true;
        return 1;
      case kEsc:
        return 1;
      default:
        return 0;
    }
  };
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Ground skips to the next ESC or BEL; BEL is rare, so its position is looked up once and again
  // only after it was passed.
  std::size_t next_bel = 0;
  auto find = [&](char c, std::size_t from) {
    const std::size_t at = text.find(c, from);
    return at == std::string_view::npos ? n : at;
  };
  next_bel = find(kBel, 0);
  while (i < n) {
    if (s == 0) {
      if (next_bel < i) next_bel = find(kBel, i);
      const std::size_t esc = find(kEsc, i);
      if (next_bel < esc) {
        rang = true;
        i = next_bel + 1;
        continue;
      }
      if (esc == n) break;
      s = 1;
      i = esc + 1;
      continue;
    }
    const char c = text[i++];
    switch (s) {
      case 1:
        s = after_esc(c);
        break;
      case 2:
        if (c == '\x18' || c == '\x1a' || c == kBel) {
          s = 0;
        } else if (c == kEsc) {
          s = 3;
        }
        break;
      case 4:
        if (c == '\x18' || c == '\x1a') {
          s = 0;
        } else if (c == kEsc) {
          s = 5;
        }
        break;
      case 3:
      case 5:
        if (c == '\x18' || c == '\x1a' || c == '\\') {
          s = 0;
        } else {
          s = after_esc(c);
        }
        break;
      default:
        s = 0;
        break;
    }
  }
  state = s;
  return rang;
}

std::optional<std::string> last_title_in(std::string_view text) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t intro = text.find("\x1b]", pos);
    if (intro == std::string_view::npos) break;
    if (intro + 3 >= text.size() || (text[intro + 2] != '0' && text[intro + 2] != '2') ||
        text[intro + 3] != ';') {
      pos = intro + 1;
      continue;
    }
    const std::size_t body = intro + 4;
    const std::size_t stop = text.find_first_of("\x07\x1b", body);
    if (stop == std::string_view::npos) break;
    std::size_t end = 0;
    if (text[stop] == kBel) {
      end = stop + 1;
    } else if (stop + 1 < text.size() && text[stop + 1] == '\\') {
      end = stop + 2;
    } else {
      pos = intro + 1;
      continue;
    }
    std::string title = clean_title(text.substr(body, stop - body));
    if (!title.empty()) last = std::move(title);
    pos = end;
  }
  return last;
}

bool bell_ring(std::chrono::steady_clock::time_point now) {
  auto& bell = bell_sound_state();
  {
    host::NamedGuard guard(bell.lock);
    if (bell.last && now >= *bell.last && now - *bell.last < kBellQuietGap) return false;
    bell.last = now;
  }
  platform::bell_ring();
  return true;
}

void terminal_output_pump(host::HostCore& core, const std::string& session_id, std::string chunk) {
  if (chunk.empty()) return;
  const bool debug = state::sync_debug_enabled();

  // The slow-call clock and keep-awake, before the lock.
  const auto call_started = core.monotonic_now();
  core.road.keep_awake_rearm(core);

  // What the steps under the lock leave for the steps after it.
  std::uint64_t start = 0;
  std::string wrapped_storage;
  bool wrapped_differs = false;
  std::optional<TuiVerdict> verdict;
  host::PumpNoticeScan notices;
  bool bell = false;
  host::PumpHostQueries queries;
  std::optional<std::string> new_cwd;
  std::vector<wire::GridEpoch> grids;
  host::PumpActivityOutcome activity;
  bool broadcast_state = false;
  std::vector<std::string> labels;
  std::string project_id;
  state::TaskbarProgress taskbar;
  std::optional<std::string> taskbar_since;

  {
    // One hold of "desktop state" for everything that reads or changes the live session.
    host::NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("terminal-data", session_id);
    auto& desktop = core.desktop_state;
    // The stored threshold snapped to its steps, as the activity sweep takes it.
    const std::uint64_t threshold_ms = host::completion_threshold_ms(desktop.store.state.settings);
    std::vector<std::uint32_t> shell_pids;
    for (const auto& [id, live] : desktop.sessions) {
      if (live.shell_pid) shell_pids.push_back(*live.shell_pid);
    }

    // The session.
    auto found = desktop.sessions.find(session_id);
    if (found == desktop.sessions.end()) return;
    sessions::LiveSession& s = found->second;

    // Launch markers.
    chunk = core.road.launcher_watch_output(core, s, std::move(chunk));
    if (chunk.empty()) return;

    // The full-screen scan; the modes the input side reads follow the chunk first, so a paste
    // taken after this chunk sees the program's latest bracketed-paste switch.
    start = s.end_offset;
    const auto now = core.monotonic_now();
    tui_scan_modes(s.tui, chunk);
    verdict = core.road.tui_scan(core, s, chunk, now);

    // The host's alternate screen around programs that draw in the normal one.
    std::string prefix;
    if (verdict) {
      if (verdict->mode == state::TuiMode::Fullscreen && !verdict->via_alt) {
        prefix = kHostAltEnter;
        s.host_alt_screen = true;
      } else if (verdict->mode == state::TuiMode::Canonical) {
        prefix = tui_exit_reset_text(s.host_alt_screen, verdict->left_alt);
        s.host_alt_screen = false;
      }
    }
    if (!prefix.empty()) {
      const std::size_t at = char_boundary_forward(chunk, verdict->offset);
      wrapped_storage.reserve(chunk.size() + prefix.size());
      wrapped_storage.append(chunk, 0, at);
      wrapped_storage += prefix;
      wrapped_storage.append(chunk, at);
      wrapped_differs = true;
    }
    const std::string_view wrapped = wrapped_differs ? wrapped_storage : chunk;

    // Journal the wrapped chunk at its offset.
    const std::size_t length_before = s.text.size();
    s.text.append(wrapped);
    s.end_offset = saturating_add(start, wrapped.size());
    const std::size_t length_appended = s.text.size();

    // A full clear of the screen in this chunk: the retained text starts at it.
    if (s.tui.clear_seen) {
      const std::size_t clear_at = *s.tui.clear_seen;
      s.tui.clear_seen.reset();
      std::size_t cut = length_before + clear_at;
      if (!prefix.empty() && verdict->offset <= clear_at) cut += prefix.size();
      if (session_text_drop_front(s, cut) && debug) {
        debug_line("journal", fmt::format("clear session={} trimmed_to={} remaining={}", session_id,
                                          cut, s.text.size()));
      }
    }

    // The budget and the inline views.
    session_text_trim(s, kRetainedTextBudget);
    inline_views_advance(s);
    if (debug) {
      if (s.text.size() != length_appended) {
        debug_line("journal", fmt::format("trim session={} trimmed={} remaining={}", session_id,
                                          length_appended - s.text.size(), s.text.size()));
      }
      debug_line("journal", fmt::format("append session={} offset={} len={} journal_len={}",
                                        session_id, start, wrapped.size(), s.end_offset));
    }

    // The session's journal log, and repaints in hex.
    if (debug) {
      state::debug_journal_append(session_id, wrapped);
      if (wrapped.find("\x1b[2J") != std::string_view::npos) {
        state::debug_log_echo("alt", "repaint chunk (hex) = " + hex_preview(wrapped, 200));
      }
    }

    // Notices and clipboard writes; a replay raises none.
    notices = core.road.terminal_notices_scan(core, s, chunk);
    if (s.notices.quiet) notices = host::PumpNoticeScan{};

    // Bells; none count while the output is replayed quietly.
    const bool bell_seen = text_scan_escape_state(s.notices.bell_state, chunk);
    bell = bell_seen && !s.notices.quiet;

    // The tail text.
    s.tail_text += chunk;
    text_keep_tail(s.tail_text, kTailTextBytes);

    // Terminal queries.
    queries = core.road.host_replies_scan(core, s, chunk, wrapped, now);
    // The queries of a replay were answered when they were first printed.
    if (s.replaying) queries.queries.clear();

    // Mode bookkeeping.
    if (verdict) {
      s.session.tui_mode = verdict->mode;
      if (debug) {
        debug_line("mode", fmt::format("session={} mode={} reason={} at_offset={}", session_id,
                                       state::tui_mode_name(verdict->mode), verdict->reason,
                                       start));
      }
    }
    if (s.session.tui_mode == state::TuiMode::Fullscreen) {
      if (!s.session.fullscreen_app && !tui_hold_resize(s)) {
        s.session.fullscreen_app = true;
        broadcast_state = true;
      }
    } else if (s.session.fullscreen_app) {
      s.session.fullscreen_app = false;
      broadcast_state = true;
    }

    // The working directory.
    new_cwd = core.road.cwd_report_scan(core, s);

    // The title.
    if (!s.session.title_renamed) {
      if (auto title = last_title_in(s.tail_text); title && *title != s.session.title) {
        s.session.title = std::move(*title);
        broadcast_state = true;
      }
    }

    // The grid held back for full-screen programs.
    if (verdict) {
      if (verdict->mode == state::TuiMode::Canonical) {
        s.resize_pending = false;
      } else if (verdict->via_alt && tui_hold_resize(s)) {
        s.resize_pending = true;
      } else {
        resize_to_applied(s, now, grids);
      }
    }
    if (s.resize_pending && !tui_hold_resize(s)) {
      s.resize_pending = false;
      resize_to_applied(s, now, grids);
    }

    // The shell-integration queues.
    host::PumpActivityInput input;
    input.now = now;
    input.threshold_ms = threshold_ms;
    input.shell_pids = std::move(shell_pids);
    if (!s.tui.command_lines.empty()) s.last_command_line = std::move(s.tui.command_lines.back());
    if (!s.tui.running_titles.empty()) s.last_running_title = std::move(s.tui.running_titles.back());
    s.tui.command_lines.clear();
    s.tui.running_titles.clear();
    input.prompt_marks = std::exchange(s.tui.prompt_marks, {});
    input.progress_reports = std::exchange(s.tui.progress_reports, {});

    // Activity, taskbar and completion; a counted bell marks the session too.
    activity = core.road.session_activity_step(core, s, input);
    if ((activity.notice || bell) && !s.notice_pending) {
      s.notice_pending = true;
      broadcast_state = true;
    }
    if (activity.activity) broadcast_state = true;
    if (activity.taskbar_changed) {
      broadcast_state = true;
      taskbar = s.session.taskbar;
      taskbar_since = s.session.taskbar_since;
    }

    // The windows that show the session.
    labels = windows_showing(desktop, session_id);
    project_id = s.session.project_id;
    state::debug_scope_exit(scope);
  }

  const std::string_view wrapped = wrapped_differs ? wrapped_storage : chunk;

  // Answer terminal queries when no window and no device shows the session.
  if (!queries.queries.empty() && labels.empty() && !remote::remote_session_watched(core, session_id)) {
    const bool dark = core.system_prefers_dark.load();
    std::string scheme_id;
    {
      host::NamedGuard guard(core.desktop_state_lock);
      const auto& settings = core.desktop_state.store.state.settings;
      scheme_id = dark ? settings.terminal_dark_scheme_id : settings.terminal_light_scheme_id;
    }
    if (scheme_id.empty()) scheme_id = dark ? default_dark_scheme_id() : default_light_scheme_id();
    for (const auto& query : queries.queries) {
      auto reply = core.road.host_reply_text(query, scheme_id, dark, queries.keyboard_flags);
      if (!reply) continue;
      if (state::sync_debug_enabled()) {
        debug_line("input", fmt::format("host answers {} session={}", query, session_id));
      }
      session_write_input_from(core, session_id, *reply, sessions::ViewerKey::desktop("host"),
                               std::nullopt);
    }
  }

  // Slow calls.
  const auto held = core.monotonic_now() - call_started;
  if (held > kPumpSlowCall && state::sync_debug_enabled()) {
    debug_line("lock", fmt::format("terminal-data SLOW session={} scope held {}ms", session_id,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
  }

  // The chunk to every window, then to every device that shows the session.
  for (const auto& label : labels) core.desktop_link->send_output(label, session_id, start, wrapped);
  remote::broadcast_session_output(core, session_id, wrapped, start);

  // A mode change, to devices and windows.
  if (verdict) {
    const auto clients = remote::remote_clients_attached_to(core, session_id);
    for (const auto& client_id : clients) {
      remote::send_to_remote_client(core, client_id,
                                    remote::SessionMode{session_id, verdict->mode, start});
    }
    std::vector<std::string> windows;
    {
      host::NamedGuard guard(core.desktop_state_lock);
      windows = windows_showing(core.desktop_state, session_id);
    }
    if (state::sync_debug_enabled()) {
      debug_line("mode", fmt::format("broadcast session={} mode={} at_offset={} clients={}",
                                     session_id, state::tui_mode_name(verdict->mode), start,
                                     clients.size()));
    }
    nlohmann::json payload = {{"sessionId", session_id},
                              {"mode", std::string(state::tui_mode_name(verdict->mode))},
                              {"offset", start}};
    std::optional<std::string> unserialisable;
    try {
      (void)payload.dump();
    } catch (const nlohmann::json::exception& e) {
      unserialisable = e.what();
    }
    for (const auto& label : windows) {
      if (unserialisable) {
        if (state::sync_debug_enabled()) {
          debug_line("openwin", fmt::format("could not serialize {} for {}: {}", "desktop-mode",
                                            label, *unserialisable));
        }
        continue;
      }
      core.desktop_link->emit(label, "desktop-mode", payload);
    }
  }

  // Grids recorded by the resize step.
  for (const auto& epoch : grids) core.road.broadcast_session_grid(core, session_id, epoch);

  // Activity.
  if (activity.activity) core.road.broadcast_session_activity(core, session_id, *activity.activity);

  // The chunk's last terminal notice.
  if (!notices.notices.empty()) {
    core.road.terminal_notice_deliver(core, session_id, notices.notices.back());
  }

  // The bell, and a clipboard write.
  if (bell) (void)bell_ring(core.monotonic_now());
  if (notices.clipboard) core.road.clipboard_deliver(core, session_id, *notices.clipboard);

  // A completed run, and the taskbar.
  if (activity.completed) {
    core.road.announce_session_completion(core, session_id, project_id, activity.completion_title,
                                          *activity.completed);
  }
  if (activity.taskbar_changed) {
    core.road.broadcast_session_taskbar(core, session_id, taskbar, taskbar_since);
    core.road.push_project_taskbar(core, project_id);
  }

  // A new working directory.
  if (new_cwd) core.road.cwd_follow_apply(core, session_id, *new_cwd);

  // The desktop state, once, when the record changed in a way windows and devices show.
  if (broadcast_state) core.road.broadcast_desktop_state(core);
}

Status<> session_output_start(const std::shared_ptr<host::HostCore>& core,
                              const std::string& session_id,
                              std::unique_ptr<sessions::ConsoleReader> reader,
                              std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                              OutputRoadOptions options) {
  std::weak_ptr<host::HostCore> weak = core;
  auto pump = [weak, session_id](std::string_view text) {
    if (auto c = weak.lock()) terminal_output_pump(*c, session_id, std::string(text));
  };
  return spawn_pty_reader(core, session_id, std::move(reader), std::move(grid_slot),
                          std::move(pump), std::move(options));
}

}  // namespace pellora::stream
