/*
 * Answers control requests by op name. The handler made at the end binds one shared ControlOps
 * record to the dispatcher, which runs hello and takeover and turns every other name into an
 * error. Hello only gathers facts about this process, while takeover checks the caller, then
 * claims the leave, then decides between handing over and ending. The leaving itself is returned
 * as a follow-up to run after the answer, and the atomic flag in the record lets only one claim
 * succeed.
 */
#include "host/control/control_ops.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/debug_log.h"
#include "common/folders.h"
#include "common/process_flags.h"
#include "common/utf8_lossy.h"
#include "pellora/version.h"
#include "platform/peer_identity.h"

namespace pellora::control {

namespace {

std::string known_or_none(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// An empty slot falls back to the platform lookup. Either way the session may come back as none,
// and callers have to allow for that.
std::optional<std::uint32_t> own_session(const ControlOps& ops) {
  const pid_t pid = ::getpid();
  return ops.session_of ? ops.session_of(pid) : platform::process_session_id(pid);
}

bool is_headless(const ControlOps& ops) { return ops.headless ? ops.headless() : state::headless_flag(); }

bool known_op(std::string_view op) {
  return std::find(kControlOpNames.begin(), kControlOpNames.end(), op) != kControlOpNames.end();
}

}  // namespace

nlohmann::json hello_record_json(const HelloRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["version"] = record.version;
  out["build"] = record.build;
  out["protocol"] = record.protocol;
  out["pid"] = record.pid;
  // A default-built json value is null, so a missing session, executable or sid still gets its
  // key, with null as the value.
  out["sessionId"] = record.session_id ? nlohmann::json(*record.session_id) : nlohmann::json();
  out["mode"] = record.mode;
  out["exe"] = record.exe ? nlohmann::json(*record.exe) : nlohmann::json();
  out["sid"] = record.sid ? nlohmann::json(*record.sid) : nlohmann::json();
  return out;
}

HelloRecord control_op_hello(const ControlOps& ops) {
  HelloRecord record;
  record.version = kVersion;
  record.build = state::build_number().value_or(0);
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.session_id = own_session(ops);
  record.mode = is_headless(ops) ? "headless" : "ui";
  // A path may hold bytes that are not UTF-8, which a JSON string cannot carry, so they are
  // decoded with loss.
  if (auto exe = state::current_exe_path()) record.exe = stream::utf8_decode_lossy(exe->string());
  record.sid = std::to_string(::geteuid());
  return record;
}

// The exchange sets the flag and returns its old value in one atomic step. When two callers race,
// one reads the old false and gets true; the other gets false.
bool control_op_claim_leave(ControlOps& ops) { return !ops.leave_claimed.exchange(true); }

std::optional<std::uint32_t> takeover_caller_session(const nlohmann::json& args,
                                                     std::optional<std::uint32_t> peer_session) {
  if (args.is_object()) {
    auto it = args.find("sessionId");
    // Integers only: 1.0 and 1e0 read as floats and do not count.
    if (it != args.end() && it->is_number_integer()) {
      // The JSON library stores parsed non-negative integers as unsigned and negative ones as
      // signed, while a value built in code from an int is signed too, so each kind has its own
      // range check. 5 is taken as it is; 4294967296 and -1 fall through to the peer's session.
      if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value <= std::numeric_limits<std::uint32_t>::max()) {
          return static_cast<std::uint32_t>(value);
        }
      } else {
        const auto value = it->get<std::int64_t>();
        if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) {
          return static_cast<std::uint32_t>(value);
        }
      }
    }
  }
  return peer_session;
}

