// The lifecycle pieces of the host in-process: resume bookkeeping and its deadline, the pinned
// project, the desktop-operations thread, and the shutdown with and without a hand-over (on a real
// keeper, which also asks a link made after the start to hand over).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "recording_desktop_link.h"
#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_limits.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/consoles/keeper_query.h"
#include "common/debug_log.h"
#include "host/core/host_slots.h"
#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_ops.h"
#include "host/lifecycle/host_assembly.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/sessions/session_ops.h"
#include "host_fixture.h"
#include "platform/end_signal.h"

namespace pellora::host_main_test {
namespace {

namespace fs = std::filesystem;
using keeper_test::read_file;

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = std::make_unique<HostFolders>();
    env_ = std::make_unique<EnvOverride>(*folders_);
    link_ = std::make_shared<host::RecordingDesktopLink>();
    core_ = host::host_core_new(link_);
  }
  void TearDown() override {
    core_.reset();
    env_.reset();
    folders_.reset();
  }
  std::size_t logged(std::string_view needle) const {
    return count_of(read_file(folders_->log_path()), needle);
  }

  std::unique_ptr<HostFolders> folders_;
  std::unique_ptr<EnvOverride> env_;
  std::shared_ptr<host::RecordingDesktopLink> link_;
  std::shared_ptr<host::HostCore> core_;
};

