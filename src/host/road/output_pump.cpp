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
#include "host/records/control_text.h"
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

// A title as the session keeps it: without its control characters, at most 256 characters of what
// remains.
constexpr state::ControlTextRule kTitleText{.controls_as_spaces = false, .max_chars = kTitleMaxChars};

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

// The pump's debug lines go to the sync log held open: with sync debug on they come with every
// chunk, most of them under "desktop state".
void debug_line(std::string_view tag, const std::string& message) {
  state::debug_log_held(tag, message);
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
    std::string title = state::control_text_clean(text.substr(body, stop - body), kTitleText);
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

namespace {

// What the steps under "desktop state" hand to the steps after it: where the chunk went in the
// session's output, the chunk as the viewers get it, and everything the chunk changed that the
// windows, the devices and the road's hooks are told about once the lock is released.
struct ChunkOutcome {
  std::uint64_t start = 0;             // the chunk's offset: the session's end offset before it
  std::string wrapped_storage;         // the chunk with the host's alternate-screen text, if any
  bool wrapped_differs = false;        // whether that text was added
  std::optional<TuiVerdict> verdict;   // the full-screen scan's judgement of the chunk
  host::PumpNoticeScan notices;        // the notices and clipboard write to deliver
  bool bell = false;                   // a bell that counts
  host::PumpHostQueries queries;       // the terminal queries the host may answer
  std::optional<std::string> new_cwd;  // a working directory the session moved to
  std::vector<wire::GridEpoch> grids;  // grids the resize step recorded
  host::PumpActivityOutcome activity;  // what the activity step changed
  bool broadcast_state = false;        // the record changed in a way windows and devices show
  std::vector<std::string> labels;     // the windows that show the session, in label order
  std::string project_id;
  state::TaskbarProgress taskbar;      // the taskbar, when the activity step changed it
  std::optional<std::string> taskbar_since;

  // The chunk as journaled and sent: the wrapped text, or the chunk itself when nothing was added.
  std::string_view wrapped(std::string_view chunk) const {
    return wrapped_differs ? std::string_view(wrapped_storage) : chunk;
  }
};

// ---- steps run under "desktop state" ----

// The activity step's input that comes from the whole desktop: the stored completion threshold
// snapped to its steps (as the activity sweep takes it) and the shell of every live session.
host::PumpActivityInput activity_input_from_desktop(const host::DesktopState& desktop) {
  host::PumpActivityInput input;
  input.threshold_ms = host::completion_threshold_ms(desktop.store.state.settings);
  for (const auto& [id, live] : desktop.sessions) {
    if (live.shell_pid) input.shell_pids.push_back(*live.shell_pid);
  }
  return input;
}

// The full-screen scan; it also moves the modes the input side reads, so a paste taken after this
// chunk sees the program's latest bracketed-paste switch.
std::optional<TuiVerdict> scan_full_screen(host::HostCore& core, sessions::LiveSession& s,
                                           std::string_view chunk,
                                           std::chrono::steady_clock::time_point now) {
  return core.road.tui_scan(core, s, chunk, now);
}

// The host's alternate screen around programs that draw in the normal one: enters it for such a
// program, leaves it (and resets the mouse modes) when a full-screen program ends. The text goes
// in at the verdict's offset, on a character boundary. Returns the length of the text added.
std::size_t wrap_with_host_alt_screen(sessions::LiveSession& s, const std::string& chunk,
                                      ChunkOutcome& out) {
  const auto& verdict = out.verdict;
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
    out.wrapped_storage.reserve(chunk.size() + prefix.size());
    out.wrapped_storage.append(chunk, 0, at);
    out.wrapped_storage += prefix;
    out.wrapped_storage.append(chunk, at);
    out.wrapped_differs = true;
  }
  return prefix.size();
}

// Journals the wrapped chunk at its offset in the retained text; a full clear of the screen in
// the chunk drops the text before it. Then the budget trim and the inline views.
void append_to_retained_text(sessions::LiveSession& s, const std::string& session_id,
                             std::string_view wrapped, const ChunkOutcome& out,
                             std::size_t inserted, bool debug) {
  const std::size_t length_before = s.text.size();
  s.text.append(wrapped);
  s.end_offset = saturating_add(out.start, wrapped.size());
  const std::size_t length_appended = s.text.size();

  // A full clear of the screen in this chunk: the retained text starts at it.
  if (s.tui.clear_seen) {
    const std::size_t clear_at = *s.tui.clear_seen;
    s.tui.clear_seen.reset();
    std::size_t cut = length_before + clear_at;
    if (inserted != 0 && out.verdict->offset <= clear_at) cut += inserted;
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
                                      session_id, out.start, wrapped.size(), s.end_offset));
  }
}

