#pragma once
// The page's commands: twelve are the app's own, every other name is a desktop operation of the
// host, forwarded over the link. A call is settled once through its resolver, from whatever thread
// its outcome arrives on; the shell brings it back to its own thread.
//
// `dispatch_command` never blocks its caller, the thread that delivers the page's calls: forwarded
// calls are queued on the link there and then, in the order they arrive (a terminal's keys stay in
// order), and a reply settles its call when it is routed; the folder picker answers when the user
// has chosen; what waits on the desktop (the file manager, the clipboard's owner, a folder to open,
// a relaunch) runs on the app's blocking pool. No call holds a thread while it waits for the host
// or the user.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/blocking_pool.h"
#include "app/host_link.h"
#include "app/host_status.h"
#include "app/window_shell.h"

namespace pellora::app {

using Resolver = std::function<void(CallOutcome)>;

// What the commands reach.
struct CommandContext {
  HostLink* link = nullptr;  // null before the app's set-up
  HostPrompt& prompt;
  WindowShell& shell;
  BlockingPool& blocking;
  // Relaunches the app (not for a newer host); the error text when the start failed.
  std::function<Status<>()> relaunch;
};

// The forwarded names that never wait for a reply.
bool command_needs_no_reply(std::string_view name);
// Whether the app serves the name itself.
bool command_is_local(std::string_view name);

// Lines per wheel notch.
inline constexpr std::uint32_t kWheelScrollLines = 3;

void dispatch_command(CommandContext& ctx, std::string_view label, std::string_view name,
                      nlohmann::json args, Resolver resolve);

}  // namespace pellora::app
