// The connection loop against a scripted host: what each welcome or refusal leads to, the retry
// after an answer that is not a welcome, what a hello carries, and the link while connected.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "loop_fixture.h"
#include "platform/link_folder.h"
#include "wire/ui_frame.h"

namespace pellora::app_test {
namespace {

using wire::Refusal;

class ConnectionLoopTest : public ::testing::Test {
 protected:
  ConnectionLoopTest() : host_(fmt::format("app-test-{}", ::getpid())) {}

  app::LoopOptions options() {
    app::LoopOptions o;
    o.pipe_name = host_.name();
    o.now = [this] { return clock_.now(); };
    o.sleep = clock_.sleeper();
    return o;
  }

  // Accepts the app's hello and welcomes it; the loop then reads.
  void link() {
    ASSERT_TRUE(host_.accept_hello());
    ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
    ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) {
      return e.event == "host-connection" && e.payload["state"] == "connected";
    }));
  }

  FakeClock clock_;
  ScriptedHost host_;
  LoopRun run_;
};

struct RefusalCase {
  const char* name;
  std::optional<Refusal> refusal;
  bool relaunched_for_host;
  std::string expected;  // what the loop asked of its seams
};

TEST_F(ConnectionLoopTest, EachRefusalEndsInItsAnswer) {
  const std::vector<RefusalCase> cases = {
      {"newer host", Refusal{Refusal::BuildMismatch{true}}, false, "relaunch"},
      {"newer host after a relaunch for it", Refusal{Refusal::BuildMismatch{true}}, true,
       "fatal Pellora's host is a newer build than this app, and restarting the app did not change that. "
       "Update or reinstall Pellora so the app and its host match."},
      {"busy", Refusal{Refusal::Busy{}}, false, "fatal Another Pellora window is already connected to its host."},
      {"other session", Refusal{Refusal::WrongSession{7}}, false,
       "fatal Pellora's host is running in another login session."},
      {"other instance", Refusal{Refusal::WrongInstance{}}, false, "fatal Pellora's host would not take this window."},
      {"no reason", std::nullopt, false, "fatal Pellora's host would not take this window."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    ScriptedHost host(fmt::format("app-test-{}-refusal", ::getpid()));
    auto o = options();
    o.pipe_name = host.name();
    o.relaunched_for_host = c.relaunched_for_host;
    run.start(std::move(o));
    ASSERT_TRUE(host.accept_hello());
    auto w = welcome(c.refusal);
    w.accepted = false;
    ASSERT_TRUE(host.send(wire::HostMsg{w}));
    ASSERT_TRUE(run.wait_ended());
    EXPECT_EQ(run.seen(), std::vector<std::string>{c.expected});
  }
}

TEST_F(ConnectionLoopTest, AnOlderHostIsReplacedOnceThenGivenUpAfterItsPeriod) {
  run_.start(options());
  ASSERT_TRUE(host_.accept_hello());
  auto older = welcome(Refusal{Refusal::BuildMismatch{false}});
  older.accepted = false;
  ASSERT_TRUE(host_.send(wire::HostMsg{older}));
  ASSERT_TRUE(run_.wait_seen("launch replace"));
  // The old host keeps answering "older" while the new one is on its way: held, not final.
  ASSERT_TRUE(host_.accept_hello());
  ASSERT_TRUE(host_.send(wire::HostMsg{older}));
  ASSERT_TRUE(clock_.wait_requested(3));  // two welcome watchdogs and the 250 ms pause
  clock_.advance(60'000ms);
  ASSERT_TRUE(host_.accept_hello());
  ASSERT_TRUE(host_.send(wire::HostMsg{older}));
  ASSERT_TRUE(run_.wait_ended());
  EXPECT_EQ(run_.seen(), (std::vector<std::string>{"launch replace", "fatal Pellora could not replace its older host."}));
  EXPECT_EQ(run_.states(), (std::vector<std::string>{"connecting", "starting"}));
}

TEST_F(ConnectionLoopTest, AnAnswerThatIsNoWelcomeIsRetriedAfter250ms) {
  auto o = options();
  o.focus_session = "s-1";
  o.reopen = {wire::ReopenWindow{"p-1", true}};
  run_.start(std::move(o));
  auto first = host_.accept_hello();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "launch");
  EXPECT_EQ(first->focus_session, std::optional<std::string>("s-1"));
  EXPECT_EQ(first->reopen.size(), 1u);
  EXPECT_EQ(first->identifier, std::optional<std::string>("com.pellora.desktop"));
  EXPECT_EQ(first->session_id, platform::process_session_id(::getpid()));
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{1, nullptr, std::nullopt}}));
  // The watchdog of the welcome (10 s), then the pause before the next attempt.
  ASSERT_TRUE(clock_.wait_requested(2));
  EXPECT_EQ(clock_.requested(), (std::vector<std::chrono::milliseconds>{10'000ms, 250ms}));
  clock_.advance(250ms);
  auto second = host_.accept_hello();
  ASSERT_TRUE(second);
  // Reopen and focus ride in each hello until one is accepted.
  EXPECT_EQ(second->focus_session, std::optional<std::string>("s-1"));
  EXPECT_EQ(second->reopen.size(), 1u);
  ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
  ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "connected"; }));
  EXPECT_EQ(run_.states(), (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(ConnectionLoopTest, ASilentHostIsGivenTenSecondsPerAttempt) {
  run_.start(options());
  ASSERT_TRUE(host_.accept_hello());
  ASSERT_TRUE(clock_.wait_requested(1));
  EXPECT_EQ(clock_.requested().front(), 10'000ms);
  clock_.advance(10'000ms);
  // The deadline (1.5 s) has passed: no host, so the probe decides and a host is started; the
  // next period's first attempt finds the scripted host again.
  ASSERT_TRUE(run_.wait_seen("launch"));
  ASSERT_TRUE(host_.accept_hello());
  EXPECT_EQ(run_.states(), (std::vector<std::string>{"connecting", "starting"}));
}

TEST_F(ConnectionLoopTest, ALinkCarriesCallsAndRoutesWhatTheHostSends) {
  run_.shell.add_window("terminal-a");
  run_.shell.add_window("terminal-b");
  run_.start(options());
  link();
  app::CommandContext commands{&run_.link, run_.prompt, run_.shell, run_.blocking, nullptr};

  std::promise<app::CallOutcome> got;
  app::dispatch_command(commands, "terminal-a", "get_state", nlohmann::json::object(),
                        [&](app::CallOutcome o) { got.set_value(std::move(o)); });
  auto call = host_.read_message();
  ASSERT_TRUE(call);
  auto* c = std::get_if<wire::client_msg::Call>(&call->msg);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->op, "get_state");
  EXPECT_EQ(c->label, "terminal-a");
  // A reply with both a result and an error rejects with the error.
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{*c->id, 5, "no state"}}));
  auto outcome = got.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "no state");

  // An unreadable message is logged and skipped; a window message with one unknown op is
  // unreadable as a whole.
  auto bad = wire::encode_host_message_frame(
      R"({"t":"window","label":"terminal-a","ops":[{"op":"show"},{"op":"explode"}]})");
  ASSERT_TRUE(bad);
  ASSERT_TRUE(host_.write(*bad));
  // Data reaches only its label.
  auto data = wire::encode_data_frame("terminal-b", "s-9", "hi", 42);
  ASSERT_TRUE(data);
  ASSERT_TRUE(host_.write(*data));
  auto emitted = run_.shell.wait_emitted([](const auto& e) { return e.event == "desktop-data"; });
  ASSERT_TRUE(emitted);
  EXPECT_EQ(emitted->label, "terminal-b");
  EXPECT_EQ(emitted->payload, (nlohmann::json{{"sessionId", "s-9"}, {"data", "hi"}, {"offset", 42}}));
  EXPECT_TRUE(run_.wait_seen("unreadable message:"));
  run_.jobs.drain();
  for (const auto& line : run_.shell.calls()) EXPECT_EQ(line.rfind("op ", 0), std::string::npos) << line;

  // On loss, pending calls reject; unlinked, a no-reply call resolves null.
  std::promise<app::CallOutcome> pending;
  app::dispatch_command(commands, "terminal-a", "get_state", nlohmann::json::object(),
                        [&](app::CallOutcome o) { pending.set_value(std::move(o)); });
  ASSERT_TRUE(host_.read_message());
  host_.drop();
  auto lost = pending.get_future().get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "The Pellora host is not running.");
  ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "lost"; }));
  std::promise<app::CallOutcome> typed;
  app::dispatch_command(commands, "terminal-a", "write_session", {{"sessionId", "s"}, {"data", "x"}},
                        [&](app::CallOutcome o) { typed.set_value(std::move(o)); });
  auto typed_outcome = typed.get_future().get();
  ASSERT_TRUE(typed_outcome);
  EXPECT_TRUE(typed_outcome->is_null());

  // The next hello says "reconnect", and the views reload once linked again.
  auto again = host_.accept_hello();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reason, "reconnect");
  EXPECT_TRUE(again->reopen.empty());
  ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
  EXPECT_TRUE(run_.shell.wait_call("reload"));
}