// The session's journal log, and repaints in hex (only while debugging).
void log_journaled_chunk(const std::string& session_id, std::string_view wrapped) {
  state::debug_journal_append_held(session_id, wrapped);
  if (wrapped.find("\x1b[2J") != std::string_view::npos) {
    state::debug_log_echo_held("alt", "repaint chunk (hex) = " + hex_preview(wrapped, 200));
  }
}

// Notices and clipboard writes, and bells; a quiet replay raises none and counts no bell.
void scan_notices_and_bell(host::HostCore& core, sessions::LiveSession& s, std::string_view chunk,
                           ChunkOutcome& out) {
  out.notices = core.road.terminal_notices_scan(core, s, chunk);
  if (s.notices.quiet) out.notices = host::PumpNoticeScan{};

  const bool bell_seen = text_scan_escape_state(s.notices.bell_state, chunk);
  out.bell = bell_seen && !s.notices.quiet;
}

// The tail text the title is read from.
void append_to_tail_text(sessions::LiveSession& s, std::string_view chunk) {
  s.tail_text += chunk;
  text_keep_tail(s.tail_text, kTailTextBytes);
}

// The terminal queries the host may answer; those of a replay were answered when they were first
// printed.
host::PumpHostQueries scan_host_queries(host::HostCore& core, sessions::LiveSession& s,
                                        std::string_view chunk, std::string_view wrapped,
                                        std::chrono::steady_clock::time_point now) {
  auto queries = core.road.host_replies_scan(core, s, chunk, wrapped, now);
  if (s.replaying) queries.queries.clear();
  return queries;
}

// The record's mode from the verdict, and its full-screen flag (set only while the grid is not
// held back).
void update_tui_mode(sessions::LiveSession& s, const std::string& session_id, ChunkOutcome& out,
                     bool debug) {
  const auto& verdict = out.verdict;
  if (verdict) {
    s.session.tui_mode = verdict->mode;
    if (debug) {
      debug_line("mode", fmt::format("session={} mode={} reason={} at_offset={}", session_id,
                                     state::tui_mode_name(verdict->mode), verdict->reason,
                                     out.start));
    }
  }
  if (s.session.tui_mode == state::TuiMode::Fullscreen) {
    if (!s.session.fullscreen_app && !tui_hold_resize(s)) {
      s.session.fullscreen_app = true;
      out.broadcast_state = true;
    }
  } else if (s.session.fullscreen_app) {
    s.session.fullscreen_app = false;
    out.broadcast_state = true;
  }
}

// The last title in the tail text, unless the user renamed the session.
void update_title(sessions::LiveSession& s, ChunkOutcome& out) {
  if (s.session.title_renamed) return;
  if (auto title = last_title_in(s.tail_text); title && *title != s.session.title) {
    s.session.title = std::move(*title);
    out.broadcast_state = true;
  }
}

// The grid held back for full-screen programs: dropped when the program ends, held while it runs
// in the alternate screen and the hold applies, applied otherwise and once the hold lifts.
void apply_held_grid(sessions::LiveSession& s, std::chrono::steady_clock::time_point now,
                     ChunkOutcome& out) {
  const auto& verdict = out.verdict;
  if (verdict) {
    if (verdict->mode == state::TuiMode::Canonical) {
      s.resize_pending = false;
    } else if (verdict->via_alt && tui_hold_resize(s)) {
      s.resize_pending = true;
    } else {
      resize_to_applied(s, now, out.grids);
    }
  }
  if (s.resize_pending && !tui_hold_resize(s)) {
    s.resize_pending = false;
    resize_to_applied(s, now, out.grids);
  }
}

