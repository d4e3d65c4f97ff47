// Input and resizes through real consoles: a program that never reads its console, a keeper session
// whose grid comes back through its output, and a console the host opens itself.

#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "host/sessions/sessions_create.h"
#include "common/debug_log.h"
#include "host/road/viewer_input.h"
#include "road.h"

namespace pellora::input_test {
namespace {

using namespace std::chrono_literals;
using sessions_test::Clock;
using wire::GridEpoch;

state::TerminalSession running_record(const std::string& id) {
  auto record = sessions_test::session_record(id);
  record.status = "running";
  return record;
}

// Feeds a console's output into its live session, as the pump does, and remembers every offset
// at which a read ended. The reading thread may outlive the test body, so it shares the state.
class Boundaries {
 public:
  std::function<void(std::string_view)> feed(const std::shared_ptr<host::HostCore>& core,
                                             const std::string& id) {
    auto advance = sessions_test::advance_end_offset(core, id);
    return [state = state_, advance](std::string_view chunk) {
      advance(chunk);
      std::lock_guard lock(state->mutex);
      state->total += chunk.size();
      state->offsets.insert(state->total);
    };
  }
  bool contains(std::uint64_t offset) const {
    std::lock_guard lock(state_->mutex);
    return offset == 0 || state_->offsets.contains(offset);
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t total = 0;
    std::set<std::uint64_t> offsets;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(InputRoad, AFullWriterQueueDropsInputWithoutBlocking) {
  core_->monotonic_now = [] { return std::chrono::steady_clock::now(); };
  core_->shutting_down = true;  // a console of the host's own
  sessions::SessionCommand command;
  command.argv = {"/bin/sleep", "100"};
  auto created = sessions::sessions_create(*core_, running_record("z"), command, 80, 24, "{}");
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->hosted);
  sessions::InputQueue queue;
  {
    std::lock_guard lock(core_->desktop_state_lock);
    queue = core_->desktop_state.sessions.at("z").writer;
  }

  // Lines the program never reads: once the console's buffers are full the writer stays inside
  // this one write.
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "echo never read\n";
  stream::desktop_session_input(*core_, "w", "z", lines, std::nullopt);
  const auto deadline = Clock::now() + 30s;
  while (queue.queued() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(queue.queued(), 0u);

  state::sync_debug_set(true);
  for (std::size_t i = 1; i <= sessions::kSessionInputChunks + 1; ++i) {
    const auto start = Clock::now();
    stream::desktop_session_input(*core_, "w", "z", "y", std::nullopt);
    // A write that waited on the console would never return: the bound only allows for a busy machine.
    EXPECT_LT(Clock::now() - start, 5s) << "write " << i;
    EXPECT_EQ(queue.queued(), std::min(i, sessions::kSessionInputChunks));
  }
  state::sync_debug_set(false);
  EXPECT_EQ(log_count("dropped session=z bytes=1 (console not reading)"), 1u);
  EXPECT_EQ(keep_awake_, 258);  // the dropped write too

  {
    std::lock_guard lock(core_->desktop_state_lock);
    (void)core_->desktop_state.sessions.at("z").killer->kill();
  }
  EXPECT_EQ(sessions::hosted_event_take(created->exit), 128u + SIGKILL);
}

TEST_F(InputRoad, KeeperSessionGridComesBackInItsOutput) {
  core_->monotonic_now = [] { return std::chrono::steady_clock::now(); };
  auto created = sessions::sessions_create(*core_, running_record("k"),
                                           sessions_test::bash_command(), 100, 30, "{}");
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(created->hosted);
  ASSERT_TRUE(created->grid_slot);
  // The keeper's grid reports land at the end of the output read so far, as on the road.
  std::weak_ptr<host::HostCore> weak = core_;
  created->grid_slot->set([weak](std::uint16_t cols, std::uint16_t rows) {
    if (auto core = weak.lock()) sessions::pty_session_record_grid(*core, "k", cols, rows);
  });
  {
    std::lock_guard lock(core_->desktop_state_lock);
    core_->desktop_state.sessions.at("k").grid_in_stream = true;
  }
  Boundaries boundaries;
  sessions_test::OutputCollector out(std::move(created->reader), boundaries.feed(core_, "k"));
  stream::desktop_session_input(*core_, "w", "k", "stty size\r", std::nullopt);
  ASSERT_TRUE(out.wait_for("30 100"));

  stream::desktop_session_resize(*core_, "w", "k", 80, 24, true);
  {
    // The keeper reports the grid back through the output; nothing is recorded here.
    std::lock_guard lock(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.sessions.at("k").cols, 80);
  }
  std::vector<GridEpoch> epochs;
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(core_->desktop_state_lock);
      epochs = core_->desktop_state.sessions.at("k").grid_epochs;
    }
    if (epochs.size() == 2) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(epochs.size(), 2u);
  EXPECT_EQ(epochs[1].cols, 80);
  EXPECT_EQ(epochs[1].rows, 24);
  EXPECT_TRUE(boundaries.contains(epochs[1].offset)) << epochs[1].offset;

  stream::desktop_session_input(*core_, "w", "k", "stty size\r", std::nullopt);
  EXPECT_TRUE(out.wait_for("24 80")) << out.text();
}

TEST_F(InputRoad, HostOwnedConsoleRecordsTheGridAtTheEndOfOutput) {
  core_->shutting_down = true;
  auto created = sessions::sessions_create(*core_, running_record("l"),
                                           sessions_test::bash_command(), 100, 30, "{}");
  ASSERT_TRUE(created) << created.error();
  ASSERT_FALSE(created->hosted);
  sessions_test::OutputCollector out(std::move(created->reader),
                                     sessions_test::advance_end_offset(core_, "l"));
  stream::desktop_session_input(*core_, "w", "l", "echo ready-$((6*7))\r", std::nullopt);
  ASSERT_TRUE(out.wait_for("ready-42"));
  out.settle();

  std::uint64_t end = 0;
  {
    std::lock_guard lock(core_->desktop_state_lock);
    end = core_->desktop_state.sessions.at("l").end_offset;
  }
  ASSERT_GT(end, 0u);
  stream::desktop_session_resize(*core_, "w", "l", 0, 0, true);
  {
    std::lock_guard lock(core_->desktop_state_lock);
    auto& s = core_->desktop_state.sessions.at("l");
    EXPECT_EQ(s.grid_epochs.back(), (GridEpoch{end, 2, 1}));
    EXPECT_EQ(s.last_resize_at, now_);
  }
  stream::desktop_session_resize(*core_, "w", "l", 80, 24, true);
  stream::desktop_session_input(*core_, "w", "l", "stty size\r", std::nullopt);
  EXPECT_TRUE(out.wait_for("24 80")) << out.text();
  ASSERT_EQ(grids_.size(), 2u);
  EXPECT_EQ(grids_[0].second, (GridEpoch{end, 2, 1}));
  EXPECT_EQ(grids_[1].second.cols, 80);
  EXPECT_EQ(grids_[1].second.rows, 24);
}

}  // namespace
}  // namespace pellora::input_test
