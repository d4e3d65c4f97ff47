/*
 * Fills the desktop operation table with the operations about the host itself, and counts the
 * sessions the host runs on its own. host_ops_install registers the handlers by name; fixed
 * results come from two small factories, answer for a JSON value and refuse for an error text. The
 * other handlers act on the core they are given, report a status or launch a process. An operation
 * that succeeds with nothing to report answers JSON null.
 */
#include "host/lifecycle/host_ops.h"

#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/core/host_core.h"
#include "host/desktop/desktop_ops.h"
#include "host/lifecycle/host_launch.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/link/desktop_client.h"

namespace pellora::state {

using json = nlohmann::json;
using host::HostCore;
using sessions::DesktopOpArgs;

const char* const kBootDrawbacks =
    "Pellora will start when this computer starts, before anyone signs in, so a paired mobile "
    "device can reach it. Terminals started while no one is signed in run outside your desktop "
    "session, with these limits:\n"
    "\n"
    "- No display: GUI apps, browser sign-ins and the clipboard are out of reach.\n"
    "- Your login keyring stays locked: git credential helpers and gh cannot reach saved sign-ins.\n"
    "- No Kerberos tickets or network shares that signing in would provide.\n"
    "\n"
    "When you sign in, those terminals end and the app takes over; terminals you start while "
    "signed in have none of these limits.";

namespace {

constexpr const char* kNotOnLinux = "This is not offered on Linux.";

// Whether the start-at-boot unit exists; there is none to look for in this build yet.
bool boot_task_exists() { return false; }

// The handler owns the value and returns a copy of it on each call, so it can be called any number
// of times.
sessions::DesktopOpHandler answer(json value) {
  return [value = std::move(value)](HostCore&, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    return value;
  };
}

// The text goes out as the error side of the result, so the caller sees a failed operation rather
// than a value to read.
sessions::DesktopOpHandler refuse(std::string text) {
  return [text = std::move(text)](HostCore&, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    return unexpected(text);
  };
}

}  // namespace

// Holds desktop_state_lock for the whole walk, so the count describes one moment.
std::size_t count_live_sessions(HostCore& core) {
  host::NamedGuard guard(core.desktop_state_lock);
  std::size_t n = 0;
  for (const auto& [id, live] : core.desktop_state.sessions) {
    // The condition adds 0 or 1. With one running local session, one running in the keeper and one
    // that is not running, the count is 1.
    n += live.session.status == "running" && !live.keeper_hosted;
  }
  return n;
}

void host_ops_install() {
  using sessions::desktop_op_set_handler;
  desktop_op_set_handler("show_window", [](HostCore& core, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    host::windows_show_current(core);
    return json(nullptr);
  });
  desktop_op_set_handler("focus_session", [](HostCore& core, const std::string&, const DesktopOpArgs& a) -> Expected<json> {
    host::desktop_focus_session_window(core, "client", a.text("sessionId"));
    return json(nullptr);
  });
  desktop_op_set_handler("boot_status", [](HostCore&, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    // Written as a handler instead of answer(), so boot_task_exists is asked on each call and not
    // once at install time.
    return json{{"available", true}, {"drawbacks", kBootDrawbacks}, {"enabled", boot_task_exists()}};
  });
  desktop_op_set_handler("boot_set", refuse("start at boot is not available in this build yet"));
  desktop_op_set_handler("service_status", answer(json{{"available", false}, {"enabled", false}}));
  desktop_op_set_handler("service_set", refuse(kNotOnLinux));
  desktop_op_set_handler("shell_integration_status", answer(json{{"available", false}, {"enabled", false}}));
  desktop_op_set_handler("shell_integration_set", refuse(kNotOnLinux));
  // An empty list rather than a refusal, so a caller that lists the apps gets a valid result with
  // no entries.
  desktop_op_set_handler("terminal_apps", answer(json::array()));
  desktop_op_set_handler("open_in_terminal", refuse("Only on a Mac."));
  desktop_op_set_handler("refresh_host", [](HostCore&, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    // This handler just launches the process and reports a failed launch; it does not stop the
    // running host itself.
    auto started = launch_host_process(true);
    if (!started) return unexpected(fmt::format("could not start the new host: {}", started.error()));
    return json(nullptr);
  });
  desktop_op_set_handler("stop_host", [](HostCore& core, const std::string&, const DesktopOpArgs&) -> Expected<json> {
    // stop_host_thread takes shared ownership, but the handler has a plain reference, so the
    // shared pointer is recovered from the core. If the core is already being destroyed the lock
    // gives nothing, and the answer is still null.
    if (auto held = core.weak_from_this().lock()) stop_host_thread(std::move(held));
    return json(nullptr);
  });
}

}  // namespace pellora::state
