// Sessions of a real keeper: the order of output and exit, attach after the end, close, shutdown,
// spawns that cannot start, the environment a session gets and resizes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

// Runs a real keeper over its socket and judges it by the frames, log lines and process states it
// leaves. SetUp gives each test its own folders, keeper and attached client. A test spawns
// sessions through that client, which keeps the frames it has read in `frames` and the output per
// session in `output`, so a check can look back as well as wait. To see what the keeper itself
// remembers, a test disconnects and attaches a new client, whose Welcome lists the sessions still
// held. A session that has ended stays in that list until a Close names it.
class KeeperSessions : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use client_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_TRUE(keeper_.listening()) << keeper_.log();
    client_ = connect_app(folders_);
    ASSERT_TRUE(client_);
  }

  // Reads for a while and gives every frame that arrived for `id` (data, or a message naming it).
  std::vector<wire::KeeperFrame> frames_for(Client& client, const std::string& id,
                                            std::chrono::milliseconds quiet) {
    // Taken before the read, so frames that came earlier are left out. The predicate is never
    // true, so no frame ends the read before the quiet time is over.
    const std::size_t from = client.frames.size();
    client.read_until([](const wire::KeeperFrame&) { return false; }, quiet);
    std::vector<wire::KeeperFrame> out;
    for (std::size_t i = from; i < client.frames.size(); ++i) {
      const auto& f = client.frames[i];
      // A frame holds one kind of message, so at most one of these three tests adds it and none is
      // listed twice. Other messages, such as a Resized for the same id, are passed over.
      if (auto* d = std::get_if<wire::KeeperData>(&f); d && d->id == id) out.push_back(f);
      if (auto* e = control_as<Control::Exited>(f); e && e->id == id) out.push_back(f);
      if (auto* g = control_as<Control::Grids>(f); g && g->id == id) out.push_back(f);
    }
    return out;
  }

  // The order matters: keeper_ is built from folders_, and destruction runs backwards, so the
  // client goes first, then the keeper, then the folders it works in.
  UserFolders folders_;
  Keeper keeper_{folders_};
  std::unique_ptr<Client> client_;
};

// The index of the last frame for which `match` holds, or -1.
template <class Pred>
long index_of_last(const std::vector<wire::KeeperFrame>& frames, Pred match) {
  // The test reads i before lowering it, so the unsigned index never wraps: three frames give 2,
  // 1, 0, and an empty list goes straight to -1.
  for (std::size_t i = frames.size(); i-- > 0;) {
    if (match(frames[i])) return static_cast<long>(i);
  }
  return -1;
}

