// Sessions from creation to their end on real shells: in the keeper and in consoles the host opens
// itself, attached, typed to, re-attached, ended by their shells and closed, with the window
// "client" on a recording link.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "host/desktop/desktop_ops.h"
#include "host/store/state_store.h"
#include "host/core/window_registry.h"
#include "group_stand_in.h"
#include "ops_fixture.h"
#include "platform/process.h"

namespace pellora::session_ops_test {
namespace {

namespace fs = std::filesystem;
using Frame = host::RecordingDesktopLink::Frame;

std::string exit_note(std::uint32_t code) {
  return "\r\n\x1b[31mTerminal exited with status " + std::to_string(code) + "\x1b[0m\r\n";
}

std::string segments_text(const nlohmann::json& record) {
  std::string out;
  for (const auto& s : record["segments"]) out += s["data"].get<std::string>();
  return out;
}

TEST_F(OpsTest, KeeperSessionAttachTypeReattachAndErrors) {
  const auto created = create(project_.id, 100, 30);
  const std::string id = created["id"];
  EXPECT_EQ(created["projectId"], project_.id);
  EXPECT_EQ(created["status"], "running");
  EXPECT_EQ(created["shellId"], "bash");
  EXPECT_EQ(created["cwd"], project_.path);
  EXPECT_GE(state_events(), 1);
  EXPECT_GE(device_snapshots(), 1);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto& live = core_->desktop_state.sessions.at(id);
    EXPECT_TRUE(live.keeper_hosted);
    EXPECT_TRUE(live.grid_locked);
    EXPECT_TRUE(live.shell_pid.has_value());
    EXPECT_EQ(core_->desktop_state.session_order, std::vector<std::string>{id});
  }

  auto first = sessions::attach_session(*core_, "client", id, 100, 30, false, std::nullopt,
                                        std::nullopt);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->contains("startOffset"));
  const std::string stream_id = (*first)["streamId"];
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.attached_sessions["client"].count(id), 1u);
  }

  type(id, "stty size\r");
  ASSERT_TRUE(wait_text(id, "30 100")) << window_text(id);
  const std::uint64_t mark = settle(id);
  const std::size_t frames_before = link_->frames().size();

  type(id, "echo 'caf\xc3\xa9 done'\r");
  ASSERT_TRUE(wait_text(id, "caf\xc3\xa9 done\r\n"));

  // Pasted text has its line ends made CR; bash asks for bracketed paste at its prompt, so the
  // pasted line waits there for Enter. A resize with claim reaches the shell.
  ASSERT_TRUE(sessions::write_session(*core_, "client", id, "echo pasted-$((40+2))\n", std::nullopt,
                                      std::nullopt, true));
  type(id, "\r");
  ASSERT_TRUE(wait_text(id, "pasted-42"));
  ASSERT_TRUE(sessions::resize_session(*core_, "client", id, 90, 20, true));
  type(id, "stty size\r");
  ASSERT_TRUE(wait_text(id, "20 90")) << window_text(id);
  const std::uint64_t end = settle(id);
  std::string later;
  for (std::size_t i = frames_before; i < link_->frames().size(); ++i) later += link_->frames()[i].data;

  // The viewer's own copy continues: exactly the bytes after its offset, cut at the resize.
  auto again = sessions::attach_session(*core_, "client", id, 100, 30, false, mark, stream_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["startOffset"], mark);
  EXPECT_EQ((*again)["endOffset"], end);
  EXPECT_EQ(segments_text(*again), later);
  ASSERT_GE((*again)["segments"].size(), 2u);
  EXPECT_EQ((*again)["segments"].front()["cols"], 100);
  EXPECT_EQ((*again)["segments"].back()["cols"], 90);
  EXPECT_EQ((*again)["segments"].back()["rows"], 20);

  // A stale stream or an offset inside "é" gets the whole history.
  // The window's frames start where the first attach ended: take the stream offset from them.
  std::optional<std::uint64_t> e_acute;
  for (const auto& f : link_->frames()) {
    if (f.session_id != id || f.label != "client") continue;
    if (auto at = f.data.rfind("\xc3\xa9"); at != std::string::npos) e_acute = f.offset + at;
  }
  ASSERT_TRUE(e_acute.has_value());
  for (const auto& [from, stream] : std::vector<std::pair<std::uint64_t, std::string>>{
           {mark, "another-stream"}, {*e_acute + 1, stream_id}}) {
    auto full = sessions::attach_session(*core_, "client", id, 100, 30, false, from, stream);
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->contains("startOffset"));
    EXPECT_NE(segments_text(*full).find("30 100"), std::string::npos);
  }

  // The three refusals; the one for another project's session leaves the window's set alone but
  // keeps the claim it made.
  auto unknown_window = sessions::attach_session(*core_, "nobody", id, 80, 24, true, std::nullopt,
                                                 std::nullopt);
  ASSERT_FALSE(unknown_window);
  EXPECT_EQ(unknown_window.error(), "Terminal window is no longer registered with the host.");
  auto unknown_session = sessions::attach_session(*core_, "client", "no-such", 80, 24, false,
                                                  std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown_session);
  EXPECT_EQ(unknown_session.error(), "Terminal session not found.");
  const auto other = add_saved_project("other");
  bind_window("second", other.id);
  auto moved = sessions::attach_session(*core_, "second", id, 90, 25, true, std::nullopt,
                                        std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Terminal session moved to another project window.");
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.attached_sessions.count("second"), 0u);
    const auto& live = core_->desktop_state.sessions.at(id);
    EXPECT_EQ(live.viewports.count(sessions::ViewerKey::desktop("second")), 1u);
  }

  // Detach drops the session from the window's set and the window's viewport.
  ASSERT_TRUE(sessions::detach_session(*core_, "second", id));
  ASSERT_TRUE(sessions::detach_session(*core_, "client", id));
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.windows.attached_sessions.count("client"), 0u);
    EXPECT_TRUE(core_->desktop_state.sessions.at(id).viewports.empty());
  }
  auto folder = sessions::session_folder(*core_, "client", id);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, project_.path);
  auto missing = sessions::session_folder(*core_, "client", "no-such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Terminal not found.");
}

