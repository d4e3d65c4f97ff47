// The supervision's decisions, in-process on a clock moved by hand: when a client that left is
// started again and how, when a refresh excuses a departure, when the keeper gives up or ends
// itself, and what the end of a replaced client's connection changes (nothing).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "harness.h"
#include "keeper/keeper_lifecycle.h"
#include "keeper/keeper_server.h"

namespace pellora::keeper {
namespace {

using namespace std::chrono_literals;
using Action = SupervisionAction;
using wire::Control;

// Calls the keeper's supervision functions directly on a KeeperState whose clock returns now_, so
// no test has to wait for a time limit. The usual path is to add sessions by hand, attach a
// client, end its connection with keeper_after_disconnect, move now_ and compare the step that
// keeper_supervise_check returns. A check also changes the state, for it records restarts, so
// checks must run in the order of time. What the functions write to the log is read back from the
// test's own folders. The last tests call the relaunch itself and look only at its log.
constexpr std::uint32_t kAppPid = 4242;
constexpr std::uint32_t kSidePid = 777;
constexpr const char* kAppExe = "/opt/pellora/pellora";

class Decisions : public ::testing::Test {
 protected:
  // The environment is overridden before any keeper function runs, so that the log lands in the
  // test's folders. The clock reads now_ through `this`, so the state must not be used once the
  // fixture is gone.
  Decisions() : env_(folders_) {
    state_->clock = [this] { return now_; };
  }

  // Attaches a client the way a connection does; its generation.
  std::uint64_t attach(std::vector<std::string> relaunch, std::uint32_t pid = kAppPid,
                       std::string exe = kAppExe) {
    // The returned generation names this one connection. Handing it to keeper_after_disconnect
    // lets the keeper tell the end of the current client from the end of one already replaced.
    Control::Hello hello;
    hello.protocol = wire::kKeeperProtocol;
    hello.pid = pid;
    hello.exe = std::move(exe);
    hello.relaunch = std::move(relaunch);
    // keeper_attach_app is called with the lock held, unlike keeper_supervise_check,
    // keeper_handle_control and keeper_after_disconnect, which these tests call without it.
    std::lock_guard lock(state_->lock);
    return keeper_attach_app(*state_, app_queue_, keeper_welcome_identity(*state_), hello, nullptr);
  }

  // The session has no process behind it; the `exited` flag alone makes it count as live or ended.
  void add_session(const std::string& id, bool exited) {
    auto session = std::make_unique<KeeperSession>();
    session->exited = exited;
    std::lock_guard lock(state_->lock);
    state_->sessions[id] = std::move(session);
  }

  // Sends the message as a second process would, with its own pid and queue, so the attached app
  // stays the attached one.
  void side(Control message) {
    keeper_refresh_app(state_, side_queue_, wire::KeeperFrame{std::move(message)}, kSidePid,
                       "/usr/bin/pellora");
  }

  SupervisionStep check() { return keeper_supervise_check(*state_); }
  // Sets the clock to a fixed distance from `from` and not from the last check, so the times in a
  // row of calls do not add up.
  Action check_at(std::chrono::nanoseconds since, KeeperInstant from) {
    now_ = from + since;
    return check().action;
  }

  std::string log() const { return keeper_test::read_file(folders_.log_path()); }
  // Gives a copy made under the lock, so a test can look at it without holding the lock and later
  // calls do not change it.
  AppLifecycle lifecycle() {
    std::lock_guard lock(state_->lock);
    return state_->lifecycle;
  }