TEST_F(ConnectionLoopTest, AnOversizedFrameEndsTheLinkAsLost) {
  run_.start(options());
  link();
  // A header announcing 64 MiB + 1.
  const std::uint32_t length = 64u * 1024 * 1024 + 1;
  wire::Bytes header{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                     static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24), 1};
  ASSERT_TRUE(host_.write(header));
  EXPECT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "lost"; }));
}

TEST_F(ConnectionLoopTest, AHostOfAnotherUserHearsNoHello) {
  if (::geteuid() != 0) GTEST_SKIP() << "serving as another user needs root";
  const std::string name = fmt::format("app-test-{}-other-user", ::getpid());
  auto path = platform::link_socket_path(name);
  ASSERT_TRUE(path) << path.error();
  ::unlink(path->c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path->c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The server listens as uid 65534, so that is the identity the app takes at connect. It reports
  // "L" once listening, then "H" when the first connection brought bytes, "N" when it ended without.
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::listen(listener, 4) != 0) ::_exit(1);
    (void)!::write(report[1], "L", 1);
    const int conn = ::accept4(listener, nullptr, nullptr, 0);
    char byte = 0;
    pollfd p{conn, POLLIN, 0};
    const bool heard = ::poll(&p, 1, 30'000) > 0 && ::read(conn, &byte, 1) == 1;
    (void)!::write(report[1], heard ? "H" : "N", 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char byte = 0;
  ASSERT_EQ(::read(report[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'L');
  auto o = options();
  o.pipe_name = name;
  run_.start(std::move(o));
  pollfd p{report[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 60'000), 0);
  ASSERT_EQ(::read(report[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'N');
  // The attempt failed quietly and the next one waits its pause.
  EXPECT_TRUE(clock_.wait_requested(1));
  EXPECT_TRUE(run_.seen().empty());
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(report[0]);
  ::close(listener);
  ::unlink(path->c_str());
}

TEST_F(ConnectionLoopTest, ALeavingForExitQuitsTheApp) {
  run_.start(options());
  link();
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Leaving{"exit"}}));
  host_.drop();
  ASSERT_TRUE(run_.wait_ended());
  EXPECT_EQ(run_.seen(), std::vector<std::string>{"quit"});
}

}  // namespace
}  // namespace pellora::app_test