// The end of a shell, for both kinds of console: the code, the exit note at the old end offset
// and, for 0, the session's removal.
TEST_F(OpsTest, ShellExitCodesInKeeperAndHostOwnedConsoles) {
  struct Case {
    bool keeper;
    const char* command;
    std::uint32_t code;
  };
  // Host-owned first: once the keeper link exists, it is used.
  const std::vector<Case> cases = {
      {false, "exit 3\r", 3},
      {false, "exec sh -c 'kill -INT $$'\r", 130},
      {false, "exit 0\r", 0},
      {true, "exit 3\r", 3},
      {true, "exec sh -c 'kill -INT $$'\r", 130},
      {true, "exit 0\r", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keeper ? "keeper: " : "host: ") + c.command);
    core_->shutting_down = !c.keeper;
    const auto created = create(project_.id, 80, 24);
    const std::string id = created["id"];
    ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 80, 24, true, std::nullopt,
                                         std::nullopt));
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      EXPECT_EQ(core_->desktop_state.sessions.at(id).keeper_hosted, c.keeper);
    }
    type(id, "echo ready\r");
    ASSERT_TRUE(wait_text(id, "ready\r\n"));
    const int broadcasts = state_events();
    (void)device_snapshots();
    type(id, c.command);
    if (c.code == 0) {
      ASSERT_TRUE(wait_model([&](const host::DesktopState& ds) { return ds.sessions.count(id) == 0; }));
      host::NamedGuard guard(core_->desktop_state_lock);
      const auto& order = core_->desktop_state.session_order;
      EXPECT_EQ(std::count(order.begin(), order.end(), id), 0);
      EXPECT_EQ(window_text(id).find("Terminal exited"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(wait_exited(id));
    ASSERT_TRUE(wait_text(id, exit_note(c.code)));
    // The broadcasts go out after the model changed, from the thread that saw the exit.
    EXPECT_TRUE(link_->wait_events(
        [&](const std::vector<host::RecordingDesktopLink::Event>& events) {
          const auto count = std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.label == "client" && e.event == "desktop-state";
          });
          return count > broadcasts;
        },
        std::chrono::seconds(5)));
    int snapshots = 0;
    for (int i = 0; i < 250 && snapshots == 0; ++i) {
      snapshots += device_snapshots();
      if (snapshots == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(snapshots, 1);
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto& live = core_->desktop_state.sessions.at(id);
    EXPECT_EQ(live.session.exit_code, c.code);
    const auto frames = link_->frames();
    const auto note = std::find_if(frames.rbegin(), frames.rend(), [&](const Frame& f) {
      return f.session_id == id && f.data == exit_note(c.code);
    });
    ASSERT_NE(note, frames.rend());
    EXPECT_EQ(note->label, "client");
    // The shell's last output comes first.
    EXPECT_EQ(note->offset + note->data.size(), live.end_offset);
    const std::string retained(live.text.view());
    const std::uint64_t base = live.end_offset - retained.size();
    EXPECT_EQ(retained.substr(note->offset - base, note->data.size()), exit_note(c.code));
  }
}

TEST_F(OpsTest, SizesAreClampedForTheShell) {
  struct Case {
    std::uint16_t cols, rows;
    const char* stty;
  };
  for (const auto& c : std::vector<Case>{{0, 0, "1 2"}, {5000, 900, "500 1600"}}) {
    SCOPED_TRACE(c.stty);
    const auto created = create(project_.id, c.cols, c.rows);
    const std::string id = created["id"];
    ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 80, 24, false, std::nullopt,
                                         std::nullopt));
    type(id, "stty size\r");
    ASSERT_TRUE(wait_text(id, std::string(c.stty) + "\r\n")) << window_text(id);
    ASSERT_TRUE(sessions::close_session(*core_, "client", id));
  }
}

