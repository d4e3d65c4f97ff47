// The operations: the takeover decision and its follow-ups, hello, the names this build knows, and
// takeover's exact answer through the real server.

#include "host/control/control_ops.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "control_support.h"
#include "host/state/debug_log.h"

namespace pellora::control::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr pid_t kSameSessionCaller = 4242;    // in session 42, like this process
constexpr pid_t kOtherSessionCaller = 777;    // in session 5
constexpr pid_t kUnreadableCaller = 999;      // its session cannot be read

// Sessions by pid; this process is in `own` (none: unreadable).
std::shared_ptr<ControlOps> ops_with_sessions(std::optional<std::uint32_t> own = 42) {
  auto ops = std::make_shared<ControlOps>();
  ops->session_of = [own](pid_t pid) -> std::optional<std::uint32_t> {
    // Tested before the made-up pids, so the result for this process holds even if it happens to
    // have one of those numbers.
    if (pid == ::getpid()) return own;
    if (pid == kSameSessionCaller) return 42;
    if (pid == kOtherSessionCaller) return 5;
    // Covers kUnreadableCaller and every other pid.
    return std::nullopt;
  };
  ops->headless = [] { return true; };
  return ops;
}

// Runs one operation to its end on an io_context of its own and returns the outcome. The follow-up
// is handed back without being run, so a test can look at the state before it.
OpOutcome dispatch(const std::shared_ptr<ControlOps>& ops, const std::string& op, json args,
                   std::optional<pid_t> caller_pid = std::nullopt) {
  asio::io_context io;
  std::optional<OpOutcome> outcome;
  asio::co_spawn(io, control_op_dispatch(ops, op, std::move(args), caller_pid, ControlEventSink{}),
                 [&](std::exception_ptr e, OpOutcome o) {
                   // An exception from the operation is not passed on; it leaves `outcome` empty
                   // and is reported below as an op that did not complete.
                   if (!e) outcome = std::move(o);
                 });
  // Returns once the coroutine has finished. The handler runs inside this call, so its reference
  // to `outcome` stays valid.
  io.run();
  if (!outcome) throw std::runtime_error("the op did not complete");
  return std::move(*outcome);
}

// The args of a request line as the server reads them, so that numbers keep their JSON form.
json args_of(std::string_view args_json) {
  // The doubled braces are fmt's escape for single ones. The text goes in unchanged, so 42, 42.0
  // and 42e0 remain distinct for the parser.
  auto request = control_request_parse(fmt::format("{{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{}}}", args_json));
  if (!request) throw std::runtime_error(request.error().error.message);
  return request->args;
}