TEST_F(KeeperSessions, ExitFollowsOutputAndAttachReplaysThenReportsTheExit) {
  // A few at once, so that the exit watch has every chance to overtake the output reader.
  const std::vector<std::string> ids = {"a",  "o1", "o2", "o3", "o4",  "o5",
                                        "o6", "o7", "o8", "o9", "o10", "o11"};
  std::uint64_t req = 0;
  for (const auto& id : ids) {
    auto s = client_->spawn(spawn_of(++req, id, {"sh", "-c", "echo hi; exit 7"}, folders_));
    ASSERT_TRUE(s && s->pid) << (s ? s->error.value_or("") : "no spawned");
  }
  // Counts over the whole history, because the exit of an early session can be read while a later
  // spawn is still waiting for its answer.
  auto ended = [&] {
    return std::count_if(client_->frames.begin(), client_->frames.end(),
                         [](const wire::KeeperFrame& f) { return control_as<Control::Exited>(f); });
  };
  // One deadline covers all twelve exits together; it does not start again with each frame.
  const auto deadline = Clock::now() + 5s;
  while (ended() < static_cast<long>(ids.size())) {
    ASSERT_TRUE(std::holds_alternative<wire::KeeperFrame>(client_->next(deadline)));
  }
  // Reads on after the last exit, so that output sent too late lands in `frames` and makes
  // last_data larger than exit_at below.
  client_->read_until([](const wire::KeeperFrame&) { return false; }, 300ms);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    long last_data = index_of_last(client_->frames, [&](const wire::KeeperFrame& f) {
      auto* d = std::get_if<wire::KeeperData>(&f);
      return d && d->id == id;
    });
    long exit_at = index_of_last(client_->frames, [&](const wire::KeeperFrame& f) {
      auto* e = control_as<Control::Exited>(f);
      return e && e->id == id;
    });
    ASSERT_GE(exit_at, 0);
    EXPECT_EQ(client_->frames[static_cast<std::size_t>(exit_at)],
              (wire::KeeperFrame{Control{Control::Exited{id, 7}}}));
    // The terminal turns the newline of echo into \r\n. This check also catches a session without
    // any output, for which last_data would be -1 and pass the order check.
    EXPECT_EQ(client_->output[id], "hi\r\n");
    EXPECT_LT(last_data, exit_at) << "output after exited";
    // "a" stays, as its replay is read later on; the others are closed so that they do not show up
    // in the next Welcome.
    if (id != "a") {
      ASSERT_TRUE(client_->send(Control{Control::Close{id}}));
    }
  }

  // The same when the console still holds output as the process ends: exited waits for it.
  auto f = client_->spawn(spawn_of(
      20, "f", {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' z; echo hi; exit 7"}, folders_));
  ASSERT_TRUE(f && f->pid);
  auto flood_exited =
      client_->wait_control<Control::Exited>([](const Control::Exited& e) { return e.id == "f"; });
  ASSERT_TRUE(flood_exited);
  EXPECT_EQ(flood_exited->code, 7u);
  // 300000 bytes of z plus the four of "hi\r\n". The z run has no newline, so the text ends in
  // "zhi\r\n".
  EXPECT_EQ(client_->output["f"].size(), 300000u + 4u);
  EXPECT_TRUE(client_->output["f"].ends_with("zhi\r\n"));
  EXPECT_TRUE(frames_for(*client_, "f", 300ms).empty());
  ASSERT_TRUE(client_->send(Control{Control::Close{"f"}}));

  auto b = client_->spawn(spawn_of(21, "b", {"sh", "-c", "kill -9 $$"}, folders_));
  ASSERT_TRUE(b && b->pid);
  auto killed = client_->saw_or_waits_control<Control::Exited>(
      [](const Control::Exited& e) { return e.id == "b"; });
  ASSERT_TRUE(killed);
  // A process ended by a signal is reported as 128 plus the signal's number: 128 + 9 = 137.
  EXPECT_EQ(killed->code, 137u);

  client_->disconnect();
  Control::Welcome welcome;
  auto later = connect_app(folders_, &welcome);
  ASSERT_TRUE(later);
  // Of the fourteen sessions spawned, o1 to o11 and "f" were closed, which leaves "a" and "b",
  // both ended. The loop looks at the id, so their order in the list is free.
  ASSERT_EQ(welcome.sessions.size(), 2u);
  for (const auto& s : welcome.sessions) {
    EXPECT_EQ(s.exited, s.id == "a" ? 7u : 137u) << s.id;
  }

  ASSERT_TRUE(later->send(Control{Control::Attach{"a"}}));
  auto replayed = frames_for(*later, "a", 500ms);
  // Exactly three frames: the grids, the whole kept output as one data frame, then the exit once
  // more. A replay split in two would fail here.
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_TRUE(control_as<Control::Grids>(replayed[0]));
  ASSERT_TRUE(std::holds_alternative<wire::KeeperData>(replayed[1]));
  const auto& bytes = std::get<wire::KeeperData>(replayed[1]).bytes;
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("hi"), std::string::npos);
  auto* exit_again = control_as<Control::Exited>(replayed[2]);
  ASSERT_TRUE(exit_again);
  EXPECT_EQ(exit_again->code, 7u);

  // An id the keeper does not keep: exited with code 1 and nothing else.
  const std::size_t before = later->frames.size();
  ASSERT_TRUE(later->send(Control{Control::Attach{"nosuch"}}));
  later->read_until([](const wire::KeeperFrame&) { return false; }, 300ms);
  ASSERT_EQ(later->frames.size(), before + 1);
  EXPECT_EQ(later->frames.back(), (wire::KeeperFrame{Control{Control::Exited{"nosuch", 1}}}));

  // Close answers nothing, and the session is gone for the next client.
  ASSERT_TRUE(later->send(Control{Control::Close{"a"}}));
  // The count is still before + 1 because the one new frame is the Exited for "nosuch"; the Close
  // has added nothing to it.
  later->read_until([](const wire::KeeperFrame&) { return false; }, 300ms);
  EXPECT_EQ(later->frames.size(), before + 1);
  later->disconnect();
  auto last = connect_app(folders_, &welcome);
  ASSERT_TRUE(last);
  ASSERT_EQ(welcome.sessions.size(), 1u);
  EXPECT_EQ(welcome.sessions[0].id, "b");
}

TEST_F(KeeperSessions, ShutdownWithKillAllEndsEverySessionAndTheKeeper) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto s = client_->spawn(spawn_of(10 + i, fmt::format("s{}", i), {"sleep", "100"}, folders_));
    ASSERT_TRUE(s && s->pid);
    pids.push_back(static_cast<pid_t>(*s->pid));
  }
  // Without this, sessions that had died early would let the final check pass although the
  // shutdown ended nothing.
  for (pid_t pid : pids) ASSERT_TRUE(process_running(pid));
  ASSERT_TRUE(client_->send(Control{Control::Shutdown{true}}));
  // The keeper's own exit is the point to wait for: the log and the session processes are looked
  // at only after it.
  auto code = keeper_.process().wait(30s);
  ASSERT_TRUE(code) << "the keeper still runs";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(keeper_.log().find("ending 2 session(s) and exiting: the app exited"),
            std::string::npos)
      << keeper_.log();
  // Each session process has ended (gone, or a zombie left to whoever adopted it).
  for (pid_t pid : pids) {
    auto state = process_state(pid);
    // The message reads *state only when the expectation fails, and then state holds a value.
    EXPECT_TRUE(!state || *state == 'Z') << "pid " << pid << " is in state " << *state;
  }
}

