// Grids and input of live sessions: clamping and epoch folding, and input that a console does not
// read. Grids that the keeper reports through the output road are tested with the road.

#include <signal.h>

#include <fmt/format.h>

#include "fixture.h"
#include "pinned_process.h"
#include "host/model/pty_session.h"
#include "host/sessions/sessions_create.h"
#include "common/debug_log.h"

namespace pellora::sessions_test {
namespace {

using wire::GridEpoch;

// A console that records what it is asked to do.
class RecordingMaster final : public sessions::ConsoleMaster {
 public:
  explicit RecordingMaster(std::vector<sessions::ConsoleSize>* sizes) : sizes_(sizes) {}
  Status<> resize(sessions::ConsoleSize size) override {
    sizes_->push_back(size);
    return unexpected("resizes fail here");  // ignored by the session
  }
  sessions::ConsoleSize size() const override { return {}; }
  Expected<std::unique_ptr<sessions::ConsoleReader>> take_reader() override {
    return unexpected("none");
  }
  Expected<std::unique_ptr<sessions::ConsoleWriter>> writer() override { return unexpected("none"); }

 private:
  std::vector<sessions::ConsoleSize>* sizes_;
};

TEST(PtySessionGrid, ClampsAndFoldsEpochs) {
  std::vector<sessions::ConsoleSize> sizes;
  auto s = sessions::pty_session_new(session_record("g"),
                                     std::make_unique<RecordingMaster>(&sizes), {}, nullptr, 80, 24,
                                     std::nullopt);
  EXPECT_EQ(s.grid_epochs, (std::vector<GridEpoch>{{0, 80, 24}}));
  EXPECT_EQ(s.end_offset, 0u);
  EXPECT_EQ(s.tui.rows_drawn.size(), 25u);
  EXPECT_EQ(s.stream_id.size(), 36u);
  EXPECT_EQ(s.stream_id[14], '4');

  struct Case {
    std::uint16_t cols, rows;
    std::uint64_t at;
    std::optional<GridEpoch> recorded;
  };
  const Case cases[] = {
      {0, 0, 0, GridEpoch{0, 2, 1}},           // same offset: replaces {0, 80, 24}
      {1, 1, 0, std::nullopt},                 // clamps to the grid in force
      {2000, 900, 10, GridEpoch{10, 1600, 500}},
      {1600, 500, 20, std::nullopt},
      {90, 30, 20, GridEpoch{20, 90, 30}},
      {91, 30, 20, GridEpoch{20, 91, 30}},     // a second change at one offset leaves the later
      {90, 30, 30, GridEpoch{30, 90, 30}},
  };
  for (const Case& c : cases) {
    s.end_offset = c.at;
    EXPECT_EQ(sessions::pty_session_resize(s, c.cols, c.rows), c.recorded)
        << c.cols << "x" << c.rows;
  }
  EXPECT_EQ(s.grid_epochs, (std::vector<GridEpoch>{{0, 2, 1}, {10, 1600, 500}, {20, 91, 30},
                                                   {30, 90, 30}}));
  EXPECT_EQ(sizes.size(), 5u);  // one console resize per real change
  EXPECT_EQ(sizes.front(), (sessions::ConsoleSize{1, 2, 0, 0}));
  EXPECT_TRUE(s.last_resize_at);
}

TEST_F(SessionsTest, InputToAConsoleThatDoesNotReadIsDroppedWithoutBlocking) {
  state::sync_debug_set(true);
  core_->shutting_down = true;  // a console of the host's own
  auto created = sessions::sessions_create(*core_, session_record("q"), bash_command(), 80, 24,
                                           "{}");
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->hosted);
  ASSERT_TRUE(created->pid);
  // The host's waiter reaps the shell the moment it ends: it is signalled through a pidfd only.
  const auto shell = test_support::PinnedProcess::pin(static_cast<pid_t>(*created->pid));
  ASSERT_TRUE(shell);
  // Stopped at its prompt, the shell has its console in raw mode, where unread input fills it up.
  OutputCollector out(std::move(created->reader));
  ASSERT_TRUE(out.wait_for("$ "));
  out.settle();
  ASSERT_TRUE(shell.signal(SIGSTOP));

  sessions::InputQueue queue;
  {
    std::lock_guard lock(core_->desktop_state_lock);
    queue = core_->desktop_state.sessions.at("q").writer;
  }
  // One chunk larger than the console's input buffer: the writer blocks inside it.
  sessions::session_write_input(queue, "q", std::string(1 << 20, 'x'));
  const auto deadline = Clock::now() + 30s;
  while (queue.queued() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(queue.queued(), 0u);
  std::this_thread::sleep_for(100ms);

  for (std::size_t i = 0; i <= sessions::kSessionInputChunks; ++i) {
    const auto start = Clock::now();
    sessions::session_write_input(queue, "q", "y");
    // A write that waited on the console would never return: the bound only allows for a busy machine.
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_EQ(queue.queued(), sessions::kSessionInputChunks);
  EXPECT_TRUE(wait_log("dropped session=q bytes=1 (console not reading)"));
  EXPECT_EQ(log_count("dropped session=q"), 1u);

  (void)shell.signal(SIGKILL);
  (void)shell.signal(SIGCONT);
  EXPECT_EQ(sessions::hosted_event_take(created->exit), 128u + SIGKILL);
  state::sync_debug_set(false);
}

}  // namespace
}  // namespace pellora::sessions_test
