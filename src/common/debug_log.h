#pragma once
// The sync debug log: one plain-text file that every role of the program appends to, one line per
// entry, "{time} [{tag}] (t={thread label}) {message}". Beside it, scope traces record what each
// thread is doing right now, so a watchdog can say where threads are stuck.
//
// The log files live in the private runtime folder ($XDG_RUNTIME_DIR/pellora, else
// /tmp/pellora-<uid>), which must be a real folder of this user. Every line is written with one
// append-mode write, so lines of several threads and processes never mix: on a freshly opened file,
// or, for the writers that log on every chunk of output, on a file held open since their first line.
// Nothing here reports an error: a line that cannot be written is lost.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellora::state {

// ---- the sync-debug switch ----

// Process-wide; off at start. The host sets it from its setting or PELLORA_SYNC_DEBUG; the settings
// toggle changes it at run time. Callers on busy paths test it before they build a message; scope
// traces and web-view lines test it here.
void sync_debug_set(bool on);
bool sync_debug_enabled();

// Whether PELLORA_SYNC_DEBUG asks for sync debug: off when unset, not valid UTF-8, or exactly "",
// "0", "no", "off" or "false"; on for any other value.
bool sync_debug_env_on();

// ---- time ----

// A clock giving the current time as Unix milliseconds. Tests put a fixed clock in place.
using DebugClock = std::int64_t (*)();

// Replaces the clock of the whole process; nullptr puts the system clock back.
void debug_set_clock(DebugClock clock);

// The current time by the clock in force, as Unix milliseconds.
std::int64_t debug_now_unix_ms();

// "2026-12-17T02:04:40.123Z" for the given Unix milliseconds (UTC).
std::string debug_format_time(std::int64_t unix_ms);

// ---- lines and files ----

// One entry is always one line: tag, thread label and message are escaped so that no byte of theirs
// can end the line or steer the terminal that shows the log. Printable ASCII and well-formed UTF-8
// stay as they are; a backslash becomes "\\", line feed "\n", carriage return "\r", tab "\t",
// escape "\e", any other C0 control or DEL "\xNN" (two lowercase hex digits), a C1 control
// (U+0080 to U+009F) "\u0080" to "\u009f", and each byte that is not part of well-formed UTF-8
// "\xNN". A backslash in a line always begins an escape, so the original text can be read back
// without doubt.
std::string debug_escape(std::string_view text);
void debug_escape_append(std::string& out, std::string_view text);

// The line for a tag and a message, with its closing line feed, stamped with the current time and
// the calling thread's label; all three escaped as above.
std::string debug_format_line(std::string_view tag, std::string_view message);

// The sync log and each journal log are rotated once they reach this size: before the next write the
// file is renamed to the same name with ".1" (replacing an older one) and a new one is started, so
// each keeps at most about twice this much.
inline constexpr std::uint64_t kDebugLogRotateBytes = 8u << 20;

// The private runtime folder that holds the log files ($XDG_RUNTIME_DIR/pellora when that variable
// is an absolute path, else /tmp/pellora-<uid>). Only the path: nothing is created or checked.
std::string debug_runtime_dir();

// The sync log's path: "pellora-sync.log" in the runtime folder.
std::string debug_log_path();

// A session's journal log: "pellora-journal-{id}.log" in the runtime folder.
std::string debug_journal_path(std::string_view id);

// Appends the line as it stands to the sync log with a single write, rotating a full log first.
// Creates the folder (0700) and the file (0600) when missing; refuses a folder or file that is a
// symlink or not this user's.
void debug_append_line(std::string_view line);

// Appends the bytes to a session's journal log with a single write, under the same rules. An id
// holding "/" or a NUL is refused.
void debug_journal_append(std::string_view id, std::string_view bytes);

// Removes a session's journal log and its rotated ".1", when there are any. An id holding "/" or a
// NUL is refused.
void debug_journal_remove(std::string_view id);

// Writes one line to the sync log whatever the switch says; in the background host (the headless
// flag) the line goes to standard error too.
void debug_log_echo(std::string_view tag, std::string_view message);

// Writes one line to the sync log only.
void debug_log(std::string_view tag, std::string_view message);

// The same three for writers that log on every chunk of output (the output pump while the switch is
// on). The file is opened, with the checks above, on its first write and then held open: a later
// write is one look at the held file's size and one write, with no look at the folder. A held file
// is opened again when a rotation (by any writer) has moved it away, when it was removed, or when
// the runtime folder is another one; debug_journal_remove lets go of a session's journal.
void debug_log_held(std::string_view tag, std::string_view message);
void debug_log_echo_held(std::string_view tag, std::string_view message);
void debug_journal_append_held(std::string_view id, std::string_view bytes);

// Empties the sync log, then logs "sync debug log started ({context})" under the tag "boot".
void debug_start_log(std::string_view context);

// A line from the front end: logged under "webview" while the switch is on, else dropped.
void debug_log_webview(std::string_view message);

// ---- thread labels ----

// Replaces the calling thread's label. The first 15 bytes also become the thread's name in the
// system (the kernel keeps no more); the log uses the whole label.
void debug_set_thread_label(std::string label);
void debug_set_thread_label_str(std::string_view label);

// The calling thread's label, or "tid" followed by its thread id when it has none.
std::string debug_thread_label();

// ---- scope traces ----

// What debug_scope_enter hands back; dropping it ends the scope. Inactive (and free of any
// allocation) when the switch was off on entry.
class DebugScope {
 public:
  DebugScope() = default;
  DebugScope(const DebugScope&) = delete;
  DebugScope& operator=(const DebugScope&) = delete;
  DebugScope(DebugScope&& other) noexcept;
  DebugScope& operator=(DebugScope&& other) noexcept;
  ~DebugScope();

  bool active() const { return active_; }
  const std::string& label() const { return label_; }

 private:
  friend DebugScope debug_scope_enter(std::string_view, std::optional<std::string_view>);
  friend void debug_scope_exit(DebugScope&);

  std::string label_;
  bool active_ = false;
};

// While the switch is on, records "{scope}" or "{scope}({detail})" with its start time as the
// calling thread's open scope (replacing any it had) and returns an active guard.
[[nodiscard]] DebugScope debug_scope_enter(std::string_view scope,
                                           std::optional<std::string_view> detail = std::nullopt);

// Ends the scope: removes the entry of the guard's label. An inactive guard does nothing. The guard
// is inactive afterwards.
void debug_scope_exit(DebugScope& guard);

// Every open scope as "{label} in {scope} since {start}ms", joined by ", "; empty while the switch
// is off.
std::string debug_open_scopes();

}  // namespace pellora::state