TEST_F(OpsTest, CloseTwiceRepliesNullAndEndsTheHostOwnedShell) {
  core_->shutting_down = true;
  const auto created = create(project_.id, 80, 24);
  const std::string id = created["id"];
  std::optional<std::uint32_t> pid;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto& live = core_->desktop_state.sessions.at(id);
    EXPECT_FALSE(live.keeper_hosted);
    pid = live.pid;
  }
  ASSERT_TRUE(pid);
  // Watched through a pidfd: once reaped, its pid may go to any process.
  auto shell = platform::PidFd::open(static_cast<pid_t>(*pid));
  ASSERT_TRUE(shell) << shell.error();
  const int before = state_events();
  (void)device_snapshots();
  for (int round = 0; round < 2; ++round) {
    auto reply = sessions::close_session(*core_, "client", id);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
  }
  EXPECT_EQ(state_events(), before + 1);
  EXPECT_EQ(device_snapshots(), 1);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.sessions.count(id), 0u);
    EXPECT_TRUE(core_->desktop_state.session_order.empty());
  }
  // The waiter reaps the shell once SIGHUP ended it (the pidfd names no pid after that).
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline && shell->pid()) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(shell->pid());
}

using test_support::GroupStandIn;
using test_support::shared_pending_signals;

TEST_F(OpsTest, ClosingAnEndedHostOwnedSessionSignalsNoRecycledPid) {
  core_->shutting_down = true;
  const auto created = create(project_.id, 80, 24);
  const std::string id = created["id"];
  type(id, "exit 5\r");
  // "exited" comes after the waiter reaped the shell: its pid is free for any new process.
  ASSERT_TRUE(wait_exited(id));

  // A stand-in for a process that was given the freed pid.
  GroupStandIn stand_in;
  ASSERT_GT(stand_in.pid, 0);
  ASSERT_EQ(shared_pending_signals(stand_in.pid), 0u);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.sessions.at(id).pid = static_cast<std::uint32_t>(stand_in.pid);
  }

  auto reply = sessions::close_session(*core_, "client", id);
  ASSERT_TRUE(reply);
  // A group signal is made pending before kill() returns; nothing may have been sent.
  EXPECT_EQ(shared_pending_signals(stand_in.pid), 0u) << "the closed session's pid was signalled";
  EXPECT_EQ(::waitpid(stand_in.pid, nullptr, WNOHANG), 0) << "the stand-in ended";
}

