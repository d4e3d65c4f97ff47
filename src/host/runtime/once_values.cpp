/*
 * Each accessor keeps its value in its own function-local OnceCell, so the first call builds it
 * and later calls read the stored one. The broadcast and the compiled patterns are held through a
 * unique_ptr, and callers get a reference to the object behind it. Several of the other accessors
 * store a fixed answer for Linux.
 */
#include "host/runtime/once_values.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/debug_log.h"

namespace pellora::state {

namespace {

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  // abort() need not flush stdio streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

Status<> resize_through_pty(const platform::PtyIo& console, std::uint16_t cols, std::uint16_t rows) {
  return console.resize(cols, rows);
}

std::unique_ptr<re2::RE2> compile(const char* pattern, const char* failure) {
  re2::RE2::Options options;
  // Keeps RE2 from logging a bad pattern itself, which leaves fatal() to print the one message.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) fatal(failure);
  return re;
}

}  // namespace

bool session_zero() {
  static OnceCell<bool> cell;
  return cell.get([] { return false; });
}

bool sync_debug_env_switch() {
  static OnceCell<bool> cell;
  return cell.get([] { return sync_debug_env_on(); });
}

std::optional<PtyResizeEntry> pty_resize_entry() {
  static OnceCell<std::optional<PtyResizeEntry>> cell;
  return cell.get([] { return std::optional<PtyResizeEntry>(&resize_through_pty); });
}

const Status<>& console_host_load() {
  static OnceCell<Status<>> cell;
  return cell.get([] { return Status<>(Ok{}); });
}

const std::optional<std::string>& proxy_stub_hash() {
  static OnceCell<std::optional<std::string>> cell;
  return cell.get([] { return std::optional<std::string>(); });
}

bool connected_standby() {
  static OnceCell<bool> cell;
  return cell.get([] { return false; });
}

Broadcast<PairingAnnouncement>& pairing_broadcast() {
  static OnceCell<std::unique_ptr<Broadcast<PairingAnnouncement>>> cell;
  // The cell's const covers only the pointer, so the broadcast behind it can still be changed by
  // callers.
  return *cell.get([] { return std::make_unique<Broadcast<PairingAnnouncement>>(kPairingBroadcastKeep); });
}

const re2::RE2& terminal_title_pattern() {
  static OnceCell<std::unique_ptr<re2::RE2>> cell;
  return *cell.get([] { return compile(kTerminalTitlePattern, "valid terminal title pattern"); });
}

const re2::RE2& osc_pattern() {
  static OnceCell<std::unique_ptr<re2::RE2>> cell;
  return *cell.get([] { return compile(kOscPattern, "valid OSC pattern"); });
}

}  // namespace pellora::state
