// The bounds before login and the record of what a login started, in-process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "gantrel/login_limits.h"
#include "gantrel/login_processes.h"
#include "group_stand_in.h"

extern char** environ;

namespace pellora::gantrel {
namespace {

TEST(GantrelPreLoginSlots, BoundsPerSourceAndPerListener) {
  PreLoginSlots slots;
  // One LAN address fills its share and is refused past it; another address still gets in.
  for (int i = 0; i < kPreLoginPerSource; ++i) EXPECT_TRUE(slots.take("lan", "10.0.0.1")) << i;
  EXPECT_FALSE(slots.take("lan", "10.0.0.1"));
  EXPECT_TRUE(slots.take("lan", "10.0.0.2"));
  // A slot given back is free again for its address.
  slots.give_back("lan", "10.0.0.1");
  EXPECT_TRUE(slots.take("lan", "10.0.0.1"));
  EXPECT_FALSE(slots.take("lan", "10.0.0.1"));
  // Many addresses together fill the listener; the overlay keeps its own room.
  int taken = slots.held("lan");
  for (int source = 3; taken < kPreLoginPerListener; ++source) {
    for (int i = 0; i < kPreLoginPerSource && taken < kPreLoginPerListener; ++i, ++taken) {
      ASSERT_TRUE(slots.take("lan", "10.0.0." + std::to_string(source)));
    }
  }
  EXPECT_FALSE(slots.take("lan", "10.0.1.1"));
  EXPECT_EQ(slots.held("lan"), kPreLoginPerListener);
  // Every overlay connection has the node's address: no per-address bound there, only the listener's.
  for (int i = 0; i < kPreLoginPerListener; ++i) EXPECT_TRUE(slots.take("overlay", "127.0.0.1")) << i;
  EXPECT_FALSE(slots.take("overlay", "127.0.0.1"));
  slots.give_back("overlay", "127.0.0.1");
  EXPECT_TRUE(slots.take("overlay", "127.0.0.1"));
  EXPECT_EQ(slots.held("lan"), kPreLoginPerListener);
}

TEST(GantrelPairingFailures, DelayGrowsPerSourceAndIsForgottenWhenQuiet) {
  const std::pair<int, std::int64_t> delays[] = {{0, 0},     {1, 250},    {2, 500},    {3, 1000},  {4, 2000},
                                                 {5, 4000},  {6, 8000},   {7, 10000},  {40, 10000}};
  for (auto [failures, ms] : delays) EXPECT_EQ(pairing_failure_delay(failures), ms) << failures;

  PairingFailures f;
  EXPECT_EQ(f.record("lan 10.0.0.1", 1000), 250);
  EXPECT_EQ(f.record("lan 10.0.0.1", 2000), 500);
  EXPECT_EQ(f.record("lan 10.0.0.1", 3000), 1000);
  // Another source starts at the beginning.
  EXPECT_EQ(f.record("lan 10.0.0.2", 3000), 250);
  EXPECT_EQ(f.failures("lan 10.0.0.1", 3000), 3);
  // Quiet for the whole memory: forgotten.
  EXPECT_EQ(f.failures("lan 10.0.0.1", 3000 + kPairingFailureMemoryMs), 0);
  EXPECT_EQ(f.record("lan 10.0.0.1", 3000 + kPairingFailureMemoryMs), 250);
}

TEST(GantrelPairingFailures, ManySourcesForgetTheQuietestFirst) {
  PairingFailures f;
  f.record("first", 0);
  f.record("first", 1);
  for (std::size_t i = 0; i < kPairingFailureSources + 10; ++i) f.record("source " + std::to_string(i), 10 + i);
  // The latest sources are still known; the quietest were dropped to keep the bound.
  EXPECT_EQ(f.failures("first", 2000), 0);
  EXPECT_EQ(f.failures("source " + std::to_string(kPairingFailureSources + 9), 2000), 1);
  EXPECT_EQ(f.failures("source 0", 2000), 0);
}

TEST(GantrelLoginProcesses, ReadsProcStatLines) {
  auto stat = parse_process_stat(
      "4242 (odd ) (name) S 1 4240 4200 34816 4240 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10\n");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 4242);
  EXPECT_EQ(stat->group, 4240);
  EXPECT_EQ(stat->session, 4200);
  EXPECT_EQ(stat->start_ticks, 987654u);
  EXPECT_FALSE(parse_process_stat("4242 (short) S 1 2 3\n"));
  EXPECT_FALSE(parse_process_stat("garbage"));
  auto self = parse_process_stat("1 (init) S 0 1 1 0 -1 4194560 1 2 3 4 5 6 7 8 20 0 1 0 17 1 1");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->start_ticks, 17u);
}

TEST(GantrelLoginProcesses, GroupsOfTheLeadersSessionsOnly) {
  // Session 100: the shell (its own group) and a job in group 105. Session 200's leader pid now
  // names a process started later, so that session is not the login's any more. Session 300's
  // leader is gone; what it left behind is still the login's.
  const std::vector<ProcessStat> processes = {
      {100, 100, 100, 5000}, {101, 100, 100, 5001}, {105, 105, 100, 5002}, {200, 200, 200, 9999},
      {201, 200, 200, 9999}, {301, 301, 300, 6001}, {400, 400, 400, 10},
  };
  const std::vector<ShellLeader> leaders = {{100, 5000}, {200, 7000}, {300, 6000}};
  EXPECT_EQ(groups_in_sessions(leaders, processes), (std::vector<pid_t>{100, 105, 301}));
  EXPECT_TRUE(groups_in_sessions({{500, 1}}, processes).empty());
}

// What /proc says of `pid` now (its group, session and start time).
std::optional<ProcessStat> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  return parse_process_stat(text.str());
}

// A group is signalled only while a process the scan saw in it is still that process (its start
// time) in that group; without a scan, only while the leader is still the shell that was started.
// A pid whose process has ended since may have gone to another process: here the stand-in plays
// that process, its start time told apart from the one recorded.
TEST(GantrelLoginProcesses, OnlyGroupsOfTheProcessesSeenAreSignalled) {
  struct Case {
    const char* name;
    bool scanned;
    bool same_start;
  };
  const Case cases[] = {
      {"scanned, still the process seen", true, true},
      {"scanned, another process since", true, false},
      {"no scan, still the leader started", false, true},
      {"no scan, another process since", false, false},
  };
  // A session id no process has: the login's leader is gone, what it left is still the login's.
  constexpr pid_t kGoneLeader = 0x3ffffff;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::GroupStandIn stand_in;
    ASSERT_GT(stand_in.pid, 0);
    const auto now = stat_of(stand_in.pid);
    ASSERT_TRUE(now);
    ASSERT_FALSE(stand_in.hangup_pending());
    const std::uint64_t seen = c.same_start ? now->start_ticks : now->start_ticks + 1;
    if (c.scanned) {
      const std::vector<ProcessStat> scan = {{stand_in.pid, stand_in.pid, kGoneLeader, seen}};
      signal_sessions({{kGoneLeader, 1}}, scan, SIGHUP);
    } else {
      signal_sessions({{stand_in.pid, seen}}, std::nullopt, SIGHUP);
    }
    EXPECT_EQ(stand_in.hangup_pending(), c.same_start);
  }
}

}  // namespace
}  // namespace pellora::gantrel