// The signal masks of /proc/<pid>/status ("SigIgn", "SigBlk") as numbers.
std::uint64_t signal_mask(pid_t pid, std::string_view field) {
  std::istringstream in(read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(std::string(field) + ":")) {
      // The number is hexadecimal and follows a tab, which stoull skips. Signal n is bit n - 1, so
      // on Linux SIGPIPE, number 13, alone reads as 1000, that is 1 << 12.
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  // All bits set when the file or the field cannot be found, so a failed read matches neither of
  // the values expected below and cannot pass for a good mask.
  return ~0ULL;
}

TEST_F(KeeperSessions, KeeperIgnoresSigpipeOnlyAndSessionsStartWithDefaultSignals) {
  // Signals 1 to 31; the C library keeps the first real-time ones for itself.
  constexpr std::uint64_t classic = (1ULL << 31) - 1;
  constexpr std::uint64_t sigpipe = 1ULL << (SIGPIPE - 1);
  EXPECT_EQ(signal_mask(keeper_.pid(), "SigIgn") & classic, sigpipe);
  auto s = client_->spawn(spawn_of(1, "sig", {"sleep", "30"}, folders_));
  ASSERT_TRUE(s && s->pid);
  // Ignored signals stay ignored across exec, so a session would inherit the keeper's ignored
  // SIGPIPE if it were not reset before the program starts.
  EXPECT_EQ(signal_mask(static_cast<pid_t>(*s->pid), "SigIgn") & classic, 0u);
  // Compared without the classic mask: the real-time signals must not be blocked either.
  EXPECT_EQ(signal_mask(static_cast<pid_t>(*s->pid), "SigBlk"), 0u);
}

// One spawn that must fail. `cwd` replaces the one set by spawn_of, even when it is empty, while
// `extra_env` is added after the variables already there.
struct BadSpawn {
  const char* name;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> extra_env;
  const char* error_holds;  // a part of the error text, or "" when any text will do
};

TEST_F(KeeperSessions, SpawnsThatCannotStartAnswerAtOnceAndLeaveNoSession) {
  using namespace std::string_literals;
  // The s suffix keeps all three bytes of "a\0b"; a plain literal turned into a std::string would
  // end at the NUL and make a valid argument.
  const std::vector<BadSpawn> cases = {
      {"missing program path", {"/nonexistent/pellora-prog"}, {}, {}, "/nonexistent/pellora-prog"},
      {"missing program on PATH", {"pellora-no-such-prog"}, {}, {}, "pellora-no-such-prog"},
      {"missing cwd", {"/bin/true"}, "/nonexistent-dir", {}, "cannot enter /nonexistent-dir"},
      {"empty argv", {}, {}, {}, ""},
      {"NUL in argv", {"/bin/echo", "a\0b"s}, {}, {}, ""},
      {"NUL in env value", {"/bin/true"}, {}, {{"FOO", "a\0b"s}}, ""},
      {"empty env name", {"/bin/true"}, {}, {{"", "x"}}, ""},
      {"env name with =", {"/bin/true"}, {}, {{"A=B", "x"}}, ""},
  };
  std::uint64_t req = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has its own number and so its own id, bad-101 to bad-108. The log line is
    // searched by id, so an earlier case cannot satisfy a later one.
    ++req;
    auto spawn = spawn_of(req, fmt::format("bad-{}", req), c.argv, folders_);
    spawn.cwd = c.cwd;
    for (const auto& e : c.extra_env) spawn.env.push_back(e);
    auto started = Clock::now();
    // The wait allows 2 s so that a slow answer still arrives and is reported by the 1 s check
    // below, apart from no answer at all.
    auto answer = client_->spawn(spawn, 2s);
    ASSERT_TRUE(answer) << "no spawned within 2 s";
    EXPECT_LT(Clock::now() - started, 1s);
    EXPECT_FALSE(answer->pid);
    ASSERT_TRUE(answer->error);
    EXPECT_FALSE(answer->error->empty());
    EXPECT_NE(answer->error->find(c.error_holds), std::string::npos) << *answer->error;
    EXPECT_TRUE(keeper_.wait_log(fmt::format("spawn failed id={}: ", spawn.id), 30s));
  }
  // A good spawn for contrast: the welcome lists it, and only it.
  auto good = client_->spawn(spawn_of(1, "good", {"sleep", "30"}, folders_));
  ASSERT_TRUE(good && good->pid);
  client_->disconnect();
  Control::Welcome welcome;
  // The client lives only for this statement; the Welcome it filled in is all that is needed.
  ASSERT_TRUE(connect_app(folders_, &welcome));
  ASSERT_EQ(welcome.sessions.size(), 1u);
  EXPECT_EQ(welcome.sessions[0].id, "good");
}

