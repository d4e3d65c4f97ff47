#pragma once
// Which background host serves this user. The lock is the first instance of the control socket
// "pellora-ctl-<uid>": the host that claimed it owns the host role. A starting host that finds it
// held decides, from what the holder says about itself and from the kind of start, whether to wait,
// ask the holder to leave, end it, run without the socket or give up. All lines go under the tag
// "ownership" through debug_log_echo.
//
// The decision machine takes its clock, its sleeps and every conversation with the holder from a
// ClaimSteps record, so it can be run on a fake clock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/control/control_client.h"
#include "platform/expected.h"
#include "platform/process.h"

namespace pellora::state {

// ---- the kind of a start ----

enum class StartKind {
  Interactive = 0,
  SessionZero = 1,   // never on Linux: there is no service session
  ComEmbedding = 2,  // some argument is "-Embedding" in any ASCII case
};

std::string_view start_kind_name(StartKind kind);

// The kind of a start with these arguments (program path excluded or not: it never matches).
StartKind start_kind_from_args(const std::vector<std::string>& args);

// ---- what the holder says about itself ----

struct Owner {
  std::uint32_t pid = 0;
  bool same_session = false;  // the holder runs in this process's login session
  bool legacy_ui = false;     // the holder reported the mode "ui"
  // Pinned to the holder when its pid was learned; empty when it could not be opened (pid 0, or a
  // refused pidfd_open). Serves the wait and the end.
  std::shared_ptr<const platform::PidFd> process;
};

// "Owner { pid: 12, same_session: true, legacy_ui: false }".
std::string owner_text(const Owner& owner);

// The claim state of a pass: Claimed, or Held with an owner that answered (or none).
struct ClaimState {
  bool claimed = false;
  std::optional<Owner> owner;  // for Held
};

// "Claimed", "Held(None)" or "Held(Some(Owner { ... }))".
std::string claim_state_text(const ClaimState& state);

// ---- one pass's decision ----

struct OwnershipDecision {
  enum class Kind { Own, Retry, AskToLeave, Terminate, GiveUp, RunUnowned };
  Kind kind = Kind::Retry;
  std::uint32_t pid = 0;  // for AskToLeave and Terminate
  bool operator==(const OwnershipDecision&) const = default;
};

// "Own", "Retry", "AskToLeave { pid: 12 }", "Terminate { pid: 12 }", "GiveUp", "RunUnowned".
std::string decision_text(const OwnershipDecision& decision);

// What the loop remembers between passes.
struct ClaimMemory {
  std::optional<std::uint32_t> asked_pid;
  std::optional<std::uint32_t> terminated_pid;
};

// The decision rules, in order, for a pass that found the socket `state`, `elapsed_secs` whole
// seconds after the first attempt.
OwnershipDecision ownership_decide(StartKind kind, const ClaimState& state,
                                   std::uint64_t elapsed_secs, const ClaimMemory& memory);

// ---- the loop ----

// What one attempt to create the first instance gave.
enum class CreateOutcome { Claimed, Held, Failed };

struct ClaimSteps {
  using Clock = std::chrono::steady_clock;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Tries to create the first instance; on Failed, `error` holds the reason. A Claimed attempt keeps
  // the instance on the caller's side.
  std::function<CreateOutcome(std::string& error)> create;
  // Asks the holder who it is (hello); none when it does not answer.
  std::function<std::optional<Owner>()> probe;
  // Asks the holder of `pid` to leave (takeover); the leaving pid, or the client's error text.
  std::function<Expected<std::uint32_t>(std::uint32_t pid)> ask_to_leave;
  // Waits for the holder to exit; true when it did (or cannot be watched).
  std::function<bool(const Owner& owner, std::chrono::milliseconds timeout)> wait_exit;
  // Ends the holder (SIGKILL, then up to 5 s).
  std::function<void(const Owner& owner)> terminate;
  // Logs a line under "ownership".
  std::function<void(std::string_view message)> log;
};

struct ClaimResult {
  enum class Kind { Own, RunUnowned, GiveUp };
  Kind kind = Kind::GiveUp;
  // Milliseconds from the first attempt to the claim (Own).
  std::uint64_t elapsed_ms = 0;
};

inline constexpr auto kClaimRetryPause = std::chrono::milliseconds(250);
inline constexpr auto kOwnerExitWait = std::chrono::milliseconds(20'000);
inline constexpr std::uint64_t kSessionZeroGiveUpSecs = 30;
inline constexpr std::uint64_t kInteractiveRunUnownedSecs = 44;

// Runs passes until the decision is Own, GiveUp or RunUnowned, logging as it goes. `pipe_name`
// appears in the lines.
ClaimResult ownership_claim_loop(StartKind kind, std::string_view pipe_name, const ClaimSteps& steps);

// ---- conversations with the holder over the control socket ----

// hello with a 5 s connect and a 5 s call: the holder's pid (the reply's "pid", else the server's),
// whether it runs in this login session (the reply's "sessionId", else read from /proc), and
// whether it reported the mode "ui". None when it does not answer.
std::optional<Owner> ownership_probe_owner(const std::string& pipe_name);

// ownership_probe_owner on this user's control socket.
std::optional<Owner> probe_host_owner();

// takeover with {"sessionId": this login session or null}, 5 s each for connect and call. Logs
// "owner pid {} is leaving: {}" and gives the leaving pid (pinned), or the client's error as it
// came.
Expected<Owner, control::ControlClientError> ownership_ask_owner_to_leave(const std::string& pipe_name);

// ownership_ask_owner_to_leave, then up to 20 s for that process to exit; one that has not is
// ended ("owner pid {} did not exit; ending it").
Expected<Owner, control::ControlClientError> ownership_takeover_owner(const std::string& pipe_name);

// The exit code the command line gives for a control-client error: 3 when the host is not
// running; 4 when it did not answer in time or answered "expired"; 2 for "invalid_args"; 1 for
// anything else.
int control_error_exit_code(const control::ControlClientError& error);

// The real steps of this process on the socket `pipe_name`: the create attempt is `create`, the
// conversations are the ones above.
ClaimSteps ownership_real_steps(const std::string& pipe_name,
                                std::function<CreateOutcome(std::string&)> create);

// ---- arguments of a restart ----

// "--replace" followed by headless_args(): how an update starts the new build.
std::vector<std::string> host_restart_args();

// ---- the --replace takeover ----

// Run by the process entry before the mode: asks the running host to step aside, or, when no host
// serves the control socket, asks the terminal keeper to have its attached host hand over. Never
// fails: every failure is a line under "replace".
void replace_running_host();

}  // namespace pellora::state