// Empties the shell-integration queues the scan filled: the last command line and running title
// stay on the session, the prompt marks and progress reports go to the activity step.
void take_shell_integration_queues(sessions::LiveSession& s, host::PumpActivityInput& input) {
  if (!s.tui.command_lines.empty()) s.last_command_line = std::move(s.tui.command_lines.back());
  if (!s.tui.running_titles.empty()) s.last_running_title = std::move(s.tui.running_titles.back());
  s.tui.command_lines.clear();
  s.tui.running_titles.clear();
  input.prompt_marks = std::exchange(s.tui.prompt_marks, {});
  input.progress_reports = std::exchange(s.tui.progress_reports, {});
}

// Activity, taskbar and completion; a counted bell marks the session for attention too.
void record_activity(host::HostCore& core, sessions::LiveSession& s,
                     const host::PumpActivityInput& input, ChunkOutcome& out) {
  out.activity = core.road.session_activity_step(core, s, input);
  if ((out.activity.notice || out.bell) && !s.notice_pending) {
    s.notice_pending = true;
    out.broadcast_state = true;
  }
  if (out.activity.activity) out.broadcast_state = true;
  if (out.activity.taskbar_changed) {
    out.broadcast_state = true;
    out.taskbar = s.session.taskbar;
    out.taskbar_since = s.session.taskbar_since;
  }
}

// ---- steps run after "desktop state" is released ----