OpOutcome control_op_takeover(const std::shared_ptr<ControlOps>& ops, const nlohmann::json& args,
                              const ControlCaller& peer) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::optional<std::uint32_t> own = own_session(*ops);
  std::optional<std::uint64_t> caller_pid_value;
  if (peer && peer->pid > 0) caller_pid_value = static_cast<std::uint64_t>(peer->pid);

  // Handing the sessions over, or even ending them, is for a process of this user's login session
  // only; the session it names in its arguments cannot make it one. Refused before the leave is
  // claimed, so a refused caller holds up no later takeover.
  if (!peer || !platform::peer_is_pinned_same_user_and_session(*peer, ::geteuid(), own)) {
    const std::optional<std::uint32_t> peer_session = peer ? peer->session : std::nullopt;
    state::debug_log_echo(
        "takeover", fmt::format("pid {} in login session {} may not take over (this is session {}); "
                                "refused",
                                known_or_none(caller_pid_value), known_or_none(peer_session),
                                known_or_none(own)));
    return OpOutcome{
        unexpected(OpError{kErrUnavailable,
                           fmt::format("Process {} does not run as this user in this host's login "
                                       "session, so it cannot take over.",
                                       caller_pid_value ? std::to_string(*caller_pid_value)
                                                        : std::string("?"))}),
        {}};
  }
  // A leave has already been claimed, so this caller gets an answer without a follow-up; a second
  // one would run the leaving twice.
  if (!control_op_claim_leave(*ops)) {
    return OpOutcome{nlohmann::json{{"pid", pid}, {"action", "leaving"}}, {}};
  }
  const std::optional<std::uint32_t> caller = takeover_caller_session(args, peer->session);
  // Both sessions must be known and equal. With own 3 and caller 3 the action is handOff; with
  // caller 4 it is end.
  const bool hand_off = own && caller && *own == *caller;

  state::debug_log_echo(
      "takeover", fmt::format("pid {} in session {} asked to take over (this is session {}): {}",
                              known_or_none(caller_pid_value), known_or_none(caller),
                              known_or_none(own), hand_off ? "HandOff" : "End"));

  nlohmann::json result{{"pid", pid},
                        {"sessionId", own ? nlohmann::json(*own) : nlohmann::json()},
                        {"action", hand_off ? "handOff" : "end"}};
  std::function<void()> follow_up;
  if (hand_off) {
    // The captured shared pointer keeps the record alive until the follow-up has run, even if the
    // connection that asked is gone by then.
    follow_up = [ops] {
      state::debug_log_echo("takeover",
                            "a host in this session is taking over; handing the sessions to it");
      if (ops->hand_over_for_update) ops->hand_over_for_update();
    };
  } else {
    follow_up = [ops] {
      if (ops->end_sessions_for_takeover) ops->end_sessions_for_takeover();
    };
  }
  return OpOutcome{std::move(result), std::move(follow_up)};
}

boost::asio::awaitable<OpOutcome> control_op_dispatch(std::shared_ptr<ControlOps> ops,
                                                      std::string op, nlohmann::json args,
                                                      ControlCaller caller, ControlEventSink events) {
  static_cast<void>(events);  // no op of this build reports progress
  if (op == "hello") co_return OpOutcome{hello_record_json(control_op_hello(*ops)), {}};
  if (op == "takeover") co_return control_op_takeover(ops, args, caller);
  // Names from the table that have no branch above get another error code than unknown names, so a
  // client can tell the two apart.
  if (known_op(op)) {
    co_return OpOutcome{
        unexpected(OpError{kErrUnavailable, fmt::format("{} is not available in this build yet", op)}),
        {}};
  }
  co_return OpOutcome{
      unexpected(OpError{kErrUnknownOp, fmt::format("{} is not an op this host knows", op)}), {}};
}

ControlHandler control_ops_handler(std::shared_ptr<ControlOps> ops) {
  return [ops = std::move(ops)](Request request, ControlCaller caller, ControlEventSink events) {
    // Each call copies the shared pointer into the coroutine, so a running op does not depend on
    // the handler object staying alive.
    return control_op_dispatch(ops, std::move(request.op), std::move(request.args),
                               std::move(caller), std::move(events));
  };
}

}  // namespace pellora::control
