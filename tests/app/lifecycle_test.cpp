// The app's life on the virtual shell with a scripted host: relaunches (for a newer host, from
// restart_ui, failing), reopen.json, the arguments of a relaunched app, when the last window ends
// the app, and the durable writes of the app's two files.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "app/app_lifecycle.h"
#include "app/client_settings.h"
#include "common/atomic_file.h"
#include "harness.h"
#include "host_fixture.h"
#include "loop_fixture.h"

namespace pellora::app_test {
namespace {

namespace fs = std::filesystem;
using wire::Refusal;

// Returns the bytes of the whole file. A file that cannot be opened gives an empty string rather
// than an exception, so a missing file shows up as a failed comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The fixture puts recorders where the life cycle would start processes and timers: a start lands
// in spawns_, a delayed check in delays_ and checks_. A test calls make_lifecycle first, adds its
// windows, then calls link() or starts the loop itself when it wants to look at the first hello.
class LifecycleTest : public ::testing::Test {
 protected:
  // The process id in the pipe name and the folder keeps test processes that run at the same time
  // apart.
  LifecycleTest() : host_(fmt::format("app-life-{}", ::getpid())) {
    dir_ = fs::temp_directory_path() / fmt::format("pellora-app-life-{}", ::getpid());
    // A folder left by an ended process with the same id would otherwise bring an old reopen.json
    // into the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~LifecycleTest() override { fs::remove_all(dir_); }

  // The life cycle on the fixture's shell and link, with recorded starts and delayed checks.
  app::LifecycleOptions lifecycle_options() {
    app::LifecycleOptions o;
    o.program = "/opt/pellora/pellora";
    o.reopen_path = dir_ / "reopen.json";
    // A fixed time makes the text of reopen.json predictable to the byte: it begins with
    // "writtenAtMs":1800000000000.
    o.now_ms = [] { return std::int64_t{1'800'000'000'000}; };
    // Records the argument list and answers with a made-up process id, so the relaunch counts as
    // successful although nothing was started. The lock covers calls from threads other than the
    // test's own.
    o.spawn = [this](const std::vector<std::string>& argv) -> Expected<pid_t> {
      std::lock_guard lock(mutex_);
      spawns_.push_back(argv);
      return pid_t{4242};
    };
    // Keeps the check instead of running it. A test reads the requested delay and calls the check
    // by hand, so a wait of three seconds costs no time.
    o.after = [this](std::chrono::milliseconds delay, std::function<void()> check) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      checks_.push_back(std::move(check));
    };
    o.log = [this](std::string_view line) { run_.note(std::string(line)); };
    return o;
  }

  // The loop's side of the fixture: time moves only when a test advances clock_, a host launch is
  // merely noted, no owner is ever found, and the stored choice is "don't ask". Tests that run a
  // second host replace pipe_name.
  app::LoopOptions loop_base() {
    app::LoopOptions o;
    o.pipe_name = host_.name();
    o.now = [this] { return clock_.now(); };
    o.sleep = clock_.sleeper();
    o.launch_host = [this](bool replace) -> Expected<pid_t> {
      run_.note(replace ? "launch replace" : "launch");
      return pid_t{0};
    };
    o.probe_owner = [] { return std::optional<state::Owner>(); };
    o.dont_ask = [] { return std::optional<bool>(true); };
    return o;
  }

  // Has to run before link() and before a window is destroyed: link() reads life_, and the two
  // hooks set here call into it. Without on_destroyed the life cycle would not hear that a window
  // is gone, and without relaunch the restart_ui command would not reach it.
  void make_lifecycle(app::LifecycleOptions o) {
    life_.emplace(run_.shell, run_.link, std::move(o));
    run_.shell.on_destroyed = [this](const std::string& label) { life_->window_destroyed(label); };
    commands_.relaunch = [this] { return life_->relaunch(false); };
  }