// Answers the terminal queries when no window and no device shows the session, in the colour
// scheme of the system's light or dark preference. Takes "desktop state" briefly for the scheme.
void answer_unwatched_queries(host::HostCore& core, const std::string& session_id,
                              const ChunkOutcome& out) {
  const auto& queries = out.queries;
  if (queries.queries.empty() || !out.labels.empty() ||
      remote::remote_session_watched(core, session_id)) {
    return;
  }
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

// Logs the call as slow when it has taken longer than the slow-call limit so far.
void log_slow_call(host::HostCore& core, const std::string& session_id,
                   std::chrono::steady_clock::time_point call_started) {
  const auto held = core.monotonic_now() - call_started;
  if (held > kPumpSlowCall && state::sync_debug_enabled()) {
    debug_line("lock", fmt::format("terminal-data SLOW session={} scope held {}ms", session_id,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
  }
}

// The chunk to every window, then to every device that shows the session.
void send_chunk_to_viewers(host::HostCore& core, const std::string& session_id,
                           std::string_view wrapped, const ChunkOutcome& out) {
  for (const auto& label : out.labels) {
    core.desktop_link->send_output(label, session_id, out.start, wrapped);
  }
  remote::broadcast_session_output(core, session_id, wrapped, out.start);
}

// A mode change, to the devices and then to the windows that show the session now. Takes
// "desktop state" briefly for the windows.
void announce_mode_change(host::HostCore& core, const std::string& session_id,
                          const ChunkOutcome& out) {
  if (!out.verdict) return;
  const auto& verdict = *out.verdict;
  const auto clients = remote::remote_clients_attached_to(core, session_id);
  for (const auto& client_id : clients) {
    remote::send_to_remote_client(core, client_id,
                                  remote::SessionMode{session_id, verdict.mode, out.start});
  }
  std::vector<std::string> windows;
  {
    host::NamedGuard guard(core.desktop_state_lock);
    windows = windows_showing(core.desktop_state, session_id);
  }
  if (state::sync_debug_enabled()) {
    debug_line("mode", fmt::format("broadcast session={} mode={} at_offset={} clients={}",
                                   session_id, state::tui_mode_name(verdict.mode), out.start,
                                   clients.size()));
  }
  nlohmann::json payload = {{"sessionId", session_id},
                            {"mode", std::string(state::tui_mode_name(verdict.mode))},
                            {"offset", out.start}};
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

// The grids the resize step recorded, then the activity.
void broadcast_grids_and_activity(host::HostCore& core, const std::string& session_id,
                                  const ChunkOutcome& out) {
  for (const auto& epoch : out.grids) core.road.broadcast_session_grid(core, session_id, epoch);
  if (out.activity.activity) {
    core.road.broadcast_session_activity(core, session_id, *out.activity.activity);
  }
}

// The chunk's last terminal notice, the bell, and a clipboard write.
void deliver_notice_bell_and_clipboard(host::HostCore& core, const std::string& session_id,
                                       const ChunkOutcome& out) {
  if (!out.notices.notices.empty()) {
    core.road.terminal_notice_deliver(core, session_id, out.notices.notices.back());
  }
  if (out.bell) (void)bell_ring(core.monotonic_now());
  if (out.notices.clipboard) core.road.clipboard_deliver(core, session_id, *out.notices.clipboard);
}

// A completed run, and the taskbar of the session and of its project.
void announce_completion_and_taskbar(host::HostCore& core, const std::string& session_id,
                                     const ChunkOutcome& out) {
  const auto& activity = out.activity;
  if (activity.completed) {
    core.road.announce_session_completion(core, session_id, out.project_id,
                                          activity.completion_title, *activity.completed);
  }
  if (activity.taskbar_changed) {
    core.road.broadcast_session_taskbar(core, session_id, out.taskbar, out.taskbar_since);
    core.road.push_project_taskbar(core, out.project_id);
  }
}

}  // namespace

void terminal_output_pump(host::HostCore& core, const std::string& session_id, std::string chunk) {
  if (chunk.empty()) return;
  const bool debug = state::sync_debug_enabled();

  // The slow-call clock and keep-awake, before the lock.
  const auto call_started = core.monotonic_now();
  core.road.keep_awake_rearm(core);

  ChunkOutcome out;
  {
    // One hold of "desktop state" for everything that reads or changes the live session; every
    // step in this block runs under it. A session that is gone, or a chunk the launch markers
    // consume whole, ends the call here.
    host::NamedGuard guard(core.desktop_state_lock);
    auto scope = state::debug_scope_enter("terminal-data", session_id);
    auto& desktop = core.desktop_state;
    host::PumpActivityInput activity_input = activity_input_from_desktop(desktop);

    auto found = desktop.sessions.find(session_id);
    if (found == desktop.sessions.end()) return;
    sessions::LiveSession& s = found->second;

    chunk = core.road.launcher_watch_output(core, s, std::move(chunk));
    if (chunk.empty()) return;

    out.start = s.end_offset;
    const auto now = core.monotonic_now();
    out.verdict = scan_full_screen(core, s, chunk, now);
    const std::size_t inserted = wrap_with_host_alt_screen(s, chunk, out);
    const std::string_view wrapped = out.wrapped(chunk);
    append_to_retained_text(s, session_id, wrapped, out, inserted, debug);
    if (debug) log_journaled_chunk(session_id, wrapped);
    scan_notices_and_bell(core, s, chunk, out);
    append_to_tail_text(s, chunk);
    out.queries = scan_host_queries(core, s, chunk, wrapped, now);
    update_tui_mode(s, session_id, out, debug);
    out.new_cwd = core.road.cwd_report_scan(core, s);
    update_title(s, out);
    apply_held_grid(s, now, out);
    activity_input.now = now;
    take_shell_integration_queues(s, activity_input);
    record_activity(core, s, activity_input, out);

    // The windows that show the session, and its project, for the steps after the lock.
    out.labels = windows_showing(desktop, session_id);
    out.project_id = s.session.project_id;
    state::debug_scope_exit(scope);
  }

  // With the lock released: answers, the chunk to its viewers, and what the chunk changed. The
  // query answers and the mode change take "desktop state" again, briefly, each on its own.
  const std::string_view wrapped = out.wrapped(chunk);
  answer_unwatched_queries(core, session_id, out);
  log_slow_call(core, session_id, call_started);
  send_chunk_to_viewers(core, session_id, wrapped, out);
  announce_mode_change(core, session_id, out);
  broadcast_grids_and_activity(core, session_id, out);
  deliver_notice_bell_and_clipboard(core, session_id, out);
  announce_completion_and_taskbar(core, session_id, out);
  if (out.new_cwd) core.road.cwd_follow_apply(core, session_id, *out.new_cwd);

  // The desktop state, once, when the record changed in a way windows and devices show.
  if (out.broadcast_state) core.road.broadcast_desktop_state(core);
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
