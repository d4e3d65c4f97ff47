/*
 * Builds a fresh core for each test and checks its time-limited answers, its starting state and
 * its named locks. Time comes from a clock that the tests move by hand, so limits are checked to
 * the millisecond without sleeping. A lock left by an unwinding exception becomes poisoned, and
 * the next take ends the process; with rank checks on, so does a take in the wrong order. Those
 * endings run as death tests in a child process. Rank checks are switched on inside the child's
 * statement, so the setting does not reach the parent or the tests after it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "host/core/host_core.h"

namespace pellora::host {
namespace {

// The function from fn() holds its own copy of the shared pointer, so a later change through now
// is seen by the core, and the number lives as long as either side needs it.
struct FakeClock {
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(1'000'000);
  std::function<std::int64_t()> fn() const {
    auto p = now;
    return [p] { return *p; };
  }
};

TEST(HostCore, PresenceCountsClientsHeardFromWithinTwoMinutes) {
  auto core = host_core_new();
  FakeClock clock;
  core->clock = clock.fn();
  const std::int64_t now = *clock.now;
  struct Case {
    const char* client;
    std::optional<std::string> device;
    std::int64_t age_ms;
    bool present;
  };
  // The limit is inclusive. With the clock at 1'000'000, a stamp of 880'000 still counts as
  // present and 879'999 does not.
  const std::vector<Case> cases = {
      {"c1", "fresh", 0, true},        {"c2", "edge", 120'000, true},
      {"c3", "stale", 120'001, false}, {"c4", std::nullopt, 0, false},  // not yet authenticated
      {"c5", "future", -5'000, true},  // a stamp ahead of the clock saturates to 0
  };
  for (const auto& c : cases) {
    auto& entry = core->remote_clients.by_client_id[c.client];
    entry.device_id = c.device;
    entry.last_message_ms = now - c.age_ms;
  }
  const auto present = remote_clients_presence(*core);
  for (const auto& c : cases) {
    // A client without a device has no key to look up here. The size check after the loop is what
    // shows that it added nothing.
    if (!c.device) continue;
    EXPECT_EQ(present.count(*c.device), c.present ? 1u : 0u) << *c.device;
  }
  // The three are "fresh", "edge" and "future".
  EXPECT_EQ(present.size(), 3u);

  // Two clients of one device: present when either is fresh.
  core->remote_clients.by_client_id["c6"].device_id = std::string("stale");
  // c3 keeps its old stamp of 879'999, so the device is present through c6 alone.
  core->remote_clients.by_client_id["c6"].last_message_ms = now - 10;
  EXPECT_EQ(remote_clients_presence(*core).count("stale"), 1u);
}

TEST(HostCore, DefaultTerminalAnswerIsReusedForUnder5000Ms) {
  auto core = host_core_new();
  FakeClock clock;
  core->clock = clock.fn();
  int checks = 0;
  bool answer = true;
  // The probe reads answer by reference, so changing the variable changes what the next real check
  // returns, while checks tells a real check from a reused answer.
  core->default_terminal_probe = [&] {
    ++checks;
    return answer;
  };
  EXPECT_TRUE(default_terminal_cached(*core));
  EXPECT_EQ(checks, 1);
  // From here a true can only come from the stored answer, since a real check would give false.
  answer = false;
  *clock.now += 4'999;
  EXPECT_TRUE(default_terminal_cached(*core));
  EXPECT_EQ(checks, 1);
  *clock.now += 1;  // 5000 ms after the check
  EXPECT_FALSE(default_terminal_cached(*core));
  EXPECT_EQ(checks, 2);
  // The new answer is stamped with the time of the new check.
  *clock.now += 4'999;
  // The second check was made at 1'005'000 and the clock now reads 1'009'999, so the answer is
  // 4'999 ms old. A false answer is kept just like a true one.
  EXPECT_FALSE(default_terminal_cached(*core));
  EXPECT_EQ(checks, 2);
}

TEST(HostCore, StartsEmptyWithNoAppConnected) {
  auto core = host_core_new();
  EXPECT_FALSE(core->desktop_link->is_connected());
  EXPECT_EQ(core->desktop_link->leave_exit().error(), "not connected");
  EXPECT_FALSE(core->presence_cache.has_value());
  EXPECT_FALSE(core->viewing_cache.has_value());
  EXPECT_FALSE(core->default_terminal_cache.answer.has_value());
  // Nothing is accepted while the link is down and no window is open. The same call succeeds below
  // once both are set.
  EXPECT_FALSE(clone_if_accepted(*core, "client").has_value());
  core->desktop_link->set_connected(true);
  core->desktop_link->set_window("client", true);
  EXPECT_TRUE(core->desktop_link->leave_handoff().has_value());
  const auto accepted = clone_if_accepted(*core, "client");
  // This must stop the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->first, "client");
  // The default check answers false on this system.
  EXPECT_FALSE(default_terminal_cached(*core));
}

TEST(HostCore, LocksCarryTheirNames) {
  auto core = host_core_new();
  // These names appear in the messages that end the process, such as "desktop state poisoned", and
  // the death tests below match on that text.
  const std::vector<std::pair<const NamedMutex*, const char*>> names = {
      {&core->desktop_state_lock, "desktop state"},
      {&core->remote_clients_lock, "remote clients"},
      {&core->pty_client_lock, "pty client"},
      {&core->notice_outbox_lock, "notice outbox"},
      {&core->gate_lock, "gate"},
      {&core->overlay_lock, "overlay"},
      {&core->firewall_status_lock, "firewall status"},
      {&core->bridge_state_lock, "bridge state"},
      {&core->default_terminal_cache_lock, "default terminal cache"},
      {&core->presence_cache_lock, "presence cache"},
      {&core->viewing_cache_lock, "viewing cache"},
  };
  for (const auto& [lock, name] : names) EXPECT_STREQ(lock->name(), name);
  for (const auto& [lock, name] : names) {
    // Each listed lock must rank strictly above desktop state, which makes desktop state the
    // outermost one. How the others rank among themselves is not checked here.
    if (lock != &core->desktop_state_lock) {
      EXPECT_GT(lock->rank(), core->desktop_state_lock.rank()) << name;
    }
  }
}

using HostCoreDeathTest = ::testing::Test;

TEST_F(HostCoreDeathTest, AThrowUnderDesktopStateEndsTheProcessAtTheNextTake) {
  // In this style the child starts the test program afresh and runs this test up to the statement,
  // instead of continuing from a fork of the parent. Code before the statement therefore runs
  // again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto core = host_core_new();
        try {
          // A plain std::lock_guard knows nothing of poisoning, so the mutex itself has to notice,
          // when it is unlocked, that an exception is passing through.
          std::lock_guard guard(core->desktop_state_lock);
          throw std::runtime_error("half changed");
        } catch (const std::runtime_error&) {
        }
        std::lock_guard again(core->desktop_state_lock);
      },
      "desktop state poisoned");
}

TEST_F(HostCoreDeathTest, AThreadThatFailsUnderALockPoisonsItForOthers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto core = host_core_new();
        std::thread([&] {
          // The exception must be caught inside the thread. If it left the thread function,
          // std::terminate would end the process without the expected message. The join then makes
          // sure the lock is poisoned before this thread asks for presence, which takes the same
          // lock.
          try {
            NamedGuard guard(core->remote_clients_lock);
            throw std::runtime_error("lost");
          } catch (...) {
          }
        }).join();
        remote_clients_presence(*core);
      },
      "remote clients poisoned");
}

TEST(HostCore, AnExceptionCaughtInsideTheHoldDoesNotPoison) {
  auto core = host_core_new();
  {
    // The try block lies wholly inside the hold, so the guard is destroyed on the normal path and
    // leaves no poison.
    NamedGuard guard(core->desktop_state_lock);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  // Only the lock that the unwinding left is poisoned.
  try {
    NamedGuard outer(core->gate_lock);
    throw std::logic_error("gate");
  } catch (const std::logic_error&) {
  }
  // The flags are read without taking the locks, since taking the poisoned gate lock would end the
  // process.
  EXPECT_FALSE(core->desktop_state_lock.poisoned());
  EXPECT_TRUE(core->gate_lock.poisoned());
  NamedGuard guard(core->desktop_state_lock);
  // The try form has to work on a named mutex too, here while desktop state is held.
  std::unique_lock other(core->pty_client_lock, std::try_to_lock);
  EXPECT_TRUE(other.owns_lock());
}

TEST_F(HostCoreDeathTest, RankChecksRefuseDesktopStateInsideAnotherLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // A pointer to member lets the table name a lock before any core exists; each child applies it
    // to the core it has just made.
    NamedMutex HostCore::*inner;
    const char* name;
  };
  for (const Case& c : {Case{&HostCore::bridge_state_lock, "bridge state"},
                        Case{&HostCore::remote_clients_lock, "remote clients"}}) {
    SCOPED_TRACE(c.name);
    // The other lock is taken first and desktop state second, which is the refused order. The
    // message names both, for example "lock order: desktop state taken while holding bridge
    // state".
    EXPECT_DEATH(
        {
          named_lock_set_rank_checks(true);
          auto core = host_core_new();
          NamedGuard inner((*core).*c.inner);
          NamedGuard outer(core->desktop_state_lock);
        },
        fmt::format("lock order: desktop state taken while holding {}", c.name));
  }
}

// The allowed orders run in a child of their own: a refused take ends the process, which the
// child's exit shows, with the refusal on its standard error.
TEST_F(HostCoreDeathTest, RankChecksAllowDesktopStateOutermost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement has to call exit itself, because a death test whose statement simply returns
  // counts as failed. Exit code 0 and the printed text together show that every take was allowed.
  EXPECT_EXIT(
      {
        named_lock_set_rank_checks(true);
        auto core = host_core_new();
        {
          NamedGuard outer(core->desktop_state_lock);
          NamedGuard inner(core->remote_clients_lock);
        }
        {
          // Released out of order, then taken again: the held list follows.
          std::unique_lock a(core->desktop_state_lock);
          std::unique_lock b(core->firewall_status_lock);
          a.unlock();
          b.unlock();
          NamedGuard again(core->desktop_state_lock);
          NamedGuard inner(core->firewall_status_lock);
        }
        std::fprintf(stderr, "all taken\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "all taken");
}

// The held list has to drop the lock that was released, not the one taken last. Dropping the last
// would forget firewall status, and the message could not name it.
TEST_F(HostCoreDeathTest, RankChecksFollowALockReleasedOutOfOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The outer lock let go first leaves the inner one held: taking the outer again is refused.
  EXPECT_DEATH(
      {
        named_lock_set_rank_checks(true);
        auto core = host_core_new();
        std::unique_lock a(core->desktop_state_lock);
        std::unique_lock b(core->firewall_status_lock);
        a.unlock();
        NamedGuard again(core->desktop_state_lock);
      },
      "lock order: desktop state taken while holding firewall status");
}

}  // namespace
}  // namespace pellora::host