  // Starts the loop with the life cycle's options and links it to the scripted host.
  void link() {
    // The steps follow the handshake: the loop connects and says hello, the host welcomes it, and
    // the shell is told "connected". Waiting for that last event means that a test starts from an
    // established link.
    run_.start(life_->loop_options(loop_base()));
    ASSERT_TRUE(host_.accept_hello());
    ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
    ASSERT_TRUE(run_.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "connected"; }));
  }

  app::CallOutcome command(const std::string& name) {
    // The promise is shared with the callback because the answer may come after the 60 s wait has
    // given up and this function has returned. An answer given before get_future is not lost,
    // since the promise stores it.
    auto done = std::make_shared<std::promise<app::CallOutcome>>();
    app::dispatch_command(commands_, "terminal-a", name, nlohmann::json::object(),
                          [done](app::CallOutcome o) { done->set_value(std::move(o)); });
    auto future = done->get_future();
    if (future.wait_for(60s) != std::future_status::ready) return app::CallOutcome(unexpected("no answer"));
    return future.get();
  }

  // Hands out a copy made under the lock, so the caller can compare it while further starts are
  // being recorded.
  std::vector<std::vector<std::string>> spawns() {
    std::lock_guard lock(mutex_);
    return spawns_;
  }

  fs::path dir_;
  // Members are destroyed in reverse order, so run_ goes before the clock, host and life cycle
  // that its loop works with. Moving run_ above them would break that.
  FakeClock clock_;
  ScriptedHost host_;
  // Outlives the loop's runtime, whose steps call it.
  std::optional<app::AppLifecycle> life_;
  LoopRun run_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> spawns_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<std::function<void()>> checks_;
  // Points into run_, so it has to be declared after it.
  app::CommandContext commands_{&run_.link, run_.prompt, run_.shell, run_.blocking, nullptr};
};

TEST_F(LifecycleTest, ANewerHostRelaunchesOnceWithTheFlagsAndReopenJson) {
  struct Case {
    const char* name;
    bool keep_environment;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"plain", false, {}},
      {"keeping the environment", true, {"--keep-environment"}},
  };
  // Each case has its own run, host and spawn recorder, because the relaunch ends the loop and a
  // run cannot serve twice here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRun run;
    ScriptedHost host(fmt::format("app-life-{}-newer", ::getpid()));
    // Read after wait_ended has returned, which is why it does without the fixture's lock.
    std::vector<std::vector<std::string>> spawned;
    auto o = lifecycle_options();
    o.args.keep_environment = c.keep_environment;
    o.spawn = [&](const std::vector<std::string>& argv) -> Expected<pid_t> {
      spawned.push_back(argv);
      return pid_t{4242};
    };
    o.log = [&run](std::string_view line) { run.note(std::string(line)); };
    run.shell.add_window("terminal-a", true);
    run.shell.add_window("terminal-b");
    // This window gets no project, so it is missing from the expected reopen.json, though it is
    // closed like the others.
    run.shell.add_window("terminal-c");
    run.link.set_window_project("terminal-a", "p-1");
    run.link.set_window_project("terminal-b", "p-2");
    {
      // The loop's options call into this object, so the loop must have ended before the block
      // does; wait_ended below sees to that.
      app::AppLifecycle life(run.shell, run.link, o);
      auto base = loop_base();
      base.pipe_name = host.name();
      run.start(life.loop_options(std::move(base)));
      ASSERT_TRUE(host.accept_hello());
      // A refusal takes both parts: the reason in the welcome, and accepted set to false.
      auto w = welcome(Refusal{Refusal::BuildMismatch{true}});
      w.accepted = false;
      ASSERT_TRUE(host.send(wire::HostMsg{w}));
      ASSERT_TRUE(run.shell.wait_call("quit"));
      ASSERT_TRUE(run.wait_ended());
    }
    // The whole argument list is compared, order included. With keep_environment it has five
    // entries, the switch last: program, --relaunched-from, this process's id,
    // --relaunched-for-host, --keep-environment.
    std::vector<std::string> expected{"/opt/pellora/pellora", "--relaunched-from", std::to_string(::getpid()),
                                      "--relaunched-for-host"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(spawned, std::vector<std::vector<std::string>>{expected});
    // Windows with a project are reopened; all of them were closed before the exit.
    EXPECT_EQ(read_text(dir_ / "reopen.json"),
              R"({"writtenAtMs":1800000000000,"windows":[{"projectId":"p-1","focused":true},)"
              R"({"projectId":"p-2","focused":false}]})");
    EXPECT_TRUE(run.shell.windows().empty());
    const auto calls = run.shell.calls();
    // With quit as the last recorded call, the closing of the windows must have come before it;
    // the count rules out a second quit.
    EXPECT_EQ(calls.back(), "quit");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "quit"), 1);
  }
}