  // env_ is built from folders_ and both queues from io_, so these must be declared first. No test
  // runs io_; it only supplies the executor.
  keeper_test::UserFolders folders_;
  keeper_test::ProcessEnvOverride env_;
  boost::asio::io_context io_;
  std::shared_ptr<OutgoingQueue> app_queue_ = std::make_shared<OutgoingQueue>(io_.get_executor());
  OutgoingQueue side_queue_{io_.get_executor()};
  std::shared_ptr<KeeperState> state_ = std::make_shared<KeeperState>();
  KeeperInstant now_ = KeeperInstant{} + 10'000s;
};

// ---- what happens after a client leaves ----

struct Departure {
  // Also becomes part of the gtest name, so it must be unique and free of spaces and signs. The
  // fields after `live_session` have defaults or may be left empty, which lets a row without a
  // restart stop after its checks.
  const char* name;
  std::vector<std::string> relaunch;
  bool live_session = true;
  bool handoff_ready = false;
  // A refresh naming the client, taken this long before it leaves.
  std::optional<std::chrono::nanoseconds> refreshed_before;
  const char* reason = "no goodbye";
  // Checks after the departure: when, and what each decides.
  std::vector<std::pair<std::chrono::nanoseconds, Action>> checks;
  // For the restart among the checks: its arguments, environment and whether it is counted.
  std::vector<std::string> args = {};
  bool clean = false;
  // Whether the restart enters lifecycle().restarts, the list whose length leads to giving up.
  bool counted = true;
};

// gtest finds this by the type of its argument and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

class AfterDeparture : public Decisions, public ::testing::WithParamInterface<Departure> {};

TEST_P(AfterDeparture, DecidesAtTheEdge) {
  const Departure& d = GetParam();
  // An ended session is there in every row. It must not count as live: the rows without a live
  // session still reach IdleExit.
  add_session("ended", true);
  if (d.live_session) add_session("live", false);
  const auto generation = attach(d.relaunch);
  // Must lie between the attach and the disconnect, since an attach clears the handoff mark and
  // the disconnect already logs the reason.
  if (d.handoff_ready) {
    keeper_handle_control(state_, app_queue_, wire::KeeperFrame{Control{Control::HandoffReady{}}});
  }
  const KeeperInstant attached_at = now_;
  if (d.refreshed_before) {
    // The refresh is taken at the time of the attach, then the clock moves on, so the client
    // leaves exactly `refreshed_before` later, for example 15 s or 15 s and 1 ns.
    side(Control{Control::Refresh{kAppPid}});
    now_ = attached_at + *d.refreshed_before;
  }
  keeper_after_disconnect(*state_, generation, kAppPid);
  EXPECT_NE(log().find(fmt::format("app pid={} left ({})", kAppPid, d.reason)), std::string::npos)
      << log();

  const KeeperInstant left_at = now_;
  // The times count from the departure. They must rise, and a restart comes last, because it is
  // recorded and would change what later checks decide.
  for (const auto& [since, expected] : d.checks) {
    now_ = left_at + since;
    SupervisionStep step = check();
    EXPECT_EQ(step.action, expected) << "at +" << since.count() << " ns";
    if (step.action == Action::Restart) {
      EXPECT_EQ(step.exe, kAppExe);
      EXPECT_EQ(step.args, d.args);
      EXPECT_EQ(step.clean, d.clean);
      EXPECT_EQ(lifecycle().restarts.size(), d.counted ? 1u : 0u);
    }
  }
}

// With "--keep-environment" a restart is expected not to be clean, so a clean one in a row that
// uses this list comes from the refresh alone.
const std::vector<std::string> kHeadlessKeep = {"--headless", "--keep-environment"};

// A limit is reached at its exact value: after a crash 999 ms still waits and 1 s restarts. The
// other limits are 60 s after a handoff, 30 s for a service and 10 s for idling. Restart arguments
// are rebuilt and not copied: "--keep-me" is dropped, "--headless" moves to the front, and
// "--service" yields none. A refresh up to 15 s before the departure brings the app back even
// without sessions, clean and not counted, though not a service.
INSTANTIATE_TEST_SUITE_P(
    Table, AfterDeparture,
    ::testing::Values(
        Departure{"CrashWithALiveSession", kHeadlessKeep, true, false, std::nullopt, "no goodbye",
                  {{0ns, Action::Wait}, {999ms, Action::Wait}, {1s, Action::Restart}},
                  kHeadlessKeep, false},
        Departure{"FlagsInTheirFixedOrderAndCleanByDefault",
                  {"--keep-me", "--clean-environment", "--headless"}, true, false, std::nullopt,
                  "no goodbye", {{1s, Action::Restart}}, {"--headless", "--clean-environment"}, true},
        Departure{"AfterHandoffReadyTheGraceIs60s", kHeadlessKeep, true, true, std::nullopt,
                  "handoff", {{1s, Action::Wait}, {59'999ms, Action::Wait}, {60s, Action::Restart}},
                  kHeadlessKeep, false},
        Departure{"AServiceGets30s", {"--service"}, true, false, std::nullopt, "no goodbye",
                  {{29'999ms, Action::Wait}, {30s, Action::Restart}}, {}, true},
        Departure{"NoLiveSessionEndsTheKeeperAfter10s", kHeadlessKeep, false, false, std::nullopt,
                  "no goodbye",
                  {{0ns, Action::Wait}, {1s, Action::Wait}, {9'999ms, Action::Wait},
                   {10s, Action::IdleExit}}},
        Departure{"RefreshedWithin15sComesBackCleanWithoutSessions", kHeadlessKeep, false, false,
                  15s, "closed by a refresh",
                  {{0ns, Action::Wait}, {999ms, Action::Wait}, {1s, Action::Restart}},
                  kHeadlessKeep, true, false},
        Departure{"RefreshedMoreThan15sBeforeIsACrash", kHeadlessKeep, true, false,
                  15s + 1ns, "no goodbye", {{1s, Action::Restart}}, kHeadlessKeep, false},
        Departure{"RefreshedAt16sWithoutSessionsIsIdle", kHeadlessKeep, false, false, 16s,
                  "no goodbye", {{0ns, Action::Wait}, {9s, Action::Wait}, {10s, Action::IdleExit}}},
        Departure{"ARefreshedServiceWithoutSessionsIsIdle", {"--service"}, false, false, 1s,
                  "closed by a refresh", {{0ns, Action::Wait}, {10s, Action::IdleExit}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- restarts that count ----

class RestartWindow : public Decisions,
                      public ::testing::WithParamInterface<std::pair<std::chrono::nanoseconds, Action>> {};

// Three restarts, each followed by a client that attaches and leaves at once; the fourth departure
// gives up while the first restart lies at most 300 s back, and restarts once it is older.
TEST_P(RestartWindow, TheFourthDepartureGivesUpWithin300s) {
  const auto [first_to_fourth, expected] = GetParam();
  add_session("live", false);
  auto generation = attach(kHeadlessKeep);
  KeeperInstant first_restart{};
  // Each round takes 1.1 s: the client leaves, is restarted 1 s later and attaches after another
  // 100 ms. The restarts so lie 1.0, 2.1 and 3.2 s after the start.
  for (int restart = 1; restart <= 3; ++restart) {
    keeper_after_disconnect(*state_, generation, kAppPid);
    now_ += 1s;
    ASSERT_EQ(check().action, Action::Restart) << "restart " << restart;
    if (restart == 1) first_restart = now_;
    now_ += 100ms;
    generation = attach(kHeadlessKeep);
  }
  // Three attaches have followed the restarts and the list still holds all of them, so attaching
  // does not clear the count.
  EXPECT_EQ(lifecycle().restarts.size(), 3u);
  keeper_after_disconnect(*state_, generation, kAppPid);
  // Measured from the first restart. At 300 s all three still count and the keeper gives up; 1 ns
  // later the first one drops out, two remain and a restart is allowed. The 1 s wait after the
  // fourth departure is long over in both cases.
  now_ = first_restart + first_to_fourth;
  EXPECT_EQ(check().action, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartWindow,
                         ::testing::Values(std::pair{300s, Action::GiveUp},
                                           std::pair{300s + 1ns, Action::Restart}),
                         [](const auto& info) {
                           // The name follows from the expected action, so a further row with the
                           // same action would clash.
                           return info.param.second == Action::GiveUp ? "Exactly300sStillCounts"
                                                                      : "OlderThan300sIsDropped";
                         });

TEST_F(Decisions, AClientThatNeverComesBackIsTriedEvery60sUntilTheThirdCountedRestart) {
  add_session("live", false);
  const auto generation = attach(kHeadlessKeep);
  keeper_after_disconnect(*state_, generation, kAppPid);
  const KeeperInstant left = now_;
  // No client attaches again, so each next try counts 60 s from the last restart: 1 s, 61 s and
  // 121 s. 60.999 s is 1 ms too early. At 181 s the first restart is 180 s old and still counts,
  // so three are on the list and the keeper gives up.
  EXPECT_EQ(check_at(1s, left), Action::Restart);
  EXPECT_EQ(check_at(1s + 59'999ms, left), Action::Wait);
  EXPECT_EQ(check_at(61s, left), Action::Restart);
  EXPECT_EQ(check_at(121s, left), Action::Restart);
  EXPECT_EQ(check_at(181s, left), Action::GiveUp);
}

TEST_F(Decisions, ALiveSessionWithoutAnyClientEverGivesUp) {
  add_session("orphan", false);
  const KeeperInstant start = now_;
  EXPECT_EQ(check_at(0ns, start), Action::Wait);
  EXPECT_EQ(check_at(999ms, start), Action::Wait);
  // No Hello ever named a program or its arguments, so there is nothing to start at the moment
  // when a known client would be restarted.
  EXPECT_EQ(check_at(1s, start), Action::GiveUp);
}

TEST_F(Decisions, AnAttachedClientHoldsEverythingAndAttachingClearsTheMarksButNotTheCount) {
  // Idle and attached: nothing is decided and the idle clock does not run.
  EXPECT_EQ(check().action, Action::Wait);
  attach(kHeadlessKeep);
  // 60 s is far beyond the 10 s idle limit. The check before the attach saw no client, and an idle
  // clock still running from then would give IdleExit here.
  now_ += 60s;
  EXPECT_EQ(check().action, Action::Wait);
  EXPECT_FALSE(lifecycle().idle_since);

  // A refresh, its departure and its restart: clean_next is set and survives the next attach.
  add_session("live", false);
  std::uint64_t generation = attach(kHeadlessKeep);
  side(Control{Control::Refresh{kAppPid}});
  keeper_after_disconnect(*state_, generation, kAppPid);
  now_ += 1s;
  ASSERT_EQ(check().action, Action::Restart);
  {
    std::lock_guard lock(state_->lock);
    AppLifecycle& marks = state_->lifecycle;
    // The marks are set by hand, so that the attach below is what clears them and not the restart
    // before it.
    marks.handoff = true;
    marks.closed_by_refresh = true;
    marks.refresh_at = now_;
    marks.idle_since = now_;
  }
  // Another pid, program and argument list, so that a value left over from the earlier client
  // would show.
  attach({"--headless"}, kAppPid + 1, "/opt/other/pellora");

  AppLifecycle after = lifecycle();
  EXPECT_EQ(after.exe, "/opt/other/pellora");
  EXPECT_EQ(after.relaunch, std::vector<std::string>{"--headless"});
  EXPECT_FALSE(after.handoff);
  EXPECT_FALSE(after.closed_by_refresh);
  EXPECT_FALSE(after.refresh_at);
  EXPECT_FALSE(after.app_gone_since);
  EXPECT_FALSE(after.last_restart);
  EXPECT_FALSE(after.idle_since);
  EXPECT_TRUE(after.clean_next);
  // Still the pid that the refresh named, although the client attached now has another one.
  EXPECT_EQ(after.refresh_pid, kAppPid);
  EXPECT_TRUE(after.restarts.empty());  // the refreshed restart was not counted
}

TEST_F(Decisions, TheEndOfAReplacedClientChangesNothing) {
  add_session("live", false);
  const auto first = attach(kHeadlessKeep, kAppPid);
  // This mark belongs to the first client. The second attach must drop it, or the last departure
  // would be logged as "handoff" and not as "no goodbye".
  keeper_handle_control(state_, app_queue_, wire::KeeperFrame{Control{Control::HandoffReady{}}});
  const auto second = attach(kHeadlessKeep, kAppPid + 1);
  const std::string before = log();

  // The first client's generation is no longer the current one, so its end must neither detach the
  // second client nor start the clock of a departure nor write to the log.
  keeper_after_disconnect(*state_, first, kAppPid);
  {
    std::lock_guard lock(state_->lock);
    ASSERT_TRUE(state_->app);
    EXPECT_EQ(state_->app->generation, second);
    EXPECT_FALSE(state_->lifecycle.app_gone_since);
  }
  EXPECT_EQ(log(), before);
  // 120 s exceeds even the 60 s grace of a handoff, so a departure noted by mistake would lead to
  // a restart here.
  now_ += 120s;
  EXPECT_EQ(check().action, Action::Wait);

  keeper_after_disconnect(*state_, second, kAppPid + 1);
  EXPECT_NE(log().find(fmt::format("app pid={} left (no goodbye)", kAppPid + 1)), std::string::npos);
}

// ---- the restart itself ----

struct Relaunch {
  const char* name;
  std::string exe;
  bool clean;
  // Pieces of text that must each appear somewhere in the log; neither their order nor other lines
  // are checked.
  std::vector<std::string> lines;
};

void PrintTo(const Relaunch& r, std::ostream* os) { *os << r.name; }

class RelaunchLog : public Decisions, public ::testing::WithParamInterface<Relaunch> {};

TEST_P(RelaunchLog, SaysWhatItStartsAndWhatFailed) {
  const Relaunch& r = GetParam();
  // This really tries to start the program, so the table needs one path that does not exist and
  // one harmless program that ends at once.
  keeper_relaunch_clean_environment(r.exe, {"--headless", "--keep-environment"}, r.clean);
  const std::string text = log();
  for (const auto& line : r.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

// Both rows pass "--keep-environment", yet the second is logged as a clean start: the `clean`
// argument decides, and the argument list is handed on as it is. A start that fails leaves two
// lines, the attempt and then the system's error text.
INSTANTIATE_TEST_SUITE_P(
    Table, RelaunchLog,
    ::testing::Values(
        Relaunch{"MissingProgram", "/nonexistent/pellora", false,
                 {"relaunching the app: /nonexistent/pellora [\"--headless\", \"--keep-environment\"]",
                  "relaunch failed: could not start /nonexistent/pellora: No such file or directory"}},
        Relaunch{"CleanEnvironment", "/bin/true", true,
                 {"relaunching the app in a clean environment: /bin/true [\"--headless\", "
                  "\"--keep-environment\"]"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::keeper