// The caller's session is the given sessionId if that is an unsigned 32-bit integer, and otherwise
// the one looked up by the caller's pid. Equal known sessions give handOff; everything else gives
// end. So `42.0` from pid 777 is not read as 42: the lookup gives 5, which differs from 42, and
// the answer is end.
TEST(ControlOps, TakeoverHandsOffWithinOneSessionAndEndsOtherwise) {
  TempRuntimeDir runtime;  // takes the sync log
  constexpr auto kNone = std::optional<pid_t>();
  struct Case {
    std::string args;
    std::optional<pid_t> caller;
    std::optional<std::uint32_t> own;
    const char* action;
  } cases[] = {
      {R"({"sessionId":42})", kNone, 42, "handOff"},
      {R"({"sessionId":7})", kSameSessionCaller, 42, "end"},  // the given session wins
      {R"({"sessionId":42})", kOtherSessionCaller, 42, "handOff"},
      // Not an unsigned 32-bit integer: the caller's own session decides.
      {R"({"sessionId":4294967296})", kSameSessionCaller, 42, "handOff"},
      {R"({"sessionId":-1})", kSameSessionCaller, 42, "handOff"},
      {R"({"sessionId":"42"})", kOtherSessionCaller, 42, "end"},
      {R"({"sessionId":"1"})", kSameSessionCaller, 42, "handOff"},
      {R"({"sessionId":1.5})", kSameSessionCaller, 42, "handOff"},
      {R"({"sessionId":42.0})", kOtherSessionCaller, 42, "end"},
      {R"({"sessionId":42e0})", kOtherSessionCaller, 42, "end"},
      {R"({"sessionId":null})", kSameSessionCaller, 42, "handOff"},
      {R"({})", kSameSessionCaller, 42, "handOff"},
      {R"(null)", kSameSessionCaller, 42, "handOff"},
      {R"([42])", kOtherSessionCaller, 42, "end"},
      // Nothing known of the caller, or of this process: end.
      {R"({"sessionId":4294967296})", kNone, 42, "end"},
      {R"({})", kUnreadableCaller, 42, "end"},
      {R"({"sessionId":42})", kSameSessionCaller, std::nullopt, "end"},
      // The value of a process outside any login session compares like any other.
      {R"({"sessionId":4294967295})", kNone, 4294967295U, "handOff"},
      {R"({"sessionId":4294967295})", kNone, 42, "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.args, c.caller ? std::to_string(*c.caller) : "?"));
    auto ops = ops_with_sessions(c.own);
    std::atomic<int> ended{0};
    std::atomic<int> handed{0};
    ops->end_sessions_for_takeover = [&] { ++ended; };
    ops->hand_over_for_update = [&] { ++handed; };

    OpOutcome outcome = dispatch(ops, "takeover", args_of(c.args), c.caller);
    ASSERT_TRUE(outcome.result);
    // The sessionId in the answer is that of this process, not the caller's, and is null when it
    // cannot be read.
    const json expected{{"action", c.action},
                        {"pid", ::getpid()},
                        {"sessionId", c.own ? json(*c.own) : json()}};
    EXPECT_EQ(*outcome.result, expected);
    // The leave is claimed while the request is handled, before the follow-up runs, so a second
    // request in between is already refused.
    EXPECT_TRUE(ops->leave_claimed);
    ASSERT_TRUE(outcome.follow_up);
    EXPECT_EQ(ended + handed, 0) << "nothing runs before the follow-up";
    outcome.follow_up();
    // Exactly one of the two hooks runs, and it runs once.
    EXPECT_EQ(ended, std::string_view(c.action) == "end" ? 1 : 0);
    EXPECT_EQ(handed, std::string_view(c.action) == "handOff" ? 1 : 0);
  }
  // Read after the loop, because all rows write to the same log.
  const std::string log = platform::test_support::read_file(state::debug_log_path());
  // The lines name the session that was used for the decision: pid 4242 appears with session 7,
  // which it gave, and not with its own 42.
  for (const char* line :
       {"[takeover] (t=", "pid None in session Some(42) asked to take over (this is session Some(42)): HandOff",
        "pid Some(4242) in session Some(7) asked to take over (this is session Some(42)): End",
        "pid Some(999) in session None asked to take over (this is session Some(42)): End",
        "pid Some(4242) in session Some(42) asked to take over (this is session None): End",
        "a host in this session is taking over; handing the sessions to it"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The first request claims the leave even though its follow-up is never run here. The second one
// names session 42 and would otherwise get handOff, but is told `leaving`.
TEST(ControlOps, OnlyTheFirstLeaveIsAccepted) {
  TempRuntimeDir runtime;
  auto ops = ops_with_sessions();
  OpOutcome first = dispatch(ops, "takeover", args_of(R"({"sessionId":1})"));
  EXPECT_TRUE(first.follow_up);
  OpOutcome second = dispatch(ops, "takeover", args_of(R"({"sessionId":42})"));
  ASSERT_TRUE(second.result);
  EXPECT_EQ(*second.result, (json{{"action", "leaving"}, {"pid", ::getpid()}}));
  // Without a follow-up, the second request cannot start another leave.
  EXPECT_FALSE(second.follow_up);

  // A leave claimed elsewhere (a stop) counts the same.
  auto stopped = ops_with_sessions();
  // The claim succeeds for the first caller only, and a takeover that comes later sees it as
  // taken.
  EXPECT_TRUE(control_op_claim_leave(*stopped));
  EXPECT_FALSE(control_op_claim_leave(*stopped));
  EXPECT_EQ(*dispatch(stopped, "takeover", nullptr).result,
            (json{{"action", "leaving"}, {"pid", ::getpid()}}));
}

TEST(ControlOps, HelloTellsAboutThisProcess) {
  // The largest 32-bit value has to come back as an unsigned number, neither negative nor null.
  auto ops = ops_with_sessions(4294967295U);
  OpOutcome outcome = dispatch(ops, "hello", json::object());
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.follow_up);
  const json& hello = *outcome.result;
  EXPECT_EQ(hello["pid"], ::getpid());
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["sessionId"], 4294967295U);
  EXPECT_EQ(hello["mode"], "headless");
  // The sid is the effective user id written as text, not as a number.
  EXPECT_EQ(hello["sid"], std::to_string(::geteuid()));
  EXPECT_EQ(hello["version"], PELLORA_TEST_VERSION);
  EXPECT_TRUE(hello["exe"].is_string());
  EXPECT_GE(hello["build"].get<std::uint64_t>(), 20000101000000U);
  // Asking for hello does not claim the leave, so a takeover is still possible afterwards.
  EXPECT_FALSE(ops->leave_claimed);

  // The hooks are replaced on the same object, which shows that hello asks them again for each
  // request. A session that cannot be read becomes null.
  ops->headless = [] { return false; };
  ops->session_of = [](pid_t) { return std::optional<std::uint32_t>(); };
  const json ui = *dispatch(ops, "hello", nullptr).result;
  EXPECT_EQ(ui["mode"], "ui");
  EXPECT_TRUE(ui["sessionId"].is_null());
}

// A name from kControlOpNames without an implementation answers `unavailable`, while any other
// name answers `unknown_op`, so a client can tell the two apart.
TEST(ControlOps, NamesOutsideThisBuildAreUnavailableAndOthersUnknown) {
  auto ops = ops_with_sessions();
  for (std::string_view op : kControlOpNames) {
    // These two are implemented and have tests of their own.
    if (op == "hello" || op == "takeover") continue;
    OpOutcome outcome = dispatch(ops, std::string(op), nullptr);
    ASSERT_FALSE(outcome.result) << op;
    EXPECT_EQ(outcome.result.error(),
              (OpError{"unavailable", fmt::format("{} is not available in this build yet", op)}));
  }
  // Names are compared exactly: a capital letter, a trailing space or an empty name makes them
  // unknown, and the message repeats the name as it was sent.
  struct Case {
    std::string op;
    std::string message;
  } unknown[] = {
      {"Hello", "Hello is not an op this host knows"},
      {"", " is not an op this host knows"},
      {"status ", "status  is not an op this host knows"},
      {"devices", "devices is not an op this host knows"},
  };
  for (const auto& c : unknown) {
    OpOutcome outcome = dispatch(ops, c.op, nullptr);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), (OpError{"unknown_op", c.message}));
  }
  // Refused operations leave the claim free.
  EXPECT_FALSE(ops->leave_claimed);
}

