// The ownership decision: its rules as a table, the claim loop against a scripted holder on a fake
// clock, and the exit codes of control-client errors.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/control/control_ops.h"
#include "host/control/control_server.h"
#include "common/debug_log.h"
#include "host/lifecycle/host_ownership.h"
#include "host_fixture.h"

namespace pellora::state {
namespace {

using namespace std::chrono_literals;
using D = OwnershipDecision;
using K = OwnershipDecision::Kind;

// Pins how a starting host deals with a control socket that may already be held, from the pure
// decision up to real processes. The decision weighs the start kind, who holds the socket, the
// time gone by and which pids were already asked or ended. The claim loop feeds it through
// injected steps, so those tests run on fake time and touch no process. The conversation test then
// runs a real control server in this process and checks which process an answer may lead to. The
// last two tests cover start arguments and exit codes.
Owner owner_of(std::uint32_t pid, bool same_session, bool legacy_ui) {
  Owner owner;
  owner.pid = pid;
  owner.same_session = same_session;
  owner.legacy_ui = legacy_ui;
  return owner;
}

// The rules overlap, so their order decides. A same-session owner that is no legacy UI gets GiveUp
// even at 100 s, which puts that rule before the 44 s limit; a legacy UI owner at 45 s gets
// RunUnowned, which puts the limit before asking.
TEST(OwnershipDecide, RulesInOrder) {
  struct Row {
    const char* name;
    StartKind kind;
    bool claimed;
    std::optional<Owner> owner;
    // Whole seconds since the start, tried on both sides of each limit: session zero retries at 29
    // and gives up at 30, while an interactive start still retries at 44 and runs unowned at 45.
    std::uint64_t elapsed;
    // The pid asked to leave, then the pid ended, both compared with the present owner, 42. {41,
    // none} asks, because another process was asked before; {42, none} moves on to Terminate; {42,
    // 7} still terminates, because 7 was another process; {42, 42} leaves nothing to do but wait.
    ClaimMemory memory;
    D want;
  };
  const Owner app_here = owner_of(42, true, false);
  const Owner ui_here = owner_of(42, true, true);
  const Owner elsewhere = owner_of(42, false, false);
  const std::vector<Row> rows = {
      {"claimed", StartKind::Interactive, true, std::nullopt, 0, {}, {K::Own, 0}},
      {"com always runs unowned", StartKind::ComEmbedding, false, app_here, 0, {}, {K::RunUnowned, 0}},
      {"session zero retries", StartKind::SessionZero, false, std::nullopt, 29, {}, {K::Retry, 0}},
      {"session zero gives up at 30", StartKind::SessionZero, false, std::nullopt, 30, {}, {K::GiveUp, 0}},
      {"same-session app is left be", StartKind::Interactive, false, app_here, 0, {}, {K::GiveUp, 0}},
      {"same-session app even late", StartKind::Interactive, false, app_here, 100, {}, {K::GiveUp, 0}},
      {"44 s is not past 44", StartKind::Interactive, false, std::nullopt, 44, {}, {K::Retry, 0}},
      {"past 44 s runs unowned", StartKind::Interactive, false, std::nullopt, 45, {}, {K::RunUnowned, 0}},
      {"past 44 s with a ui owner", StartKind::Interactive, false, ui_here, 45, {}, {K::RunUnowned, 0}},
      {"ui owner is asked", StartKind::Interactive, false, ui_here, 0, {}, {K::AskToLeave, 42}},
      {"other session is asked", StartKind::Interactive, false, elsewhere, 0, {}, {K::AskToLeave, 42}},
      {"a new pid is asked", StartKind::Interactive, false, elsewhere, 3, {41, std::nullopt}, {K::AskToLeave, 42}},
      {"asked, then ended", StartKind::Interactive, false, elsewhere, 20, {42, std::nullopt}, {K::Terminate, 42}},
      {"another pid was ended", StartKind::Interactive, false, elsewhere, 20, {42, 7}, {K::Terminate, 42}},
      {"ended already: wait", StartKind::Interactive, false, elsewhere, 25, {42, 42}, {K::Retry, 0}},
  };
  for (const auto& row : rows) {
    ClaimState state{row.claimed, row.owner};
    EXPECT_EQ(ownership_decide(row.kind, state, row.elapsed, row.memory), row.want)
        << row.name << ": " << decision_text(ownership_decide(row.kind, state, row.elapsed, row.memory));
  }
}

// A holder of the socket as the loop sees it, on a fake clock: it answers hello (or not), leaves
// when asked (or not), and is gone once ended.
struct ScriptedHolder {
  std::optional<Owner> answers;  // what hello says; none: no answer
  bool leaves_when_asked = false;
  bool create_fails = false;
  std::optional<std::string> ask_error;

