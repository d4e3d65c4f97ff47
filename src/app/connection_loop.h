#pragma once
// The app's connection loop: finds the host on the UI socket (starting it, or replacing an older
// one, when needed), says hello, acts on the welcome or the refusal, passes on everything the host
// sends, and reconnects when the host goes.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_messages.h"
#include "app/host_status.h"
#include "host/lifecycle/host_ownership.h"
#include "platform/peer_identity.h"
#include "wire/ui_messages.h"

namespace pellora::app {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kFirstConnectPeriod = 1500ms;
inline constexpr std::chrono::milliseconds kStartedConnectPeriod = 60'000ms;
inline constexpr std::chrono::milliseconds kLostConnectPeriod = 5'000ms;
inline constexpr std::chrono::milliseconds kAttemptPause = 250ms;
inline constexpr std::chrono::milliseconds kBusyWait = 1'000ms;
inline constexpr std::chrono::milliseconds kWelcomeDeadline = 10'000ms;

inline constexpr std::string_view kFatalNewerAfterRelaunch =
    "Pellora's host is a newer build than this app, and restarting the app did not change that. "
    "Update or reinstall Pellora so the app and its host match.";
inline constexpr std::string_view kFatalOlderNotReplaced = "Pellora could not replace its older host.";
inline constexpr std::string_view kFatalOtherSession = "Pellora's host is running in another login session.";
inline constexpr std::string_view kFatalBusy = "Another Pellora window is already connected to its host.";
inline constexpr std::string_view kFatalNotTaken = "Pellora's host would not take this window.";
inline constexpr std::string_view kFatalDidNotStart = "Pellora's host did not start.";

// What a refusal leads to.
struct RefusalAnswer {
  enum class Kind { RelaunchForHost, HostOlder, Fatal };
  Kind kind = Kind::Fatal;
  std::string text;  // Fatal
};
RefusalAnswer refusal_message(const std::optional<wire::Refusal>& refusal, bool relaunched_for_host);

// The loop's clock and the outside steps it takes; every empty member has the real default.
struct LoopOptions {
  std::string pipe_name;  // empty: desktop_pipe_name()
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // Starts a host, replacing the running one when asked; its pid or the launch error.
  std::function<Expected<pid_t>(bool replace)> launch_host;
  std::function<std::optional<state::Owner>()> probe_owner;
  std::function<std::optional<bool>()> dont_ask;
  // Whether the server's end of a connection may hear the hello.
  std::function<bool(const platform::PeerIdentity&)> peer_allowed;
  // The app restarts itself for a newer host; the loop then ends.
  std::function<void()> relaunch_for_host;
  // Shows the text and quits the app.
  std::function<void(std::string_view)> fatal;
  // The host left for good.
  std::function<void()> quit;
  std::function<void(std::string_view)> log;  // under "client"

  // The build the hello names; none: this program's.
  std::optional<wire::BuildId> build;

  // Start-up facts of this app run.
  bool relaunched_from = false;
  bool relaunched_for_host = false;
  std::vector<wire::ReopenWindow> reopen;
  std::optional<std::string> focus_session;  // reported until a hello is accepted
  // When set, asked at each hello in place of focus_session (a second start may change it).
  std::function<std::optional<std::string>()> focus_request;
  std::function<void()> focus_taken;
};

LoopOptions loop_defaults(LoopOptions options, ClientContext& ctx);

// Runs until the app relaunches, fails fatally or quits after the host left with "exit".
boost::asio::awaitable<void> client_session_run(boost::asio::io_context& io, ClientContext& ctx,
                                                HostPrompt& prompt, LoopOptions options);

}  // namespace pellora::app