TEST(ControlOps, ThroughTheServerHelloKeysAreSortedAndTakeoverAnswersThenLeaves) {
  auto ops = ops_with_sessions(3);
  std::atomic<int> ended{0};
  ops->end_sessions_for_takeover = [&] { ++ended; };
  // Declared after the counter, so the server is destroyed before the counter that its follow-up
  // writes to.
  Served served(control_ops_handler(ops));

  {
    RawClient client(served.path());
    // The short request form is an array of version, id and op; the answer carries the id 4 back.
    ASSERT_TRUE(client.send("[1,4,\"hello\"]\n"));
    const std::string line = client.line();
    ASSERT_TRUE(line.starts_with("{\"id\":4,\"ok\":true,\"result\":{\"build\":")) << line;
    std::size_t at = 0;
    for (const char* key : {"\"build\":", "\"exe\":", "\"mode\":\"headless\"", "\"pid\":",
                            "\"protocol\":1", "\"sessionId\":3", "\"sid\":", "\"version\":"}) {
      // Each search starts where the last key was found, so a key that comes too early in the line
      // is not found and the test fails.
      const std::size_t found = line.find(key, at);
      ASSERT_NE(found, std::string::npos) << key << " in order in " << line;
      at = found;
    }
  }
  {
    RawClient client(served.path());
    // Session 7 differs from this process's session 3, so the answer is end.
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{\"sessionId\":7}}\n"));
    EXPECT_EQ(client.line(),
              fmt::format("{{\"id\":1,\"ok\":true,\"result\":{{\"action\":\"end\",\"pid\":{},\"sessionId\":3}}}}",
                          ::getpid()));
    client.close();  // as a one-shot client does; the follow-up need not wait out its grace
  }
  // The follow-up runs after the answer has been sent, so the test has to wait for it.
  EXPECT_TRUE(wait_until([&] { return ended == 1; }));
  {
    // The claim belongs to the shared ops object and not to a connection, so a new client is told
    // `leaving` as well.
    RawClient client(served.path());
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{\"sessionId\":7}}\n"));
    EXPECT_EQ(client.line(),
              fmt::format("{{\"id\":1,\"ok\":true,\"result\":{{\"action\":\"leaving\",\"pid\":{}}}}}",
                          ::getpid()));
    // No follow-up: the connection stays for more requests.
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":2,\"op\":\"stop\"}\n"));
    EXPECT_EQ(client.line(),
              "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"unavailable\",\"message\":\"stop is not "
              "available in this build yet\"}}");
  }
  // The second takeover did not end the sessions again.
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace pellora::control::test