TEST_F(LifecycleTest, AFailedRelaunchKeepsTheAppAndSaysSo) {
  auto o = lifecycle_options();
  // A real start of a program that is not there.
  o.program = dir_ / "gone" / "pellora";
  // With no spawn function given, the life cycle makes its own start, which fails on the path
  // above.
  o.spawn = nullptr;
  // An older reopen.json is replaced, then removed with the failure.
  std::ofstream(dir_ / "reopen.json") << R"({"writtenAtMs":0,"windows":[]})";
  make_lifecycle(std::move(o));
  run_.shell.add_window("terminal-a", true);
  run_.shell.add_window("terminal-b");
  link();
  run_.link.set_window_project("terminal-a", "p-1");

  // The second round shows that a failure leaves no "already relaunching" state behind: the
  // command tries again and fails again. After a successful start a further restart_ui succeeds
  // without a new process, as the next test shows.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto outcome = command("restart_ui");
    ASSERT_FALSE(outcome);
    // rfind with position 0 can match only at the start, so this is a prefix test; the reason
    // after the colon is left open.
    EXPECT_EQ(outcome.error().rfind("could not relaunch: ", 0), 0u) << outcome.error();
    EXPECT_TRUE(run_.wait_seen("could not relaunch: "));
    EXPECT_FALSE(fs::exists(dir_ / "reopen.json"));
    EXPECT_FALSE(run_.shell.quitted());
    EXPECT_EQ(run_.shell.windows().size(), 2u);
    EXPECT_FALSE(life_->quitting());
  }
  // No goodbye went to the host: the next message it reads is the page's next call.
  auto later = std::make_shared<std::promise<app::CallOutcome>>();
  app::dispatch_command(commands_, "terminal-a", "get_state", nlohmann::json::object(),
                        [later](app::CallOutcome o) { later->set_value(std::move(o)); });
  auto next = host_.read_message();
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<wire::client_msg::Call>(next->msg));

  // For a newer host the failure is fatal, with the same text.
  run_.shell.add_window("terminal-c");
  // Dropping the connection makes the loop connect again and say a new hello, which this time gets
  // the refusal instead of a welcome.
  host_.drop();
  ASSERT_TRUE(host_.accept_hello());
  auto w = welcome(Refusal{Refusal::BuildMismatch{true}});
  w.accepted = false;
  ASSERT_TRUE(host_.send(wire::HostMsg{w}));
  ASSERT_TRUE(run_.shell.wait_call("fatal could not relaunch: ", true));
  EXPECT_TRUE(run_.shell.wait_call("quit"));
}

