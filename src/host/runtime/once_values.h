#pragma once
// Values the process computes once, on first use, and then shares read-only with every thread.
// The first reader computes; readers that arrive meanwhile wait for it and get the same value.
//
// The headless flag lives in process_flags.h, the scope-trace table in debug_log.h.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/runtime/broadcast.h"
#include "platform/expected.h"
#include "platform/pty.h"

namespace pellora::state {

// A cell that starts empty, is filled by the first get() and never changes afterwards.
template <class T>
class OnceCell {
 public:
  // The value; `compute` runs only in the first caller (a throwing compute leaves the cell empty
  // for the next caller).
  template <class F>
  const T& get(F&& compute) {
    std::call_once(flag_, [&] { value_.emplace(std::forward<F>(compute)()); });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

// The two terminal patterns, exactly (RE2 syntax; lazy quantifiers).
// An OSC 0 or OSC 2 sequence; group 1 is the title up to the terminator (BEL or ESC \).
inline constexpr const char* kTerminalTitlePattern = "\\x1b\\](?:0|2);([^\\x07\\x1b]*?)(?:\\x07|\\x1b\\\\)";
// Any OSC sequence; group 1 is its body, with the same terminators.
inline constexpr const char* kOscPattern = "\\x1b\\]([^\\x07]*?)(?:\\x07|\\x1b\\\\)";

// Whether this process runs in the system's service session: never on Linux.
bool session_zero();

// PELLORA_SYNC_DEBUG as read at the first call (see sync_debug_env_on in debug_log.h).
bool sync_debug_env_switch();

// The console resize entry. Linux always has one (TIOCSWINSZ through the PTY layer); the optional
// stays so that callers keep their "cannot resize" branch.
using PtyResizeEntry = Status<> (*)(const platform::PtyIo& console, std::uint16_t cols,
                                    std::uint16_t rows);
std::optional<PtyResizeEntry> pty_resize_entry();

// The console-host load: Linux PTYs need no separate library, so it always succeeds, and logs
// nothing.
const Status<>& console_host_load();

// The content hash of the handoff proxy-stub library: there is none on Linux.
const std::optional<std::string>& proxy_stub_hash();

// Whether the machine reports always-on, always-connected standby: false on Linux.
bool connected_standby();

// One completed pairing, as the device intake announces it to a waiting "pair" request.
struct PairingAnnouncement {
  std::string token;  // the pairing grant token the device presented
  std::string device_id;
  std::string name;
  std::string platform;
  bool operator==(const PairingAnnouncement&) const = default;
};

// How many announcements the pairing broadcast keeps for receivers that have not read them.
inline constexpr std::size_t kPairingBroadcastKeep = 16;

// The process-wide pairing broadcast: created on first use, never closed.
Broadcast<PairingAnnouncement>& pairing_broadcast();

// The compiled patterns. A pattern that does not compile stops the process with "valid terminal
// title pattern" or "valid OSC pattern".
const re2::RE2& terminal_title_pattern();
const re2::RE2& osc_pattern();

}  // namespace pellora::state