// The hang-up goes to the group of the process the console holds, through its pidfd, whatever
// number the session's record carries: a number that has come to name another process (here a
// stand-in leading a group of its own) is never signalled, and the shell hears the hang-up.
TEST_F(OpsTest, ClosingAHostOwnedSessionHangsUpTheGroupOfItsConsolesProcess) {
  core_->shutting_down = true;
  const auto created = create(project_.id, 80, 24);
  const std::string id = created["id"];
  ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 80, 24, false, std::nullopt,
                                       std::nullopt));
  const std::string hung = folders_->base() + "/hung-up";
  // A plain sh in the shell's place (same process, same group) runs its trap at once.
  type(id, "exec sh -c 'trap \"echo hup > " + hung +
               "; exit 3\" HUP; echo trap-$((6*7)); while :; do sleep 0.1; done'\r");
  ASSERT_TRUE(wait_text(id, "trap-42")) << window_text(id);

  GroupStandIn stand_in;
  ASSERT_GT(stand_in.pid, 0);
  ASSERT_EQ(shared_pending_signals(stand_in.pid), 0u);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.sessions.at(id).pid = static_cast<std::uint32_t>(stand_in.pid);
  }

  ASSERT_TRUE(sessions::close_session(*core_, "client", id));
  // The shell's trap ran: the hang-up ended it, not the SIGKILL that follows the grace.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && !std::filesystem::exists(hung)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(hung)) << "the shell never heard the hang-up";
  EXPECT_EQ(shared_pending_signals(stand_in.pid), 0u) << "the record's pid was signalled";
}

TEST_F(OpsTest, FailedWaitOfAHostOwnedShellEndsItWithCode1) {
  core_->shutting_down = true;
  sessions::session_ops_seams().before_host_wait = [](const std::string&, int pidfd) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
  };
  const auto created = create(project_.id, 80, 24);
  const std::string id = created["id"];
  type(id, "exit 5\r");
  ASSERT_TRUE(wait_exited(id));
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.sessions.at(id).session.exit_code, 1u);
  }
  EXPECT_TRUE(wait_log("[pty]"));
  EXPECT_TRUE(wait_log("wait for session " + id + " failed: "));
}

TEST_F(OpsTest, WithoutAKeeperLinkTheHostOpensTheConsole) {
  core_->shutting_down = true;
  const auto created = create(project_.id, 100, 30);
  const std::string id = created["id"];
  ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 100, 30, false, std::nullopt,
                                       std::nullopt));
  type(id, "stty size\r");
  ASSERT_TRUE(wait_text(id, "30 100")) << window_text(id);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_FALSE(core_->desktop_state.sessions.at(id).keeper_hosted);
  EXPECT_EQ(log().find("opening it here"), std::string::npos);
}

TEST_F(OpsTest, AKeeperThatRefusesTheSpawnLeavesTheConsoleToTheHost) {
  sessions_test::FakeKeeper keeper(*folders_);
  auto peer = keeper.peer();
  std::thread answer([&] {
    if (!keeper.welcome(*peer)) return;
    auto spawn = peer->wait_control<wire::Control::Spawn>(60s);
    if (!spawn) return;
    wire::Control::Spawned refused;
    refused.req = spawn->req;
    refused.error = "no room";
    peer->send(wire::Control{refused});
  });
  const auto created = create(project_.id, 100, 30);
  answer.join();
  const std::string id = created["id"];
  ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 100, 30, false, std::nullopt,
                                       std::nullopt));
  type(id, "stty size\r");
  ASSERT_TRUE(wait_text(id, "30 100")) << window_text(id);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_FALSE(core_->desktop_state.sessions.at(id).keeper_hosted);
  }
  EXPECT_TRUE(wait_log("host could not open id=" + id + " (no room); opening it here"));
}