TEST_F(KeeperSessions, SessionGetsExactlyTheGivenEnvironment) {
  auto spawn = spawn_of(1, "env", {"env"}, folders_);
  // Replaces the whole list made by spawn_of, so anything else the session prints was added by the
  // keeper.
  spawn.env = {{"PATH", "/usr/bin:/bin"}, {"PELLORA_X", "one two"}, {"EMPTY", ""}};
  auto s = client_->spawn(spawn);
  ASSERT_TRUE(s && s->pid) << (s ? s->error.value_or("") : "");
  ASSERT_TRUE(client_->saw_or_waits_control<Control::Exited>(
      [](const Control::Exited& e) { return e.id == "env" && e.code == 0; }));
  // A multiset ignores the order but keeps duplicates, so a variable that is passed twice fails as
  // well as one that is added or lost.
  std::multiset<std::string> lines;
  std::istringstream in(client_->output["env"]);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.insert(line);
  }
  EXPECT_EQ(lines,
            (std::multiset<std::string>{"PATH=/usr/bin:/bin", "PELLORA_X=one two", "EMPTY="}));
}

TEST_F(KeeperSessions, ResizeToTheCurrentGridAddsNoEpochButIsAnswered) {
  auto s = client_->spawn(spawn_of(1, "r", {"sh", "-i"}, folders_, 80, 24));
  ASSERT_TRUE(s && s->pid);
  // The quotes keep the terminal's echo of the typed line from matching: it shows rea''dy, and
  // only the output of the command reads "ready".
  ASSERT_TRUE(client_->send_input("r", "echo rea''dy\r"));
  ASSERT_TRUE(client_->wait_output("r", "ready"));
  auto resize = [&](std::uint16_t cols, std::uint16_t rows) {
    SCOPED_TRACE(fmt::format("resize to {}x{}", cols, rows));
    ASSERT_TRUE(client_->send(Control{Control::Resize{"r", cols, rows}}));
    EXPECT_TRUE(client_->wait_control<Control::Resized>([&](const Control::Resized& r) {
      return r.id == "r" && r.cols == cols && r.rows == rows;
    }));
  };
  // The first call repeats the grid of the spawn and the third repeats the second. All three are
  // answered, but only the change to 100x30 adds an epoch, which makes two in total.
  resize(80, 24);
  resize(100, 30);
  resize(100, 30);
  ASSERT_TRUE(client_->send_input("r", "stty size\r"));
  // stty prints the rows first, so a grid of 100 columns and 30 rows reads "30 100".
  EXPECT_TRUE(client_->wait_output("r", "30 100"));

  ASSERT_TRUE(client_->send(Control{Control::Attach{"r"}}));
  auto grids = client_->wait_control<Control::Grids>();
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->grids.size(), 2u);
  EXPECT_EQ(grids->grids[0], (wire::GridEpoch{0, 80, 24}));
  // "ready" was put out before the resize, so the second epoch cannot begin at offset 0.
  EXPECT_GT(grids->grids[1].offset, 0u);
  EXPECT_EQ(grids->grids[1].cols, 100);
  EXPECT_EQ(grids->grids[1].rows, 30);
}

}  // namespace
}  // namespace pellora::keeper_test