  // What create goes by: Held while true, Claimed once the holder has left or was ended.
  bool present = true;
  // The loop's whole time. It moves in sleep and wait_exit alone, so creating, probing and asking
  // take no time and the elapsed times in the tests come out exact.
  ClaimSteps::Clock::time_point now{};
  int probes = 0;
  int asks = 0;
  int ends = 0;
  std::vector<std::string> lines;

  // The steps capture this, so the holder must stay alive and in place while the loop runs. The
  // tests keep it as a local and read its counters afterwards.
  ClaimSteps steps() {
    ClaimSteps s;
    s.now = [this] { return now; };
    s.sleep = [this](std::chrono::milliseconds pause) { now += pause; };
    s.create = [this](std::string& error) {
      if (create_fails) {
        error = "the link folder is refused";
        return CreateOutcome::Failed;
      }
      return present ? CreateOutcome::Held : CreateOutcome::Claimed;
    };
    s.probe = [this] {
      ++probes;
      return answers;
    };
    // Counted before the refusal is returned, so a request that fails still shows in asks.
    s.ask_to_leave = [this](std::uint32_t pid) -> Expected<std::uint32_t> {
      ++asks;
      if (ask_error) return unexpected(*ask_error);
      return pid;
    };
    // A holder that obeys is gone after 300 ms, whatever the timeout; one that does not uses up
    // the whole timeout. Waiting alone does not make it leave: it must have been asked first.
    s.wait_exit = [this](const Owner&, std::chrono::milliseconds timeout) {
      if (asks > 0 && leaves_when_asked) {
        now += 300ms;
        present = false;
        return true;
      }
      now += timeout;
      return false;
    };
    s.terminate = [this](const Owner&) {
      ++ends;
      present = false;
    };
    s.log = [this](std::string_view line) { lines.emplace_back(line); };
    return s;
  }