// What a keeper session printed before its end comes before the exit note, however late its road
// gets to it: the keeper sends the output and then the end on one link, and the note waits until
// the road has taken all the output that came before the end. Here the road's pump is held past the
// time an end noted without that wait would take.
TEST_F(OpsTest, AKeeperSessionsLastOutputComesBeforeItsExitNote) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    void set(bool value) {
      {
        std::lock_guard lock(mutex);
        held = value;
      }
      changed.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  // Every pump call passes here before it takes the output.
  core_->road.keep_awake_rearm = [hold](host::HostCore&) {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait(lock, [&] { return !hold->held; });
  };
  sessions_test::FakeKeeper keeper(*folders_);
  auto peer = keeper.peer();
  std::thread answer([&] {
    if (!keeper.welcome(*peer)) return;
    auto spawn = peer->wait_control<wire::Control::Spawn>(60s);
    if (!spawn) return;
    peer->send(wire::Control{wire::Control::Spawned{spawn->req, 4242, std::nullopt}});
  });
  const auto created = create(project_.id, 80, 24);
  answer.join();
  const std::string id = created["id"];
  ASSERT_TRUE(sessions::attach_session(*core_, "client", id, 80, 24, false, std::nullopt,
                                       std::nullopt));
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    ASSERT_TRUE(core_->desktop_state.sessions.at(id).keeper_hosted);
  }

  hold->set(true);
  const std::string last = "last words\r\n";
  ASSERT_TRUE(peer->send_input(id, last));
  ASSERT_TRUE(peer->send(wire::Control{wire::Control::Exited{id, 3}}));
  // Not noted while the road holds the output that came before the end.
  EXPECT_FALSE(wait_model(
      [&](const host::DesktopState& ds) { return ds.sessions.at(id).session.status == "exited"; }, 2s));
  hold->set(false);
  ASSERT_TRUE(wait_exited(id));
  ASSERT_TRUE(wait_text(id, exit_note(3)));
  EXPECT_EQ(window_text(id), last + exit_note(3));
  host::NamedGuard guard(core_->desktop_state_lock);
  const auto& live = core_->desktop_state.sessions.at(id);
  EXPECT_EQ(std::string(live.text.view()), last + exit_note(3));
  EXPECT_EQ(live.end_offset, last.size() + exit_note(3).size());
}

// A folder opened at a path gets its transient project, which goes with its last session; the
// window that showed it moves to another project.
TEST_F(OpsTest, OpenAtPathAndTheTransientProjectsEnd) {
  // The window steps run on the session's thread once the model has changed.
  std::mutex steps_mutex;
  std::vector<std::string> destroyed;
  std::vector<std::string> presented;
  auto& seams = sessions::session_ops_seams();
  seams.destroy_window = [&](host::HostCore&, const std::string& label) {
    std::lock_guard lock(steps_mutex);
    destroyed.push_back(label);
  };
  seams.present_window = [&](host::HostCore&, const std::string& label, const std::string& title,
                             bool) {
    std::lock_guard lock(steps_mutex);
    presented.push_back(label + "|" + title);
  };
  // Surfacing runs on a thread of its own and would move windows under the test: record it.
  std::vector<std::string> shown;
  seams.show_session_in_window = [&](host::HostCore&, const std::string& reason, bool raise,
                                     const std::string& project_id, const std::string& session_id) {
    shown.push_back(fmt::format("{}|{}|{}|{}", reason, raise, project_id, session_id));
  };
  const fs::path folder = folders_->base() + "/loose";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "x";
  // A file opens its folder.
  auto opened = sessions::open_terminal_at_path(*core_, "client", (folder / "notes.txt").string(), 80, 24);
  ASSERT_TRUE(opened) << opened.error();
  const std::string id = (*opened)["id"];
  const std::string transient = (*opened)["projectId"];
  EXPECT_EQ(transient.rfind("temporary-", 0), 0u);
  EXPECT_EQ((*opened)["cwd"], fs::canonical(folder).string());
  EXPECT_EQ(shown, std::vector<std::string>{"path-menu|false|" + transient + "|" + id});
  bind_window("terminal-1", transient);

  auto again = sessions::open_terminal_at_path(*core_, "client", folder.string() + "/", 80, 24);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["projectId"], transient);
  auto inside = sessions::open_terminal_at_path(*core_, "client", project_.path, 80, 24);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ((*inside)["projectId"], project_.id);
  auto missing = sessions::open_terminal_at_path(*core_, "client", folder.string() + "/none", 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("The desktop folder does not exist: " + folder.string() + "/none", 0), 0u)
      << missing.error();

  ASSERT_TRUE(sessions::close_session(*core_, "client", (*again)["id"]));
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    EXPECT_EQ(core_->desktop_state.transient_projects.count(transient), 1u);
  }
  type(id, "exit 0\r");
  ASSERT_TRUE(wait_model([&](const host::DesktopState& ds) {
    return ds.transient_projects.count(transient) == 0;
  }));
  // Presenting the moved window is the last step.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(steps_mutex);
      if (!presented.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard steps_lock(steps_mutex);
  host::NamedGuard guard(core_->desktop_state_lock);
  const auto& windows = core_->desktop_state.windows;
  // "client" showed "demo": it loses it to the moved window.
  EXPECT_EQ(destroyed, std::vector<std::string>{"client"});
  ASSERT_EQ(presented.size(), 1u);
  EXPECT_EQ(presented[0], "terminal-1|demo \u2014 Pellora");
  ASSERT_NE(host::windows_project_of_label(windows, "terminal-1"), nullptr);
  EXPECT_EQ(*host::windows_project_of_label(windows, "terminal-1"), project_.id);
  EXPECT_EQ(windows.origin_by_label.at("terminal-1"), host::kOriginHost);
  EXPECT_EQ(windows.attached_sessions.count("terminal-1"), 0u);
}

