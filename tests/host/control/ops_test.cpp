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
#include "common/debug_log.h"
#include "platform/peer_identity.h"

namespace pellora::control::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

// This process is in `own` (none: unreadable).
std::shared_ptr<ControlOps> ops_with_sessions(std::optional<std::uint32_t> own = 42) {
  // The two takeover hooks stay unset here; a test that lets a follow-up run sets the hook it
  // expects to be called.
  auto ops = std::make_shared<ControlOps>();
  ops->session_of = [own](pid_t pid) -> std::optional<std::uint32_t> {
    // The callers in these tests are this same process, so looking up their pid would not trip the
    // failure below. The rows where the socket's session differs from `own` cover that: such a
    // lookup would return `own` and the caller would be accepted.
    if (pid == ::getpid()) return own;
    ADD_FAILURE() << "the session of pid " << pid << " was read; only the caller's socket tells it";
    return std::nullopt;
  };
  ops->headless = [] { return true; };
  return ops;
}

// A caller as the server hands it over: this process's pid, pinned, of `uid`, its login session as
// its socket showed it (`session`, none: unreadable).
ControlCaller caller_in(std::optional<std::uint32_t> session, bool pinned = true,
                        std::optional<uid_t> uid = ::geteuid()) {
  auto peer = std::make_shared<platform::PeerIdentity>();
  peer->pid = ::getpid();
  peer->uid = uid;
  peer->session = session;
  // The peer takes over the descriptor. A failure to open it throws, because a peer left unpinned
  // by accident would be refused and look like a wrong takeover decision.
  if (pinned) {
    auto fd = platform::PidFd::open(::getpid());
    if (!fd) throw std::runtime_error("could not pin this process");
    peer->pidfd = std::move(*fd);
  }
  return peer;
}

// Runs one op to its end without a server or connection. The follow-up is returned and not run, so
// that a test can look at the state between the answer and the action.
OpOutcome dispatch(const std::shared_ptr<ControlOps>& ops, const std::string& op, json args,
                   ControlCaller caller = nullptr) {
  asio::io_context io;
  std::optional<OpOutcome> outcome;
  asio::co_spawn(io, control_op_dispatch(ops, op, std::move(args), std::move(caller), ControlEventSink{}),
                 [&](std::exception_ptr e, OpOutcome o) {
                   if (!e) outcome = std::move(o);
                 });
  // Returns once no work is left, so the handler above has stored its result by then and its
  // references to locals are still valid.
  io.run();
  if (!outcome) throw std::runtime_error("the op did not complete");
  return std::move(*outcome);
}

// The args of a request line as the server reads them, so that numbers keep their JSON form.
json args_of(std::string_view args_json) {
  // Doubled braces are fmt's escape for single ones. The args are pasted in as they are, so they
  // must be JSON text themselves, such as null or [7].
  auto request = control_request_parse(fmt::format("{{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{}}}", args_json));
  if (!request) throw std::runtime_error(request.error().error.message);
  return request->args;
}