TEST_F(LifecycleTest, ResumeBatchEmptiesOnceAndItsDeadlineClearsTheRest) {
  constexpr std::string_view kAllResumed = "every restored session has resumed";
  state::resume_batch_replace(*core_, {"b", "a", "c"});
  EXPECT_EQ(state::resume_batch_take(*core_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(state::resume_batch_take(*core_), (std::vector<std::string>{"a", "b", "c"})) << "kept";
  state::resume_batch_done(*core_, "unknown");
  state::resume_batch_done(*core_, "a");
  state::resume_batch_done(*core_, "b");
  EXPECT_EQ(logged(kAllResumed), 0u);
  state::resume_batch_done(*core_, "c");
  state::resume_batch_done(*core_, "c");
  EXPECT_EQ(logged(kAllResumed), 1u);
  EXPECT_FALSE(state::resume_batch_take(*core_));

  state::resume_deadline_expire(core_);
  EXPECT_EQ(logged("had no pane replay them"), 0u) << "an empty batch says nothing";
  state::resume_batch_replace(*core_, {"x", "y"});
  state::resume_deadline_expire(core_);
  EXPECT_EQ(logged("2 restored session(s) had no pane replay them within 60s (not mounted)"), 1u);
  EXPECT_FALSE(state::resume_batch_take(*core_));
  std::weak_ptr<host::HostCore> gone;
  {
    auto other = host::host_core_new();
    state::resume_batch_replace(*other, {"z"});
    gone = other;
  }
  state::resume_deadline_expire(gone);
  EXPECT_EQ(logged("1 restored session(s)"), 0u);
}

TEST_F(LifecycleTest, PinnedProjectLogsOnlyChanges) {
  state::state_pin_project(*core_, "p1");
  state::state_pin_project(*core_, "p1");
  state::state_pin_project(*core_, "p2");
  EXPECT_EQ(logged("pinned project p1"), 1u);
  EXPECT_EQ(logged("pinned project p2"), 1u);
  std::lock_guard lock(core_->desktop_state_lock);
  EXPECT_EQ(core_->desktop_state.windows.pinned_project, "p2");
}

TEST_F(LifecycleTest, DesktopOperationsRunInOrderUntilTheQueueCloses) {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::atomic<bool> last_done{false};
  const long held_before = core_.use_count();
  {
    auto jobs = state::desktop_ops_start(core_);
    for (int i = 0; i < 5; ++i) {
      jobs.send([&, i] {
        std::lock_guard lock(mutex);
        ran.push_back(fmt::format("{}@{}", i, state::debug_thread_label()));
      });
    }
    jobs.send([&] { last_done = true; });
  }
  // The thread lets go of the core once the queue has closed and drained.
  const auto deadline = keeper_test::Clock::now() + 5s;
  while ((!last_done || core_.use_count() != held_before) && keeper_test::Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(core_.use_count(), held_before);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ran, (std::vector<std::string>{"0@desktop-ops", "1@desktop-ops", "2@desktop-ops",
                                           "3@desktop-ops", "4@desktop-ops"}));
}

// A console killer that counts its calls.
class CountingKiller final : public sessions::ConsoleKiller {
 public:
  explicit CountingKiller(std::shared_ptr<std::atomic<int>> kills) : kills_(std::move(kills)) {}
  Status<> kill() override {
    ++*kills_;
    return Ok{};
  }
  std::unique_ptr<sessions::ConsoleKiller> clone() const override {
    return std::make_unique<CountingKiller>(kills_);
  }

 private:
  std::shared_ptr<std::atomic<int>> kills_;
};

// Puts a live session and a remote client into the core, and a stale keeper copy on disk.
struct ShutdownScene {
  std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);
  fs::path stale_copy;
  sessions::Receiver<std::string> client_queue;

  ShutdownScene(host::HostCore& core, const HostFolders& folders) {
    {
      std::lock_guard lock(core.desktop_state_lock);
      sessions::LiveSession live;
      live.killer = std::make_unique<CountingKiller>(kills);
      core.desktop_state.sessions.emplace("s1", std::move(live));
      core.desktop_state.session_order.push_back("s1");
    }
    {
      std::lock_guard lock(core.remote_clients_lock);
      auto [sender, receiver] = sessions::make_channel<std::string>();
      core.remote_clients.by_client_id["c1"].device_id = "d1";
      auto shared = std::make_shared<sessions::Sender<std::string>>(std::move(sender));
      core.remote_clients.by_client_id["c1"].outgoing = [shared](std::string text) {
        return shared->send(std::move(text));
      };
      // The close request ends the client's queue, as the connection's end would.
      core.remote_clients.by_client_id["c1"].close = [shared] { shared->reset(); };
      client_queue = std::move(receiver);
    }
    stale_copy = fs::path(folders.copy_dir()) / "0123456789ab" / "pellora";
    fs::create_directories(stale_copy.parent_path());
    std::ofstream(stale_copy) << "old";
  }
};

TEST_F(LifecycleTest, ShutdownEndsSessionsAndClientsAndPrunesCopies) {
  ShutdownScene scene(*core_, *folders_);
  state::host_shutdown(core_);
  EXPECT_EQ(*scene.kills, 1);
  {
    std::lock_guard lock(core_->desktop_state_lock);
    EXPECT_TRUE(core_->desktop_state.sessions.empty());
    EXPECT_TRUE(core_->desktop_state.session_order.empty());
  }
  {
    std::lock_guard lock(core_->remote_clients_lock);
    EXPECT_TRUE(core_->remote_clients.by_client_id.empty());
  }
  sessions::RecvEnd end = sessions::RecvEnd::Timeout;
  EXPECT_FALSE(scene.client_queue.recv_for(0ms, &end));
  EXPECT_EQ(end, sessions::RecvEnd::Closed) << "the client's connection is told to end";
  EXPECT_EQ(link_->leaves(), std::vector<std::string>{"exit"});
  EXPECT_FALSE(fs::exists(scene.stale_copy.parent_path()));
  // A second run finds nothing left but repeats the leave notice.
  state::host_shutdown(core_);
  EXPECT_EQ(*scene.kills, 1);
  EXPECT_EQ(link_->leaves(), (std::vector<std::string>{"exit", "exit"}));
}

TEST_F(LifecycleTest, HandOverWithoutAKeeperStillEndsTheHost) {
  ShutdownScene scene(*core_, *folders_);
  state::hosted_hand_over_for_update(core_);
  EXPECT_TRUE(core_->shutting_down.load());
  EXPECT_TRUE(platform::host_end_requested());
  EXPECT_EQ(logged("handing the sessions over for an update"), 1u);
  state::host_shutdown(core_);
  EXPECT_EQ(link_->leaves(), (std::vector<std::string>{"handoff", "exit"}));
  EXPECT_EQ(*scene.kills, 1);
  // No keeper was handed anything: its copies go as in any other shutdown.
  EXPECT_FALSE(fs::exists(scene.stale_copy.parent_path()));
}

// The seams that reach the app's link are read by threads that run from the host's start on (the
// resumed sessions, "act-watch", the handoff thread): the assembly fills them before host_main starts
// any of them, and nothing writes them afterwards.
TEST_F(LifecycleTest, TheLinksSeamsAreInPlaceWhenTheAssemblyReturns) {
  const state::HostSlots saved_slots = state::host_slots();
  const sessions::TaskbarButtonSink saved_sink = sessions::taskbar_button_sink();
  sessions::session_ops_seams_reset();
  const auto link = state::host_assemble();
  ASSERT_TRUE(link);

  link_->set_window("w1", true);
  const sessions::SessionOpsSeams seams = sessions::session_ops_seams();
  seams.present_window(*core_, "w1", "Orchard", false);
  seams.destroy_window(*core_, "w1");
  sessions::taskbar_button_sink()(*core_, "w1", std::nullopt);
  const std::vector<wire::HostMsg> expected = {
      wire::HostMsg{wire::HostMsg::Window{"w1", {wire::WindowOp{wire::WindowOp::SetTitle{"Orchard"}}}}},
      wire::HostMsg{wire::HostMsg::Window{"w1", {wire::WindowOp{wire::WindowOp::Destroy{}}}}},
      wire::HostMsg{wire::HostMsg::ClearTaskbar{"w1"}}};
  EXPECT_EQ(link_->window_messages(), expected);

  sessions::session_ops_seams_reset();
  sessions::taskbar_button_sink() = saved_sink;
  sessions::desktop_op_handlers_reset();
  state::host_slots() = saved_slots;
}

// A keeper that holds a shell, with this test as its host.
class HandOverTest : public LifecycleTest {
 protected:
  void TearDown() override {
    sessions::keeper_link_handoff_action_set(nullptr);
    sessions::keeper_client_config_set(saved_config_);
    kill_processes_inside(folders_->base());
    LifecycleTest::TearDown();
  }

  const sessions::KeeperClientConfig saved_config_ = sessions::keeper_client_config();
};

TEST_F(HandOverTest, HandOverWritesHandoffReadyAndLeavesTheSessionsAtTheKeeper) {
  auto kept = start_keeper_with_shell(*folders_);
  ASSERT_TRUE(kept) << read_file(folders_->log_path());
  ASSERT_TRUE(state::hosted_resume_sessions(core_));
  std::shared_ptr<sessions::KeeperClient> client;
  {
    std::lock_guard lock(core_->pty_client_lock);
    client = core_->pty_client;
  }
  ASSERT_TRUE(client);
  ASSERT_EQ(client->link().sessions.size(), 1u);
  // The kept shell as one of this host's sessions, killed and released by the shutdown.
  auto attached = sessions::pty_client_attach(client, client->link().sessions.front());
  ASSERT_TRUE(attached) << attached.error();
  {
    std::lock_guard lock(core_->desktop_state_lock);
    sessions::LiveSession live;
    live.master = std::move(attached->session.master);
    live.killer = std::move(attached->session.killer);
    core_->desktop_state.sessions.emplace("kept", std::move(live));
  }
  const fs::path stale = fs::path(folders_->copy_dir()) / "0123456789ab" / "pellora";
  fs::create_directories(stale.parent_path());
  std::ofstream(stale) << "old";

  state::hosted_hand_over_for_update(core_);
  EXPECT_TRUE(client->handing_off());
  state::host_shutdown(core_);

  const std::string log_path = folders_->log_path();
  // The keeper got the hand-over (the first one was the shell's own app) and saw this host go,
  // though the client object lives on here: the shutdown closed its link.
  EXPECT_TRUE(wait_count(log_path, "app is handing off for an update", 2)) << read_file(log_path);
  EXPECT_TRUE(wait_count(log_path, fmt::format("app pid={} left (handoff)", ::getpid()), 2))
      << read_file(log_path);
  client.reset();
  EXPECT_EQ(logged("lost the terminal keeper"), 0u);
  // Neither the kill nor the release reached the keeper: the shell lives on, still its session.
  EXPECT_TRUE(keeper_test::process_running(kept->shell));
  EXPECT_EQ(parent_of(kept->shell), kept->keeper);
  auto peek = sessions::keeper_query_without_host();
  ASSERT_TRUE(peek && *peek);
  EXPECT_EQ((*peek)->live_sessions, 1u);
  EXPECT_EQ((*peek)->app_pid, std::nullopt);
  EXPECT_TRUE(fs::exists(stale)) << "a hand-over keeps the keeper's files";
  EXPECT_EQ(link_->leaves(), (std::vector<std::string>{"handoff", "exit"}));
}

TEST_F(HandOverTest, ALinkMadeAfterTheStartHandsOverWhenTheKeeperAsks) {
  sessions::KeeperClientConfig config = saved_config_;
  config.keeper_source = keeper_test::pellora_exe();
  sessions::keeper_client_config_set(config);
  std::promise<host::HostCore*> asked;
  sessions::keeper_link_handoff_action_set(
      [&asked](const std::shared_ptr<host::HostCore>& core) { asked.set_value(core.get()); });

  // No link at start: the first session's lookup starts the keeper and links to it.
  auto client = sessions::keeper_link_get(*core_);
  ASSERT_TRUE(client);
  keeper_test::Client side(folders_->socket_path());
  auto welcome = side.hello(keeper_test::own_pid(), wire::KeeperRole::Replace);
  ASSERT_TRUE(welcome && std::holds_alternative<wire::Control::Welcome>(welcome->msg));
  ASSERT_TRUE(side.send(wire::Control{wire::Control::BeginHandoff{}}));
  auto started = side.wait_control<wire::Control::HandoffStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->app_pid, keeper_test::own_pid());

  auto future = asked.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), core_.get());
  EXPECT_TRUE(client->handing_off());
}

}  // namespace
}  // namespace pellora::host_main_test
