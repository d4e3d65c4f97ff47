// Sessions through a real keeper (the built program, started by the client from its copy) and
// through a console the host opens itself: the same shell conversation on both.

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "fixture.h"
#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_link.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/model/pty_session.h"
#include "host/sessions/sessions_create.h"
#include "keeper/host_files.h"
#include "platform/process.h"

namespace pellora::sessions_test {
namespace {

using sessions::ExitSource;

class ShellPath : public SessionsTest, public ::testing::WithParamInterface<bool> {};

// Writes input through the session's queue, as every input source does.
void type(host::HostCore& core, const std::string& id, std::string_view text) {
  std::lock_guard lock(core.desktop_state_lock);
  auto& live = core.desktop_state.sessions.at(id);
  sessions::session_write_input(live.writer, id, text);
}

std::optional<wire::GridEpoch> resize(host::HostCore& core, const std::string& id,
                                      std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(core.desktop_state_lock);
  return sessions::pty_session_resize(core.desktop_state.sessions.at(id), cols, rows);
}

std::vector<wire::GridEpoch> epochs(host::HostCore& core, const std::string& id) {
  std::lock_guard lock(core.desktop_state_lock);
  return core.desktop_state.sessions.at(id).grid_epochs;
}

// The grids a keeper reports back for one session, each once the keeper has set the console to it.
class GridReports {
 public:
  void hook(sessions::GridCallbackSlot& slot) {
    ASSERT_TRUE(slot.set([state = state_](std::uint16_t cols, std::uint16_t rows) {
      std::lock_guard lock(state->mutex);
      state->grids.emplace_back(cols, rows);
      state->cv.notify_all();
    }));
  }
  // Waits until the keeper has reported `cols` x `rows`.
  bool wait_for(std::uint16_t cols, std::uint16_t rows, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout, [&] {
      return std::find(state_->grids.begin(), state_->grids.end(), std::pair(cols, rows)) !=
             state_->grids.end();
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> grids;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each time bash's line editor takes the console for a new line it reads the console's size and
// writes it back (readline's prep: TIOCGWINSZ, then TIOCSWINSZ), so a resize that lands in between
// is undone. The editor turns bracketed paste on once it has the console: a resize after that
// stays. The tests' shell reads an inputrc that turns it on whatever the machine's says.
constexpr std::string_view kEditorReady = "\x1b[?2004h";

// A plain interactive bash whose line editor announces when it has the console.
sessions::SessionCommand announcing_bash(const keeper_test::UserFolders& folders) {
  const std::string inputrc = folders.base() + "/inputrc";
  std::ofstream(inputrc) << "set enable-bracketed-paste on\n";
  sessions::SessionCommand command = bash_command();
  command.env["INPUTRC"] = inputrc;
  return command;
}

// Waits until the shell has printed `output` and then taken the console for its next line.
bool editor_ready_after(OutputCollector& out, const std::string& output) {
  return out.wait_until([&](const std::string& text) {
    const auto at = text.find(output);
    return at != std::string::npos && text.find(kEditorReady, at + output.size()) != std::string::npos;
  });
}

// Asks the shell for its size once the console has it (the kernel answers `stty size` with the
// console's size as it is then); true when the shell reports `rows cols` and is ready for the next
// line, so that the next resize stays.
bool shell_reports_size(host::HostCore& core, const std::string& id, OutputCollector& out,
                        const std::string& rows_cols) {
  type(core, id, "stty size\n");
  return editor_ready_after(out, rows_cols + "\r\n");
}

TEST_P(ShellPath, ShellAnswersResizesAndExits) {
  const bool through_keeper = GetParam();
  if (!through_keeper) core_->shutting_down = true;  // no keeper is connected or started

  auto created = sessions::sessions_create(*core_, session_record("s1"), announcing_bash(*folders_),
                                           80, 24, "{}");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->hosted, through_keeper);
  // Through the keeper a resize lands when the keeper has set the console and says so in the output;
  // the host's own console is set before the resize returns.
  GridReports grids;
  if (through_keeper) {
    ASSERT_TRUE(created->grid_slot);
    grids.hook(*created->grid_slot);
  }
  // Output advances the session's end offset, as the output pipeline does.
  OutputCollector out(std::move(created->reader), advance_end_offset(core_, "s1"));

  type(*core_, "s1", "echo $((6*7))\n");
  ASSERT_TRUE(editor_ready_after(out, "42\r\n")) << out.text();
  EXPECT_EQ(epochs(*core_, "s1"), (std::vector<wire::GridEpoch>{{0, 80, 24}}));

  // Clamped: 0 x 0 gives 2 columns and 1 row, 2000 x 900 gives 1600 x 500.
  auto first = resize(*core_, "s1", 0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cols, 2);
  EXPECT_EQ(first->rows, 1);
  if (through_keeper) {
    ASSERT_TRUE(grids.wait_for(2, 1));
  }
  ASSERT_TRUE(shell_reports_size(*core_, "s1", out, "1 2")) << out.text();
  auto second = resize(*core_, "s1", 2000, 900);
  ASSERT_TRUE(second);
  if (through_keeper) {
    ASSERT_TRUE(grids.wait_for(1600, 500));
  }
  ASSERT_TRUE(shell_reports_size(*core_, "s1", out, "500 1600")) << out.text();
  EXPECT_FALSE(resize(*core_, "s1", 1600, 500));
  EXPECT_FALSE(resize(*core_, "s1", 4000, 501));
  EXPECT_EQ(epochs(*core_, "s1").size(), 3u);

  type(*core_, "s1", "exit 7\n");
  EXPECT_EQ(sessions::hosted_event_take(created->exit), 7u);

  // The killer ends a second session with 128 + SIGKILL.
  auto killed = sessions::sessions_create(*core_, session_record("s2"), bash_command(), 80,
                                          24, "{}");
  ASSERT_TRUE(killed) << killed.error();
  OutputCollector out2(std::move(killed->reader));
  type(*core_, "s2", "echo up-$((1+1))\n");
  ASSERT_TRUE(out2.wait_for("up-2"));
  {
    std::lock_guard lock(core_->desktop_state_lock);
    ASSERT_TRUE(core_->desktop_state.sessions.at("s2").killer->kill());
  }
  EXPECT_EQ(sessions::hosted_event_take(killed->exit), 128u + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(KeeperAndLocal, ShellPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Keeper" : "Local"; });

TEST_F(SessionsTest, LinkGetStartsTheKeeperFromItsCopyAndKeepsTheClient) {
  auto client = sessions::keeper_link_get(*core_);
  ASSERT_TRUE(client);
  const std::string exe = client->link().host_exe;
  const std::string folder = (*keeper::host_copy_dir()).string();
  EXPECT_TRUE(std::regex_match(exe, std::regex(folder + "/[0-9a-f]{12}/pellora"))) << exe;
  EXPECT_TRUE(platform::process_is_alive(static_cast<pid_t>(client->link().host_pid)));
  EXPECT_TRUE(wait_log(fmt::format("connected to host pid={} with 0 session(s)",
                                   client->link().host_pid)));
  EXPECT_EQ(sessions::keeper_link_get(*core_), client);
  auto status = sessions::pty_client_status(*core_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->first, client->link().host_pid);
}

TEST_F(SessionsTest, ShuttingDownStartsNoKeeper) {
  core_->shutting_down = true;
  EXPECT_FALSE(sessions::keeper_link_get(*core_));
  EXPECT_FALSE(std::filesystem::exists(*keeper::host_copy_dir()));
}

TEST_F(SessionsTest, AttachAfterTheHostCrashed) {
  keeper_test::Process holder({keeper_test::self_exe(), "--hold-session", "kept"},
                              [] {
                                std::vector<std::string> env;
                                for (char** e = environ; *e; ++e) env.emplace_back(*e);
                                return env;
                              }(),
                              folders_->base() + "/holder.out");
  const std::string out_path = folders_->base() + "/holder.out";
  ASSERT_TRUE(keeper_test::wait_file_contains(out_path, "ready ", 60s))
      << keeper_test::read_file(out_path);
  const std::string said = keeper_test::read_file(out_path);
  const std::uint32_t shell_pid =
      static_cast<std::uint32_t>(std::stoul(said.substr(said.find("ready ") + 6)));
  holder.kill();

  // The keeper notices the old host is gone; a new one may then attach.
  std::shared_ptr<sessions::KeeperClient> client;
  for (auto deadline = Clock::now() + 30s; !client && Clock::now() < deadline;) {
    auto got = sessions::pty_client_connect();
    if (got) client = *got;
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(client);
  ASSERT_EQ(client->link().sessions.size(), 1u);
  const wire::SessionInfo info = client->link().sessions[0];
  EXPECT_EQ(info.id, "kept");
  EXPECT_EQ(info.pid, shell_pid);
  EXPECT_EQ(info.meta, "held");

  auto attached = sessions::pty_client_attach(client, info);
  ASSERT_TRUE(attached) << attached.error();
  const std::string replay(attached->replay.begin(), attached->replay.end());
  EXPECT_NE(replay.find("m-42"), std::string::npos) << replay;
  ASSERT_FALSE(attached->grids.empty());
  EXPECT_EQ(attached->grids[0], (wire::GridEpoch{0, 80, 24}));
  EXPECT_EQ(attached->session.pid, shell_pid);

  auto handles = sessions::pty_session_handles_from_pair(std::move(attached->session), client);
  ASSERT_TRUE(handles);
  OutputCollector live(std::move(handles->reader));
  ASSERT_TRUE(handles->writer->write("echo live-$((2+3))\n"));
  EXPECT_TRUE(live.wait_for("live-5")) << live.text();
  EXPECT_EQ(live.text().find("m-42"), std::string::npos);
  (void)handles->killer->kill();
  EXPECT_EQ(sessions::hosted_event_take(handles->exit), 128u + SIGKILL);
}

}  // namespace
}  // namespace pellora::sessions_test