TEST_F(LifecycleTest, TwoRestartsStartOneProcessAndSayGoodbyeFirst) {
  make_lifecycle(lifecycle_options());
  run_.shell.add_window("terminal-a", true);
  link();
  // command() blocks until its answer is there, so each call needs a thread of its own for the two
  // requests to overlap. The third call comes after both have been answered and must still succeed
  // without another start.
  auto first = std::async(std::launch::async, [&] { return command("restart_ui"); });
  auto second = std::async(std::launch::async, [&] { return command("restart_ui"); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(command("restart_ui"));
  EXPECT_EQ(spawns().size(), 1u);
  // This is the first message the host reads since the handshake, so nothing else was sent ahead
  // of the goodbye.
  auto goodbye = host_.read_message();
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->msg, (wire::ClientMsg::Message{wire::client_msg::Goodbye{"relaunch"}}));
  ASSERT_TRUE(run_.shell.wait_call("quit"));
  EXPECT_TRUE(run_.shell.windows().empty());
}

TEST_F(LifecycleTest, ReopenJsonIsUsedOnceWhileFresh) {
  const std::int64_t now = 1'800'000'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::vector<wire::ReopenWindow> expected;
  };
  // Builds a file of the given age; a negative age puts the stamp in the future. For 119'000 the
  // stamp is 1800000000000 - 119000 = 1799999881000. The key "later" is unknown to the reader and
  // must not spoil the file, and the doubled braces are how fmt writes a single one.
  const auto file = [&](std::int64_t age_ms) {
    return fmt::format(R"({{"writtenAtMs":{},"windows":[{{"projectId":"p-1","focused":true}}],"later":1}})",
                       now - age_ms);
  };
  const std::vector<wire::ReopenWindow> one{{"p-1", true}};
  // The age limit is 120'000 ms, itself included, and a stamp from the future counts as fresh. For
  // the smallest stamp, now minus writtenAtMs does not fit in 64 bits, and the file must still
  // count as old. A missing "focused" reads as false, while a repeated key makes the whole file
  // void.
  const std::vector<Case> cases = {
      {"119 s old", file(119'000), one},
      {"exactly two minutes old", file(120'000), one},
      {"121 s old", file(121'000), {}},
      {"from a clock set back", file(-60'000), one},
      {"a key given twice", R"({"writtenAtMs":1,"writtenAtMs":1,"windows":[]})", {}},
      {"written at the start of time", R"({"writtenAtMs":-9223372036854775808,"windows":[{"projectId":"p-1"}]})", {}},
      {"written at the end of time", R"({"writtenAtMs":9223372036854775807,"windows":[{"projectId":"p-1"}]})",
       {{"p-1", false}}},
      {"no windows key", fmt::format(R"({{"writtenAtMs":{}}})", now), {}},
      {"not JSON", "{", {}},
      {"no file", std::nullopt, {}},
  };
  const auto path = dir_ / "reopen.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.text) std::ofstream(path) << *c.text;
    EXPECT_EQ(app::take_reopen_windows(path, now), c.expected);
    // The file is gone after the first take even when its contents were refused, so a bad or old
    // file cannot come up again at a later start.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(app::take_reopen_windows(path, now).empty());
  }

  // Through the loop: the first hello carries the windows.
  std::ofstream(path) << file(119'000);
  auto o = lifecycle_options();
  o.now_ms = [now] { return now; };
  make_lifecycle(std::move(o));
  // link() is not used here because it throws away the hello, which is what this part checks.
  run_.start(life_->loop_options(loop_base()));
  auto hello = host_.accept_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->reopen, one);
  // Windows to reopen do not by themselves make the start a relaunch; without --relaunched-from in
  // the arguments the reason stays "launch".
  EXPECT_EQ(hello->reason, "launch");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LifecycleTest, TheArgumentsOfARelaunchedApp) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> from;
    bool for_host;
    std::optional<std::string> focus;
  };
  // The process id must fit in 32 bits: 4294967295 is the largest accepted, and 4294967296 gives
  // none. A leading plus is allowed, a minus or a lone plus is not. Of a repeated switch the first
  // value counts, a switch without a value is ignored, and neither the "=" form nor other letter
  // case is recognised.
  const std::vector<Case> cases = {
      {{"--relaunched-from", "42"}, 42u, false, std::nullopt},
      {{"--relaunched-from", "+42", "--relaunched-for-host"}, 42u, true, std::nullopt},
      {{"--relaunched-from", "abc"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from", "4294967295"}, 4294967295u, false, std::nullopt},
      {{"--relaunched-from", "4294967296"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from", "-1"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from", "+"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from", ""}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from", "7", "--relaunched-from", "8"}, 7u, false, std::nullopt},
      {{"--focus-session", "s-1", "--focus-session", "s-2"}, std::nullopt, false, "s-1"},
      {{"--focus-session"}, std::nullopt, false, std::nullopt},
      {{"--relaunched-from=42", "--Relaunched-for-host"}, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto parsed = app::parse_app_args(c.args);
    EXPECT_EQ(parsed.relaunched_from, c.from);
    EXPECT_EQ(parsed.relaunched_for_host, c.for_host);
    EXPECT_EQ(parsed.focus_session, c.focus);
  }

  // "abc": no wait, and the hello says launch.
  app::LifecycleOptions o = lifecycle_options();
  o.args = app::parse_app_args({"--relaunched-from", "abc"});
  // An unreadable id leaves no process to wait for, so this call has to return for the test to get
  // any further.
  app::wait_for_replaced_process(o.args);
  make_lifecycle(std::move(o));
  run_.start(life_->loop_options(loop_base()));
  auto hello = host_.accept_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->reason, "launch");
}

TEST_F(LifecycleTest, ARelaunchedAppWaitsForTheProcessItReplaces) {
  // The sleep lasts far longer than the test, so the process ends through the kill below and not
  // by itself.
  keeper_test::Process old({"/bin/sleep", "600"}, {}, (dir_ / "sleep.out").string());
  ASSERT_TRUE(old.started());
  auto args = app::parse_app_args({"--relaunched-from", std::to_string(old.pid()), "--relaunched-for-host"});
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    app::wait_for_replaced_process(args);
    done = true;
  });
  // Still waiting while the old process runs; it ends, and the wait with it.
  const bool early = done.load();
  old.kill();
  // The join returns once the wait has noticed the end of the old process; if it never did, the
  // test would hang here.
  waiter.join();
  EXPECT_FALSE(early);
  EXPECT_TRUE(done.load());

  LoopRun run;
  ScriptedHost host(fmt::format("app-life-{}-relaunched", ::getpid()));
  auto o = lifecycle_options();
  // The same arguments now serve the life cycle: --relaunched-from turns the hello's reason into
  // "relaunch", and --relaunched-for-host turns the refusal below into a fatal message instead of
  // another start. That keeps the app from relaunching in a circle.
  o.args = args;
  app::AppLifecycle life(run.shell, run.link, o);
  auto base = loop_base();
  base.pipe_name = host.name();
  run.start(life.loop_options(std::move(base)));
  auto hello = host.accept_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->reason, "relaunch");
  // A newer host after a relaunch for it: the final word, no second relaunch.
  auto w = welcome(Refusal{Refusal::BuildMismatch{true}});
  w.accepted = false;
  ASSERT_TRUE(host.send(wire::HostMsg{w}));
  ASSERT_TRUE(run.shell.wait_call("fatal Pellora's host is a newer build than this app", true));
  // The options still carry the fixture's spawn, so a second relaunch would show up in this list.
  EXPECT_TRUE(spawns().empty());
}

TEST_F(LifecycleTest, TheLastWindowEndsTheAppByItsCause) {
  // The user's close of the last window: goodbye and exit at once, with the close reported.
  {
    make_lifecycle(lifecycle_options());
    run_.shell.add_window("terminal-a", true);
    run_.shell.add_window("terminal-b");
    link();
    // A window the host destroys while another remains changes nothing.
    ASSERT_TRUE(run_.shell.window_op("terminal-b", wire::WindowOp{wire::WindowOp::Destroy{}}));
    auto closed = host_.read_message();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->msg, (wire::ClientMsg::Message{wire::client_msg::Closed{"terminal-b", false}}));
    // Marks the coming destroy as the user's doing. That is why the report below says true, where
    // the one for terminal-b said false, and why the app ends without a delay.
    life_->close_requested("terminal-a");
    ASSERT_TRUE(run_.shell.window_op("terminal-a", wire::WindowOp{wire::WindowOp::Destroy{}}));
    closed = host_.read_message();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->msg, (wire::ClientMsg::Message{wire::client_msg::Closed{"terminal-a", true}}));
    auto goodbye = host_.read_message();
    ASSERT_TRUE(goodbye);
    EXPECT_EQ(goodbye->msg, (wire::ClientMsg::Message{wire::client_msg::Goodbye{"quit"}}));
    EXPECT_TRUE(run_.shell.quitted());
    std::lock_guard lock(mutex_);
    // No delayed check was asked for: the exit came straight from the user's close.
    EXPECT_TRUE(checks_.empty());
  }
}

TEST_F(LifecycleTest, AHostDestroyedLastWindowEndsTheAppAfterThreeSecondsOnlyWhileLinked) {
  make_lifecycle(lifecycle_options());
  run_.shell.add_window("terminal-a", true);
  link();
  // No close_requested comes first, so the close counts as the host's and the app waits to see
  // whether another window follows.
  ASSERT_TRUE(run_.shell.window_op("terminal-a", wire::WindowOp{wire::WindowOp::Destroy{}}));
  std::function<void()> check;
  {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(delays_, std::vector<std::chrono::milliseconds>{3'000ms});
    // The check is copied out and run after the lock is released, because the fixture's callbacks
    // take the same mutex, which a thread must not lock twice.
    check = checks_.front();
  }
  EXPECT_FALSE(run_.shell.quitted());
  check();
  EXPECT_TRUE(run_.shell.quitted());

  // Unlinked, the app waits windowless for the loop to reconnect; a new window also keeps it.
  LoopRun unlinked;
  std::vector<std::function<void()>> later;
  auto o = lifecycle_options();
  o.after = [&](std::chrono::milliseconds, std::function<void()> c) { later.push_back(std::move(c)); };
  app::AppLifecycle life(unlinked.shell, unlinked.link, o);
  unlinked.shell.on_destroyed = [&](const std::string& label) { life.window_destroyed(label); };
  unlinked.shell.add_window("terminal-x");
  unlinked.shell.add_window("terminal-y");
  ASSERT_TRUE(unlinked.shell.window_op("terminal-x", wire::WindowOp{wire::WindowOp::Destroy{}}));
  // terminal-y is still open, so no check is due yet.
  EXPECT_TRUE(later.empty());
  ASSERT_TRUE(unlinked.shell.window_op("terminal-y", wire::WindowOp{wire::WindowOp::Destroy{}}));
  // The check is asked for even without a link; whether the app is linked matters only when the
  // check runs, and then it does not quit.
  ASSERT_EQ(later.size(), 1u);
  later.front()();
  EXPECT_FALSE(unlinked.shell.quitted());
}

TEST_F(LifecycleTest, ASecondStartAsksTheHostOrKeepsItsSessionForTheNextHello) {
  make_lifecycle(lifecycle_options());
  // terminal-b is added first, yet terminal-a is expected to come forward further down, so being
  // the first window added does not decide it.
  run_.shell.add_window("terminal-b");
  run_.shell.add_window("terminal-a");
  link();
  life_->second_start({"--focus-session", "s-7"});
  auto msg = host_.read_message();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->msg, (wire::ClientMsg::Message{wire::client_msg::Call{std::nullopt, "focus_session", "",
                                                                      {{"sessionId", "s-7"}}}}));
  life_->second_start({});
  msg = host_.read_message();
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->msg, (wire::ClientMsg::Message{wire::client_msg::Call{std::nullopt, "show_window", "",
                                                                      nlohmann::json::object()}}));
  // The host gone: the session waits for the next hello and a window comes forward.
  host_.drop();
  auto first = host_.accept_hello();
  ASSERT_TRUE(first);
  // This hello went out before the second start, so it cannot carry s-8; the session has to wait
  // for the one after it.
  EXPECT_FALSE(first->focus_session);
  life_->second_start({"--focus-session", "s-8"});
  EXPECT_TRUE(run_.shell.wait_call("op terminal-a focus"));
  // That attempt fails (no welcome); the next hello, 250 ms later, carries the session.
  ASSERT_TRUE(host_.send(wire::HostMsg{wire::host_msg::Reply{1, nullptr, std::nullopt}}));
  // The clock may move only once the pause has been asked for; advanced earlier, the 250 ms would
  // pass before the pause began and the loop would sleep on.
  ASSERT_TRUE(clock_.wait_requested(3));  // two welcome watchdogs and the pause
  clock_.advance(250ms);
  auto hello = host_.accept_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->focus_session, std::optional<std::string>("s-8"));
  ASSERT_TRUE(host_.send(wire::HostMsg{welcome()}));
  ASSERT_TRUE(run_.shell.wait_call("reload"));
  // The request is dropped once a host has taken it with the hello, so a later reconnect does not
  // bring the session forward again.
  EXPECT_FALSE(life_->peek_focus_request());
}

// ---------------------------------------------------------------- durable files

void kill_at_half(state::WriteStep step) {
  // SIGKILL cannot be caught, so no destructor, flush or cleanup runs: the save stops as it would
  // if the process were killed from outside.
  if (step == state::WriteStep::half_written) ::raise(SIGKILL);
}

TEST_F(LifecycleTest, ASaveEndedHalfWayLeavesTheAppsFilesWhole) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> save;
  };
  const std::vector<Case> cases = {
      {"client.json", [](const fs::path& p) { (void)app::save_client_dont_ask_file(p); }},
      {"reopen.json",
       [](const fs::path& p) {
         (void)app::write_reopen_file(p, app::reopen_file_text(5, {{std::string(4000, 'p'), true}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / c.name;
    // One text serves both files, as it holds keys of each; the bytes are only compared, not
    // parsed.
    const std::string old_bytes = R"({"dontAsk":false,"writtenAtMs":1,"windows":[]})";
    std::ofstream(path) << old_bytes;
    // The save runs in a forked child, so the kill ends the child alone, and the hook set there
    // does not reach this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      state::set_write_step_hook(&kill_at_half);
      c.save(path);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the hook were never called, the child would go on to _exit(0) and the next comparison
    // would say nothing about a half-finished save.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save never reached its half-way step";
    // The old bytes survive only if the new text is written elsewhere and put in place when
    // complete.
    EXPECT_EQ(read_text(path), old_bytes);
  }
}

TEST_F(LifecycleTest, HostsStartedByTheAppKeepItsEnvironmentWhenAsked) {
  // A stand-in program that writes down its arguments and whether it saw this test's variable.
  const auto program = dir_ / "pellora";
  {
    // The inner block closes the script before it is started: its text must have reached the file,
    // and Linux refuses to execute a file that is still open for writing.
    std::ofstream script(program);
    // The line goes to a temporary file that is then renamed, so the waiting test sees the whole
    // line or no file. The variable prints as "none" when it is unset.
    script << "#!/bin/sh\n"
           << "echo \"$* mark=${PELLORA_APP_LIFE_MARK:-none}\" > \"$0.$$.tmp\" && mv \"$0.$$.tmp\" \"$0.out\"\n";
  }
  fs::permissions(program, fs::perms::owner_all);
  ::setenv("PELLORA_APP_LIFE_MARK", "kept", 1);
  struct Case {
    bool replace;
    bool keep;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {true, true, "--replace --host --keep-environment mark=kept"},
      {false, true, "--host --keep-environment mark=kept"},
      {false, false, "--host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_prefix);
    // The output of the case before would otherwise satisfy the wait below at once.
    fs::remove(dir_ / "pellora.out");
    auto pid = app::launch_host_for_app(program, c.replace, c.keep);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(keeper_test::wait_file_contains((dir_ / "pellora.out").string(), "mark="));
    const auto line = read_text(dir_ / "pellora.out");
    EXPECT_EQ(line.rfind(c.expected_prefix, 0), 0u) << line;
    // Without the switch the host gets the user's clean environment, not this one.
    if (!c.keep) {
      // The variable is set in this process, so "none" shows that the host did not inherit it.
      EXPECT_NE(line.find("mark=none"), std::string::npos) << line;
    }
  }
  ::unsetenv("PELLORA_APP_LIFE_MARK");
}

}  // namespace
}  // namespace pellora::app_test

namespace pellora::app_test {
namespace {

TEST(ClientJsonPrompt, AnUnreadableChoiceAsksAndOnlyStartHostWritesTheFile) {
  host_main_test::HostFolders folders;
  host_main_test::EnvOverride env(folders);
  const auto path = app::client_settings_path();
  ASSERT_TRUE(path);
  // Four ways to have no usable choice: a null value, JSON that is not an object, a repeated key,
  // and no file.
  const std::vector<std::optional<std::string>> files = {R"({"dontAsk":null})", "[]",
                                                         R"({"dontAsk":true,"dontAsk":true})", std::nullopt};
  for (const auto& text : files) {
    SCOPED_TRACE(text.value_or("no file"));
    fs::create_directories(path->parent_path());
    fs::remove(*path);
    if (text) std::ofstream(*path) << *text;
    FakeClock clock;
    LoopRun run;
    app::LoopOptions o;
    // No host listens on this name, so the loop cannot connect and has to ask.
    o.pipe_name = fmt::format("app-prompt-{}-nobody", ::getpid());
    o.now = [&clock] { return clock.now(); };
    o.sleep = clock.sleeper();
    // Uses the real reader on the file, where loop_base() answers true without looking.
    o.dont_ask = [path] { return app::read_client_dont_ask(*path); };
    run.start(std::move(o));
    // Nobody answers for the first period: the prompt is shown in a window of the app's own.
    ASSERT_TRUE(clock.wait_requested(1));
    clock.advance(1'500ms);
    ASSERT_TRUE(run.shell.wait_emitted([](const auto& e) { return e.payload.value("state", "") == "missing"; }));
    EXPECT_TRUE(run.shell.wait_call("waiting window"));
    // An event without the key counts as false, so the check fails only on an explicit true.
    for (const auto& e : run.shell.emitted()) EXPECT_EQ(e.payload.value("dontAsk", false), false);
    // Showing the prompt neither creates a missing file nor repairs a bad one; the bytes are
    // compared next.
    EXPECT_EQ(text.has_value(), fs::exists(*path));
    if (text) {
      EXPECT_EQ(read_text(*path), *text);
    }
    // No launch has been noted yet: the host is started by the answer below, not by the prompt.
    EXPECT_TRUE(run.seen().empty());

    app::CommandContext commands{&run.link, run.prompt, run.shell, run.blocking, nullptr};
    std::promise<app::CallOutcome> answered;
    app::dispatch_command(commands, "main", "start_host", {{"dontAsk", true}},
                          [&](app::CallOutcome outcome) { answered.set_value(std::move(outcome)); });
    // Blocks until the callback has run, so the local promise it refers to is still alive at that
    // moment.
    ASSERT_TRUE(answered.get_future().get());
    ASSERT_TRUE(run.wait_seen("launch"));
    // The file is replaced as a whole: nothing of the old contents is left, and the new text ends
    // without a newline.
    EXPECT_EQ(read_text(*path), "{\n  \"dontAsk\": true\n}");
  }
}

}  // namespace
}  // namespace pellora::app_test