// The whole road through the dispatcher: a new folder becomes a project with one shell in the
// keeper, sized as asked, whose output reaches the window once it attached.
TEST_F(OpsTest, CreateProjectAtThroughTheDispatcherOpensASizedKeeperShell) {
  const fs::path folder = fs::path(folders_->base()) / "fresh" / "demo";
  fs::create_directories(folder);
  {
    // A new saved project is written to the state file: give the store one.
    const fs::path data = fs::path(folders_->base()) / "data";
    fs::create_directories(data);
    state::StoreOptions options;
    options.key_file = data / "state.key";
    auto store = state::store_load_state(data / "state.json", options);
    ASSERT_TRUE(store) << store.error();
    host::NamedGuard guard(core_->desktop_state_lock);
    auto& current = core_->desktop_state.store;
    current.path = store->path;
    current.sealer = store->sealer;
  }
  auto dispatch = [&](const std::string& op, const nlohmann::json& args) {
    return sessions::dispatch_desktop_op(*core_, "client", op, args);
  };

  auto project = dispatch("create_project_at",
                          {{"path", folder.string() + "/"}, {"cols", 100}, {"rows", 30}});
  ASSERT_TRUE(project) << project.error();
  EXPECT_EQ((*project)["name"], "demo");
  EXPECT_EQ((*project)["path"], fs::canonical(folder).string());
  const std::string project_id = (*project)["id"];

  std::vector<std::string> ids;
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    for (const auto& [sid, live] : core_->desktop_state.sessions) {
      if (live.session.project_id != project_id) continue;
      ids.push_back(sid);
      EXPECT_TRUE(live.keeper_hosted);
      EXPECT_EQ(live.session.cwd, fs::canonical(folder).string());
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids.front();

  auto attached = dispatch("attach_session",
                           {{"sessionId", id}, {"cols", 100}, {"rows", 30}, {"claim", false}});
  ASSERT_TRUE(attached) << attached.error();
  EXPECT_TRUE(attached->contains("streamId"));
  auto written = dispatch("write_session", {{"sessionId", id}, {"data", "stty size\r"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->is_null());
  ASSERT_TRUE(wait_text(id, "30 100\r\n")) << window_text(id);

  // Asking again for the same folder gives the same project and no second shell.
  auto again = dispatch("create_project_at", {{"path", folder.string()}, {"cols", 80}, {"rows", 24}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["id"], project_id);
  EXPECT_TRUE(wait_model([&](const host::DesktopState& ds) {
    std::size_t n = 0;
    for (const auto& [sid, live] : ds.sessions) n += live.session.project_id == project_id;
    return n == 1;
  }, 1s));
}

TEST_F(OpsTest, CreationRefusals) {
  auto unknown = sessions::create_session(*core_, "client", "no-such", std::nullopt, 80, 24);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Project not found.");

  fs::remove_all(project_.path);
  auto gone = sessions::create_session(*core_, "client", project_.id, std::nullopt, 80, 24);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "This project's folder no longer exists. Create it again to open a terminal.");

  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.shells.clear();
  }
  fs::create_directories(project_.path);
  auto no_shell = sessions::create_session(*core_, "client", project_.id, std::nullopt, 80, 24);
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error(), "No supported shell was found.");
}

}  // namespace
}  // namespace pellora::session_ops_test