// The caller's login session is the one its socket showed; the session its arguments name can only
// make it count as another one. A caller that is not of this user and login session (or not pinned)
// is refused whatever it names, this host's own session included, and claims nothing.
TEST(ControlOps, TakeoverByTheCallersRealSessionAndWhatItNames) {
  // Stays alive until the end of the test, because the log of all rows is read back together after
  // the loop.
  TempRuntimeDir runtime;  // takes the sync log
  // The largest unsigned 32-bit value; 4294967296 in the "too large" row is one more and no longer
  // fits.
  constexpr std::uint32_t kUnset = 4294967295U;
  constexpr auto kRefused = "refused";
  const auto none = std::optional<std::uint32_t>();
  // `caller` carries the session the socket showed, `args` the one it names, and `own` the host's.
  // With 42, 7 and 42 the caller is let in because 42 equals 42, and then the named 7 turns the
  // action into "end". With 5, 42 and 42 it is refused at the first comparison, and the named 42
  // does not help.
  struct Case {
    const char* what;
    ControlCaller caller;
    std::string args;
    std::optional<std::uint32_t> own;
    const char* action;
  } cases[] = {
      {"same session, names it", caller_in(42), R"({"sessionId":42})", 42, "handOff"},
      {"same session, names none", caller_in(42), R"({})", 42, "handOff"},
      {"same session, null args", caller_in(42), R"(null)", 42, "handOff"},
      {"same session, null id", caller_in(42), R"({"sessionId":null})", 42, "handOff"},
      {"same session, names another", caller_in(42), R"({"sessionId":7})", 42, "end"},
      // Not an unsigned 32-bit integer: the socket's session decides.
      {"same session, too large", caller_in(42), R"({"sessionId":4294967296})", 42, "handOff"},
      {"same session, negative", caller_in(42), R"({"sessionId":-1})", 42, "handOff"},
      {"same session, text", caller_in(42), R"({"sessionId":"7"})", 42, "handOff"},
      {"same session, fraction", caller_in(42), R"({"sessionId":1.5})", 42, "handOff"},
      {"same session, 7.0", caller_in(42), R"({"sessionId":7.0})", 42, "handOff"},
      {"same session, 7e0", caller_in(42), R"({"sessionId":7e0})", 42, "handOff"},
      {"same session, array", caller_in(42), R"([7])", 42, "handOff"},
      // Outside any login session on both sides: equal.
      {"both unset", caller_in(kUnset), R"({})", kUnset, "handOff"},
      {"both unset, names it", caller_in(kUnset), R"({"sessionId":4294967295})", kUnset, "handOff"},
      // Another login session: refused, also when it names this host's own session.
      {"other session, spoofs ours", caller_in(5), R"({"sessionId":42})", 42, kRefused},
      {"other session, names its own", caller_in(5), R"({"sessionId":5})", 42, kRefused},
      {"other session, names none", caller_in(5), R"({})", 42, kRefused},
      {"unset caller, spoofs ours", caller_in(kUnset), R"({"sessionId":42})", 42, kRefused},
      {"caller in a session, host unset", caller_in(42), R"({"sessionId":4294967295})", kUnset, kRefused},
      // Nothing certain about either side: refused.
      {"caller's session unreadable", caller_in(none), R"({"sessionId":42})", 42, kRefused},
      {"own session unreadable", caller_in(42), R"({"sessionId":42})", none, kRefused},
      {"caller not pinned", caller_in(42, false), R"({"sessionId":42})", 42, kRefused},
      {"another user", caller_in(42, true, ::geteuid() + 1), R"({"sessionId":42})", 42, kRefused},
      {"uid unknown", caller_in(42, true, std::nullopt), R"({"sessionId":42})", 42, kRefused},
      {"no caller", nullptr, R"({"sessionId":42})", 42, kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.what, c.args));
    // Fresh for each row: an accepted takeover leaves the claim set, and the next row would then
    // be answered with "leaving".
    auto ops = ops_with_sessions(c.own);
    std::atomic<int> ended{0};
    std::atomic<int> handed{0};
    ops->end_sessions_for_takeover = [&] { ++ended; };
    ops->hand_over_for_update = [&] { ++handed; };

    OpOutcome outcome = dispatch(ops, "takeover", args_of(c.args), c.caller);
    // `action` is a plain char pointer, so the view is needed to compare the text and not the
    // addresses.
    if (std::string_view(c.action) == kRefused) {
      ASSERT_FALSE(outcome.result);
      EXPECT_EQ(outcome.result.error().code, "unavailable");
      // The wording is the same whichever check failed, so an unpinned caller or another user also
      // reads about the login session. Only the pid varies, and it is "?" when there is no caller.
      EXPECT_EQ(outcome.result.error().message,
                c.caller ? fmt::format("Process {} does not run as this user in this host's login "
                                       "session, so it cannot take over.",
                                       ::getpid())
                         : std::string("Process ? does not run as this user in this host's login "
                                       "session, so it cannot take over."));
      EXPECT_FALSE(outcome.follow_up);
      EXPECT_FALSE(ops->leave_claimed) << "a refused caller claims nothing";
      continue;
    }
    ASSERT_TRUE(outcome.result) << outcome.result.error().message;
    // The answer's sessionId is the host's own, not the one named: naming 7 to a host in 42 still
    // answers 42.
    const json expected{{"action", c.action},
                        {"pid", ::getpid()},
                        {"sessionId", c.own ? json(*c.own) : json()}};
    EXPECT_EQ(*outcome.result, expected);
    // The claim is made with the answer, not by the follow-up, so a second takeover arriving in
    // between finds it taken.
    EXPECT_TRUE(ops->leave_claimed);
    ASSERT_TRUE(outcome.follow_up);
    EXPECT_EQ(ended + handed, 0) << "nothing runs before the follow-up";
    // Stands in for the server, which runs the follow-up after the response. Just one of the two
    // hooks may fire, depending on the action.
    outcome.follow_up();
    EXPECT_EQ(ended, std::string_view(c.action) == "end" ? 1 : 0);
    EXPECT_EQ(handed, std::string_view(c.action) == "handOff" ? 1 : 0);
  }
  const std::string log = platform::test_support::read_file(state::debug_log_path());
  const std::string me = fmt::format("pid Some({})", ::getpid());
  // An accepted caller is logged with the session it counts as, so naming 7 shows Some(7) although
  // the socket showed 42. A refused one is logged with the socket's session: the caller in 5 that
  // names 42 shows Some(5). The search checks that each text is present, not its order or how
  // often it occurs.
  for (const std::string& line :
       {std::string("[takeover] (t="),
        me + " in session Some(42) asked to take over (this is session Some(42)): HandOff",
        me + " in session Some(7) asked to take over (this is session Some(42)): End",
        me + " in login session Some(5) may not take over (this is session Some(42)); refused",
        me + " in login session None may not take over (this is session Some(42)); refused",
        std::string("pid None in login session None may not take over (this is session Some(42)); refused"),
        std::string("a host in this session is taking over; handing the sessions to it")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST(ControlOps, OnlyTheFirstLeaveIsAccepted) {
  TempRuntimeDir runtime;
  auto ops = ops_with_sessions();
  // The follow-up of this first takeover is never run; its claim alone decides the second answer.
  OpOutcome first = dispatch(ops, "takeover", args_of(R"({"sessionId":1})"), caller_in(42));
  EXPECT_TRUE(first.follow_up);
  OpOutcome second = dispatch(ops, "takeover", args_of(R"({"sessionId":42})"), caller_in(42));
  ASSERT_TRUE(second.result);
  // A late takeover gets a successful result and not an error, but without a sessionId and without
  // a follow-up, so the sessions are not ended or handed over twice.
  EXPECT_EQ(*second.result, (json{{"action", "leaving"}, {"pid", ::getpid()}}));
  EXPECT_FALSE(second.follow_up);

  // A leave claimed elsewhere (a stop) counts the same.
  auto stopped = ops_with_sessions();
  // True goes to the call that takes the claim and false to a later one. Without the claim, the
  // takeover below would be a "handOff", as both sessions are 42.
  EXPECT_TRUE(control_op_claim_leave(*stopped));
  EXPECT_FALSE(control_op_claim_leave(*stopped));
  EXPECT_EQ(*dispatch(stopped, "takeover", nullptr, caller_in(42)).result,
            (json{{"action", "leaving"}, {"pid", ::getpid()}}));
}

TEST(ControlOps, HelloTellsAboutThisProcess) {
  // The value for no login session is reported as the number it is; only a session that cannot be
  // read becomes null, as the second hello shows.
  auto ops = ops_with_sessions(4294967295U);
  OpOutcome outcome = dispatch(ops, "hello", json::object());
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.follow_up);
  const json& hello = *outcome.result;
  EXPECT_EQ(hello["pid"], ::getpid());
  EXPECT_EQ(hello["protocol"], 1);
  EXPECT_EQ(hello["sessionId"], 4294967295U);
  EXPECT_EQ(hello["mode"], "headless");
  // The effective user id as decimal text, not as a JSON number.
  EXPECT_EQ(hello["sid"], std::to_string(::geteuid()));
  EXPECT_EQ(hello["version"], PELLORA_TEST_VERSION);
  EXPECT_TRUE(hello["exe"].is_string());
  EXPECT_GE(hello["build"].get<std::uint64_t>(), 20000101000000U);
  // Asking hello must leave the claim free, or a client that only looks would block a later
  // takeover.
  EXPECT_FALSE(ops->leave_claimed);

  // The hooks are swapped on the same object, so this also shows that hello calls them anew for
  // each request and keeps no earlier answer.
  ops->headless = [] { return false; };
  ops->session_of = [](pid_t) { return std::optional<std::uint32_t>(); };
  // Copied, because the outcome is a temporary that ends with this statement and a reference into
  // it would dangle.
  const json ui = *dispatch(ops, "hello", nullptr).result;
  EXPECT_EQ(ui["mode"], "ui");
  EXPECT_TRUE(ui["sessionId"].is_null());
}

TEST(ControlOps, NamesOutsideThisBuildAreUnavailableAndOthersUnknown) {
  auto ops = ops_with_sessions();
  for (std::string_view op : kControlOpNames) {
    // A name added to kControlOpNames is tested here without further work, but one that gains an
    // implementation has to join this exception or the loop fails.
    if (op == "hello" || op == "takeover") continue;
    OpOutcome outcome = dispatch(ops, std::string(op), nullptr);
    ASSERT_FALSE(outcome.result) << op;
    EXPECT_EQ(outcome.result.error(),
              (OpError{"unavailable", fmt::format("{} is not available in this build yet", op)}));
  }
  // Names match exactly: a capital letter or a trailing space makes one unknown. The message
  // repeats the name unchanged, which is why "status " leaves two spaces before "is".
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
  EXPECT_FALSE(ops->leave_claimed);
}

// Through the real server the caller's session is the one its socket shows: a host that sees itself
// in another session refuses this very process, even when it names the host's session; one in this
// process's session takes the takeover.
TEST(ControlOps, ThroughTheServerHelloKeysAreSortedAndTakeoverAnswersThenLeaves) {
  // Client and server share this process, so this is also the session the server reads from the
  // client's socket.
  const auto real = platform::process_session_id(::getpid());
  if (!real) GTEST_SKIP() << "this system shows no login session (/proc/self/sessionid)";
  // Some session other than the real one: a real 3 gives 4, and any other value gives 3.
  const std::uint32_t elsewhere = *real == 3 ? 4 : 3;
  {
    auto ops = ops_with_sessions(elsewhere);
    // The hook refers to this counter, so it is declared before the server and destroyed after it.
    std::atomic<int> ended{0};
    ops->end_sessions_for_takeover = [&] { ++ended; };
    Served served(control_ops_handler(ops));
    RawClient client(served.path());
    ASSERT_TRUE(client.send("[1,4,\"hello\"]\n"));
    const std::string line = client.line();
    ASSERT_TRUE(line.starts_with("{\"id\":4,\"ok\":true,\"result\":{\"build\":")) << line;
    // Each search starts where the previous key was found, so a key that is present but out of
    // order fails as well.
    std::size_t at = 0;
    for (const std::string& key : {std::string("\"build\":"), std::string("\"exe\":"),
                                  std::string("\"mode\":\"headless\""), std::string("\"pid\":"),
                                  std::string("\"protocol\":1"),
                                  fmt::format("\"sessionId\":{}", elsewhere), std::string("\"sid\":"),
                                  std::string("\"version\":")}) {
      const std::size_t found = line.find(key, at);
      ASSERT_NE(found, std::string::npos) << key << " in order in " << line;
      at = found;
    }
    // Goes over the connection that carried hello: an answer without a follow-up leaves it open.
    ASSERT_TRUE(client.send(fmt::format(
        "{{\"v\":1,\"id\":5,\"op\":\"takeover\",\"args\":{{\"sessionId\":{}}}}}\n", elsewhere)));
    EXPECT_EQ(client.line(),
              fmt::format("{{\"id\":5,\"ok\":false,\"error\":{{\"code\":\"unavailable\",\"message\":"
                          "\"Process {} does not run as this user in this host's login session, so it "
                          "cannot take over.\"}}}}",
                          ::getpid()));
    EXPECT_FALSE(ops->leave_claimed);
    EXPECT_EQ(ended, 0);
  }

  auto ops = ops_with_sessions(*real);
  std::atomic<int> ended{0};
  ops->end_sessions_for_takeover = [&] { ++ended; };
  // Serves both clients below, whose order matters: the second is told "leaving" only because the
  // first has made the claim.
  Served served(control_ops_handler(ops));
  {
    RawClient client(served.path());
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{\"sessionId\":7}}\n"));
    EXPECT_EQ(client.line(),
              fmt::format("{{\"id\":1,\"ok\":true,\"result\":{{\"action\":\"end\",\"pid\":{},\"sessionId\":{}}}}}",
                          ::getpid(), *real));
    client.close();  // as a one-shot client does; the follow-up need not wait out its grace
  }
  // The action runs after the response has gone out, so it may still be pending when the client
  // has read its line; the count has to be waited for.
  EXPECT_TRUE(wait_until([&] { return ended == 1; }));
  {
    RawClient client(served.path());
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":1,\"op\":\"takeover\",\"args\":{\"sessionId\":7}}\n"));
    EXPECT_EQ(client.line(),
              fmt::format("{{\"id\":1,\"ok\":true,\"result\":{{\"action\":\"leaving\",\"pid\":{}}}}}",
                          ::getpid()));
    // No follow-up: the connection stays for more requests.
    ASSERT_TRUE(client.send("{\"v\":1,\"id\":2,\"op\":\"stop\"}\n"));
    // The refusal is that of an op this build lacks, the same as without a claimed leave, and it
    // shows that the connection still takes requests.
    EXPECT_EQ(client.line(),
              "{\"id\":2,\"ok\":false,\"error\":{\"code\":\"unavailable\",\"message\":\"stop is not "
              "available in this build yet\"}}");
  }
  // Checked after the second takeover and one more request have been answered, so a repeated
  // action would have had its chance to show.
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace pellora::control::test
