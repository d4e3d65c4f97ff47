// The conversations of the ownership decision with the holder of the control socket, and the
// --replace takeover, which falls back to the terminal keeper when no host serves the socket.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "host/model/channel.h"
#include "host/consoles/keeper_limits.h"
#include "host/consoles/keeper_link.h"
#include "common/debug_log.h"
#include "host/lifecycle/host_ownership.h"
#include "platform/link_folder.h"
#include "platform/peer_identity.h"

namespace pellora::state {

namespace {

using namespace std::chrono_literals;
using control::ControlClientError;
using Json = nlohmann::json;

// Connect and call have separate limits, so one conversation with the holder may take up to about
// 10 s.
constexpr auto kConnectLimit = 5s;
constexpr auto kCallLimit = 5s;
constexpr auto kHandoffStartedWait = 5s;

// Gives none for a non-object, a missing key, or a negative, fractional or non-numeric value. The
// range is checked before the cast, so 4294967295 is accepted and 4294967296 is refused instead of
// wrapping to 0.
std::optional<std::uint32_t> u32_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// A process pinned now; empty for pid 0 or one that cannot be opened.
std::shared_ptr<const platform::PidFd> pin(std::uint32_t pid) {
  if (pid == 0) return nullptr;
  // A pidfd stays tied to this one process, so a later wait or kill cannot hit another process
  // that was given the same number.
  auto fd = platform::PidFd::open(static_cast<pid_t>(pid));
  if (!fd) return nullptr;
  return std::make_shared<const platform::PidFd>(std::move(*fd));
}

// Waits for the pinned process; one that cannot be watched counts as gone.
bool wait_pinned(const std::shared_ptr<const platform::PidFd>& process,
                 std::chrono::milliseconds timeout) {
  if (!process) return true;
  return platform::process_wait_exit(*process, timeout);
}

void end_pinned(const std::shared_ptr<const platform::PidFd>& process) {
  // An empty pin ends nothing, so a holder that could not be pinned is left running.
  if (process) (void)platform::process_terminate_and_wait(*process);
}

// The pin of the holder a reply names: the control socket's own server, pinned at connect, and only
// when the reply names that very pid. A reply that names another process gets no pin, so nothing
// waits for it or ends it.
std::shared_ptr<const platform::PidFd> pin_named(const control::ControlClient& client,
                                                 std::uint32_t named) {
  // If pid 12 serves the socket and the reply says 40, the result is empty; if it says 12, the pin
  // taken at connect is shared.
  if (static_cast<pid_t>(named) != client.server_pid()) return nullptr;
  return client.server_process();
}

std::string optional_pid_text(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

void ownership_log(std::string_view message) { debug_log_echo("ownership", message); }
void replace_log(std::string_view message) { debug_log_echo("replace", message); }

// The keeper's side of --replace, when no host serves the control socket: have the keeper ask its
// attached host to hand over, and wait for that host to go.
void replace_through_keeper() {
  auto [sender, receiver] = sessions::make_channel<std::optional<std::uint32_t>>();
  // The link gets the sending end of the channel; the receiver stays here to learn which app the
  // keeper reports as leaving.
  auto link = sessions::pty_link_thread_spawn_for_takeover(
      wire::KeeperRole::Replace, std::move(sender), sessions::keeper_client_config().limits);
  if (!link) {
    // A missing keeper is an ordinary case with nothing to replace, so it gets a plain line
    // without an error text.
    if (link.error().kind == sessions::ConnectErrorKind::NotRunning) {
      replace_log("no terminal keeper is running");
    } else {
      replace_log(fmt::format("could not reach the terminal keeper: {}", link.error().text()));
    }
    return;
  }
  // Pinned straight from the welcome, before the waits below, so both the wait and the end refer
  // to the process that was attached at that time.
  auto attached = link->app_pid ? pin(*link->app_pid) : nullptr;
  // Protocol 0 is not asked for a handoff: the attached app is ended first, then the process
  // behind the link, and its sessions go with it.
  if (link->protocol == 0) {
    replace_log(fmt::format("the running host speaks protocol {}; ending it and its sessions",
                            link->protocol));
    end_pinned(attached);
    end_pinned(link->host_process);
    return;
  }
  replace_log(fmt::format("asking app {} to hand over {} session(s)", optional_pid_text(link->app_pid),
                          link->sessions.size()));
  link->outgoing.send(sessions::OutgoingItem(wire::Control{wire::Control::BeginHandoff{}}));
  std::optional<std::uint32_t> leaving;
  // There are two layers of optional: the outer is empty when nothing arrives within 5 s, the
  // inner when the message names no pid. Either way the pid from the welcome is used, so with app
  // 12 welcomed and no message, leaving becomes 12.
  if (auto started = receiver.recv_for(kHandoffStartedWait); started && *started) leaving = *started;
  if (!leaving) leaving = link->app_pid;
  // With no pid from the message or the welcome, there is nobody to wait for and the link is
  // simply closed.
  if (leaving) {
    // Only the app pinned from the welcome is waited for and ended: a later frame cannot point the
    // end at another process.
    std::shared_ptr<const platform::PidFd> process;
    if (leaving == link->app_pid) {
      process = attached;
    } else {
      replace_log(fmt::format("the keeper names app pid={}, not the one it welcomed with; it is "
                              "neither waited for nor ended",
                              *leaving));
    }
    // For a pid that does not match the welcome the pin is empty, and wait_pinned then reports it
    // as gone at once, so neither the wait nor the end below applies to it.
    if (!wait_pinned(process, kOwnerExitWait)) {
      replace_log(fmt::format("app pid={} did not exit; ending it", *leaving));
      end_pinned(process);
    }
  }
  // Dropping the link's sending end and the queue closes the link.
}

}  // namespace

std::optional<Owner> ownership_probe_owner(const std::string& pipe_name) {
  auto client = control::control_client_connect(pipe_name, kConnectLimit);
  // A failed connect, a failed call and a null reply all give no owner. ownership_decide then sees
  // a holder without a pid and waits rather than acting against it.
  if (!client) return std::nullopt;
  auto reply = control::control_client_call(*client, "hello", Json::object(), kCallLimit);
  if (!reply || reply->is_null()) return std::nullopt;
  Owner owner;
  // Without a usable pid in the reply, the process at the other end of the socket is taken as the
  // owner.
  owner.pid = u32_member(*reply, "pid").value_or(static_cast<std::uint32_t>(client->server_pid()));
  auto holder_session = u32_member(*reply, "sessionId");
  if (!holder_session) holder_session = platform::process_session_id(static_cast<pid_t>(owner.pid));
  const auto own_session = platform::process_session_id(::getpid());
  // Both sessions must be known and equal. An unknown one counts as a different session, so an
  // interactive start may then ask this holder to leave instead of giving up.
  owner.same_session = own_session && holder_session && *own_session == *holder_session;
  if (reply->is_object()) {
    auto mode = reply->find("mode");
    // A missing mode, or one that is not a string, leaves legacy_ui false.
    owner.legacy_ui = mode != reply->end() && mode->is_string() && mode->get<std::string>() == "ui";
  }
  owner.process = pin_named(*client, owner.pid);
  return owner;
}

std::optional<Owner> probe_host_owner() { return ownership_probe_owner(platform::control_pipe_name()); }

Expected<Owner, ControlClientError> ownership_ask_owner_to_leave(const std::string& pipe_name) {
  auto client = control::control_client_connect(pipe_name, kConnectLimit);
  // The error is passed on unchanged, because replace_running_host and control_error_exit_code
  // branch on its kind.
  if (!client) return unexpected(std::move(client).error());
  Json args = Json::object();
  if (auto session = platform::process_session_id(::getpid())) {
    args["sessionId"] = *session;
  } else {
    // The key is sent even when the session is unknown, with null as its value.
    args["sessionId"] = nullptr;
  }
  auto reply = control::control_client_call(*client, "takeover", std::move(args), kCallLimit);
  if (!reply) return unexpected(std::move(reply).error());
  Owner owner;
  owner.pid = u32_member(*reply, "pid").value_or(static_cast<std::uint32_t>(client->server_pid()));
  owner.process = pin_named(*client, owner.pid);
  if (static_cast<pid_t>(owner.pid) != client->server_pid()) {
    ownership_log(fmt::format("the takeover answer names pid {}, but pid {} serves the control pipe; "
                              "pid {} is neither waited for nor ended",
                              owner.pid, client->server_pid(), owner.pid));
  }
  // Stands in the log line when the reply gives no action; nothing is decided from it.
  std::string action = "?";
  if (reply->is_object()) {
    auto it = reply->find("action");
    if (it != reply->end() && it->is_string()) action = it->get<std::string>();
  }
  ownership_log(fmt::format("owner pid {} is leaving: {}", owner.pid, action));
  return owner;
}

Expected<Owner, ControlClientError> ownership_takeover_owner(const std::string& pipe_name) {
  auto owner = ownership_ask_owner_to_leave(pipe_name);
  // When the request itself failed there is no owner to wait for, so nothing is ended on this
  // path.
  if (!owner) return owner;
  // Without a pin the wait returns true at once, so a holder that could not be pinned is not
  // ended.
  if (!wait_pinned(owner->process, kOwnerExitWait)) {
    ownership_log(fmt::format("owner pid {} did not exit; ending it", owner->pid));
    end_pinned(owner->process);
  }
  // The owner is returned whether it left by itself, was ended or could not be watched; success
  // means that the takeover request was answered.
  return owner;
}

// Host errors are told apart by the code the holder sent, the others by their kind alone. The last
// return covers a value outside the enum.
int control_error_exit_code(const ControlClientError& error) {
  using K = ControlClientError::Kind;
  switch (error.kind) {
    case K::NotRunning: return 3;
    case K::TimedOut: return 4;
    case K::Host:
      if (error.host.code == control::kErrExpired) return 4;
      if (error.host.code == control::kErrInvalidArgs) return 2;
      return 1;
    case K::NotTrusted:
    case K::Io:
    case K::UnexpectedAnswer:
      return 1;
  }
  return 1;
}

// The socket name is copied into the lambdas, so the steps do not depend on the caller's string.
// The create callback may refer to the caller's locals, as the one in host_claim_and_start does,
// so the steps must not outlive that caller.
ClaimSteps ownership_real_steps(const std::string& pipe_name,
                                std::function<CreateOutcome(std::string&)> create) {
  ClaimSteps steps;
  steps.now = [] { return ClaimSteps::Clock::now(); };
  steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  steps.create = std::move(create);
  steps.probe = [pipe_name] { return ownership_probe_owner(pipe_name); };
  // The pid is not used: the request goes to whichever process serves the socket at that moment.
  // The error is reduced to text because the claim loop does nothing with it but log it.
  steps.ask_to_leave = [pipe_name](std::uint32_t) -> Expected<std::uint32_t> {
    auto owner = ownership_ask_owner_to_leave(pipe_name);
    if (!owner) return unexpected(control::control_client_error_text(owner.error()));
    return owner->pid;
  };
  // Waits on the pin that the probe took in the same pass, not on the process named in the
  // takeover reply.
  steps.wait_exit = [](const Owner& owner, std::chrono::milliseconds timeout) {
    return wait_pinned(owner.process, timeout);
  };
  steps.terminate = [](const Owner& owner) { end_pinned(owner.process); };
  steps.log = ownership_log;
  return steps;
}

void replace_running_host() {
  auto owner = ownership_takeover_owner(platform::control_pipe_name());
  if (owner) {
    replace_log(fmt::format("owner pid {} stepped aside through the control pipe", owner->pid));
    return;
  }
  // The keeper is asked only when nobody serves the socket, since a host may still be attached to
  // it. Any other error means the socket may be held, so it is logged and left to
  // ownership_claim_loop.
  if (owner.error().kind == ControlClientError::Kind::NotRunning) {
    replace_through_keeper();
    return;
  }
  replace_log(fmt::format(
      "the control pipe is held but the takeover failed ({}); the startup's claim settles it",
      control::control_client_error_text(owner.error())));
}

}  // namespace pellora::state