  // Compares whole lines, not parts of them, so the tests pin the exact wording of the log.
  bool logged(std::string_view text) const {
    for (const auto& line : lines) {
      if (line == text) return true;
    }
    return false;
  }
};

constexpr std::string_view kPipe = "pellora-ctl-1000";

// The complete list of lines is compared, so a further pass that logged anything would fail the
// test, and zero asks shows that the owner was left undisturbed.
TEST(OwnershipClaimLoop, SameSessionHostIsLeftBe) {
  ScriptedHolder holder;
  holder.answers = owner_of(42, true, false);
  auto result = ownership_claim_loop(StartKind::Interactive, kPipe, holder.steps());
  EXPECT_EQ(result.kind, ClaimResult::Kind::GiveUp);
  EXPECT_EQ(holder.asks, 0);
  EXPECT_EQ(holder.lines, (std::vector<std::string>{
                              "pellora-ctl-1000 is held (Held(Some(Owner { pid: 42, same_session: "
                              "true, legacy_ui: false }))); Interactive start: GiveUp",
                              "another instance owns the host; this start leaves it be",
                              "headless start: exiting"}));
}

// This owner is in the same session too, but legacy_ui is set, and that alone turns the GiveUp of
// the test above into a request to leave. The holder ignores the request, which leads through the
// full wait to terminate.
TEST(OwnershipClaimLoop, LegacyUiOwnerIsAskedThenEnded) {
  ScriptedHolder holder;
  holder.answers = owner_of(42, true, true);
  auto result = ownership_claim_loop(StartKind::Interactive, kPipe, holder.steps());
  ASSERT_EQ(result.kind, ClaimResult::Kind::Own);
  EXPECT_EQ(holder.asks, 1);
  EXPECT_EQ(holder.ends, 1);
  // Asked, waited the whole 20 s, ended, then claimed on the next pass.
  EXPECT_EQ(result.elapsed_ms, 20'000u);
  EXPECT_TRUE(holder.logged("owner pid 42 did not exit; ending it"));
  EXPECT_TRUE(holder.logged(fmt::format("pid {} owns the host after 20000ms", ::getpid())));
  EXPECT_EQ(holder.lines.front(),
            "pellora-ctl-1000 is held (Held(Some(Owner { pid: 42, same_session: true, legacy_ui: "
            "true }))); Interactive start: AskToLeave { pid: 42 }");
}

// The holder keeps the socket but answers no hello, so there is no pid to ask or to end and
// retrying is all that is left. At 44.75 s the whole seconds are still 44; the pass at 45 s comes
// 180 pauses after the first and is the 181st.
TEST(OwnershipClaimLoop, SilentOwnerMakesTheStartRunUnownedAfter44Seconds) {
  ScriptedHolder holder;
  auto result = ownership_claim_loop(StartKind::Interactive, kPipe, holder.steps());
  EXPECT_EQ(result.kind, ClaimResult::Kind::RunUnowned);
  // Every 250 ms from 0 s up to 45 s, where "more than 44 whole seconds" first holds.
  EXPECT_EQ(holder.probes, 181);
  EXPECT_EQ(holder.now, ClaimSteps::Clock::time_point{} + 45s);
  EXPECT_EQ(holder.lines.front(), "pellora-ctl-1000 is held (Held(None)); Interactive start: Retry");
  EXPECT_TRUE(holder.logged("the owner would not let go; running without pellora-ctl-1000"));
  EXPECT_TRUE(holder.logged(
      "RUNNING WITHOUT THE CONTROL PIPE (the owner would not let go): the command line cannot reach "
      "this instance, no later start can take over from it, and another instance may be serving the "
      "phones as well"));
}

// The counts tell the paths apart. An interactive pass that finds the socket held probes once, and
// the pass that claims it does not probe: an owner that leaves costs 1 probe, one that refuses
// costs 2, the second before it is ended.
TEST(OwnershipClaimLoop, OtherOutcomes) {
  struct Row {
    const char* name;
    StartKind kind;
    std::function<void(ScriptedHolder&)> setup;
    ClaimResult::Kind want;
    std::vector<std::string> lines;  // each must be logged
    int probes;
    int asks;
  };
  const std::vector<Row> rows = {
      {"an owner of another session leaves when asked", StartKind::Interactive,
       [](ScriptedHolder& h) {
         h.answers = owner_of(42, false, false);
         h.leaves_when_asked = true;
       },
       ClaimResult::Kind::Own,
       {fmt::format("pid {} owns the host after 300ms", ::getpid())}, 1, 1},
      {"a refused takeover is logged and waited out", StartKind::Interactive,
       [](ScriptedHolder& h) {
         h.answers = owner_of(42, false, false);
         // The request fails, yet the pid counts as asked: when the same owner is found again it
         // is ended, not asked a second time, so asks stays at 1.
         h.ask_error = "the Pellora host did not answer in time";
       },
       ClaimResult::Kind::Own,
       {"owner pid 42 did not take the takeover: the Pellora host did not answer in time",
        "owner pid 42 did not exit; ending it"},
       2, 1},
      {"a COM start never probes", StartKind::ComEmbedding,
       [](ScriptedHolder& h) { h.answers = owner_of(42, true, false); }, ClaimResult::Kind::RunUnowned,
       {"a COM -Embedding start leaves the owner be; running without pellora-ctl-1000"}, 0, 0},
      {"a creation failure runs unowned with its reason", StartKind::Interactive,
       [](ScriptedHolder& h) { h.create_fails = true; }, ClaimResult::Kind::RunUnowned,
       {"could not create pellora-ctl-1000: the link folder is refused",
        "the link folder is refused; running without pellora-ctl-1000"},
       0, 0},
  };
  for (const auto& row : rows) {
    // A fresh holder for each row, since its clock, counters and presence carry over from one use
    // to the next.
    ScriptedHolder holder;
    row.setup(holder);
    auto result = ownership_claim_loop(row.kind, kPipe, holder.steps());
    EXPECT_EQ(result.kind, row.want) << row.name;
    for (const auto& line : row.lines) EXPECT_TRUE(holder.logged(line)) << row.name << ": " << line;
    EXPECT_EQ(holder.probes, row.probes) << row.name;
    EXPECT_EQ(holder.asks, row.asks) << row.name;
  }
}

// A holder's answers name a pid; the starting host waits for and ends only the process that serves
// the control socket, pinned when it connected, and only when the answer names that very process.
// The holder here is this test's own control server; a bystander stands for any other process.
TEST(OwnershipConversations, OnlyTheSocketsOwnServerIsPinned) {
  // The folders come first because the environment override is built from them. Locals are
  // destroyed in reverse order, so the override ends while the folders still exist.
  host_main_test::HostFolders folders;
  host_main_test::EnvOverride env(folders);
  // Sleeps far longer than the 10 s limit checked below, so if it is gone by then, something ended
  // it.
  keeper_test::Process bystander({"/bin/sleep", "60"}, folders.env(), folders.base() + "/sleep.out");
  ASSERT_TRUE(bystander.started());
  const auto bystander_pid = static_cast<std::uint32_t>(bystander.pid());
  const auto me = static_cast<std::uint32_t>(::getpid());

  constexpr std::string_view kName = "pellora-ctl-pinning";
  auto claimed = control::control_pipe_create_first_instance(kName);
  ASSERT_TRUE(claimed && std::holds_alternative<control::ControlFirstInstance>(*claimed));
  // The test changes the pid while the server may be answering, hence the atomic. The shared_ptr
  // keeps it alive for as long as a copy of the handler exists.
  auto named = std::make_shared<std::atomic<std::uint32_t>>(me);
  control::ControlHandler handler = [named](control::Request, control::ControlCaller,
                                            control::ControlEventSink) {
    // The request itself is not looked at: hello and takeover get the same answer, naming
    // whichever pid the test has stored last.
    const std::uint32_t pid = named->load();
    // The pid goes in as a parameter, not as a capture. A coroutine copies its parameters into its
    // frame, while captures stay in the lambda object, here a temporary that is gone before the
    // lazily started awaitable runs.
    return [](std::uint32_t pid) -> boost::asio::awaitable<control::OpOutcome> {
      co_return control::OpOutcome{nlohmann::json{{"pid", pid}, {"action", "end"}, {"mode", "app"}}, {}};
    }(pid);
  };
  // The claimed instance is moved into the server, so claimed must not be used after this.
  auto server = control::control_server_start(
      std::move(std::get<control::ControlFirstInstance>(*claimed)), handler);
  const std::string pipe(kName);

  struct Row {
    const char* what;
    std::uint32_t named;
    bool pinned;
  } rows[] = {{"the server itself", me, true}, {"another process", bystander_pid, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    named->store(row.named);
    auto probed = ownership_probe_owner(pipe);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->pid, row.named);
    auto asked = ownership_ask_owner_to_leave(pipe);
    ASSERT_TRUE(asked) << control::control_client_error_text(asked.error());
    EXPECT_EQ(asked->pid, row.named);
    // Both ways of learning the owner must agree. The pid repeats whatever the answer said, while
    // process is set just when that pid is the one serving the socket.
    for (const Owner* owner : {&*probed, &*asked}) {
      EXPECT_EQ(static_cast<bool>(owner->process), row.pinned);
      if (owner->process) {
        EXPECT_EQ(owner->process->pid(), static_cast<pid_t>(me));
      }
    }
  }

  // The whole takeover against an answer that names the bystander: nothing is waited for, nothing
  // is ended.
  named->store(bystander_pid);
  // Real time, since real processes are involved. The 10 s allowed below are half of the 20 s that
  // the claim loop was seen to give an owner that stays.
  const auto started = std::chrono::steady_clock::now();
  auto owner = ownership_takeover_owner(pipe);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, bystander_pid);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the bystander was waited for";
  EXPECT_TRUE(keeper_test::process_running(bystander.pid())) << "the bystander was ended";
  EXPECT_TRUE(keeper_test::wait_file_contains(
      debug_log_path(), fmt::format("the takeover answer names pid {}, but pid {} serves the "
                                      "control pipe; pid {} is neither waited for nor ended",
                                      bystander_pid, me, bystander_pid)))
      << keeper_test::read_file(debug_log_path());
}

// Case is ignored, but the whole argument must match: "-Embeddings" has one letter too many and
// leaves the start Interactive.
TEST(OwnershipStartKind, EmbeddingInAnyCase) {
  EXPECT_EQ(start_kind_from_args({"pellora", "-EMBEDDING"}), StartKind::ComEmbedding);
  EXPECT_EQ(start_kind_from_args({"pellora", "-embedding"}), StartKind::ComEmbedding);
  EXPECT_EQ(start_kind_from_args({"pellora", "--host", "-Embeddings"}), StartKind::Interactive);
}

// Host errors are told apart by their code: "expired" shares 4 with a client timeout,
// "invalid_args" gives 2, and "unavailable" and "failed" end at 1 together with the trust, I/O and
// unexpected-answer errors. A host that is not running has 3 to itself.
TEST(ControlErrorExitCode, ByKindAndHostCode) {
  using E = control::ControlClientError;
  struct Row {
    E error;
    int code;
  };
  const std::vector<Row> rows = {
      {E::not_running(), 3},
      {E::timed_out(), 4},
      {E::host_error({"expired", "the pairing offer ran out"}), 4},
      {E::host_error({"invalid_args", "scope is required"}), 2},
      {E::host_error({"unavailable", "status is not available in this build yet"}), 1},
      {E::host_error({"failed", "the host gave no reason"}), 1},
      {E::not_trusted("pid 7 runs as uid 65534"), 1},
      {E::io("Broken pipe"), 1},
      {E::unexpected_answer("unreadable reply: x"), 1},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(control_error_exit_code(row.error), row.code) << control::control_client_error_text(row.error);
  }
}

}  // namespace
}  // namespace pellora::state
