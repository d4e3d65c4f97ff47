/*
 * Builds a host core around a recording desktop link, one authenticated device and a bash-only
 * shell list, then lets tests drive sessions and watch the outcome. Creation and typed input go
 * through the session calls as window "client"; results are read back from the link's recorded
 * events and frames, from the device's queue, or from the desktop model. Direct access to the
 * model takes desktop_state_lock, so the polling waits can run beside the host's own work.
 */
#include "ops_fixture.h"

#include <filesystem>
#include <thread>

#include "host/lifecycle/host_assembly.h"
#include "host/remote/remote_clients.h"
#include "host/desktop/desktop_ops.h"
#include "host/core/window_registry.h"

namespace pellora::session_ops_test {

namespace fs = std::filesystem;

void OpsTest::SetUp() {
  SessionsTest::SetUp();
  sessions::session_ops_seams_reset();
  // The link is in the core before the desktop is assembled, so assembly already finds it there.
  link_ = std::make_shared<host::RecordingDesktopLink>(std::vector<std::string>{"client"});
  core_->desktop_link = link_;
  state::host_assemble_desktop(*core_);
  device_ = remote::remote_client_connect(*core_, "c-device");
  remote::remote_client_authenticate(*core_, "c-device", "dev-1");
  {
    // This guard's block ends before add_saved_project, which takes the same lock itself.
    host::NamedGuard guard(core_->desktop_state_lock);
    sessions::ShellProfile bash;
    bash.id = "bash";
    bash.name = "Bash";
    bash.executable = "/bin/bash";
    bash.args = {"--norc", "--noprofile"};
    core_->desktop_state.shells = {bash};
    core_->desktop_state.store.state.settings.default_shell_id = "bash";
  }
  project_ = add_saved_project("demo");
  bind_window("client", project_.id);
}

int OpsTest::state_events() const {
  int count = 0;
  for (const auto& e : link_->events()) count += e.label == "client" && e.event == "desktop-state";
  return count;
}

int OpsTest::device_snapshots() {
  int count = 0;
  // Empties the queue: messages of other types are taken out and dropped too, so a test cannot
  // read them afterwards.
  while (auto text = device_->try_recv()) {
    count += nlohmann::json::parse(*text).value("type", "") == "snapshot";
  }
  return count;
}

void OpsTest::TearDown() {
  device_.reset();
  sessions::session_ops_seams_reset();
  SessionsTest::TearDown();
}

state::Project OpsTest::add_saved_project(const std::string& name) {
  state::Project project;
  project.id = "project-" + name;
  project.name = name;
  project.path = folders_->base() + "/" + name;
  project.persistent = true;
  fs::create_directories(project.path);
  host::NamedGuard guard(core_->desktop_state_lock);
  core_->desktop_state.store.state.projects.push_back(project);
  core_->desktop_state.store.state.project_order.push_back(project.id);
  return project;
}

void OpsTest::bind_window(const std::string& label, const std::string& project_id) {
  link_->set_window(label, true);
  host::NamedGuard guard(core_->desktop_state_lock);
  (void)host::windows_rebind_label(core_->desktop_state.windows, label, project_id);
}

nlohmann::json OpsTest::create(const std::string& project_id, std::uint16_t cols, std::uint16_t rows) {
  auto reply = sessions::create_session(*core_, "client", project_id, std::nullopt, cols, rows);
  // ASSERT needs a void function, so a failed creation is recorded here and the caller goes on
  // with null JSON.
  EXPECT_TRUE(reply) << reply.error();
  return reply ? *reply : nlohmann::json();
}

std::string OpsTest::window_text(const std::string& id, const std::string& label) const {
  std::string joined;
  for (const auto& f : link_->frames()) {
    if (f.session_id == id && f.label == label) joined += f.data;
  }
  return joined;
}

bool OpsTest::wait_text(const std::string& id, const std::string& needle,
                        std::chrono::milliseconds timeout) {
  return link_->wait_frames(
      [&](const std::vector<host::RecordingDesktopLink::Frame>& frames) {
        // Joined before searching, because a needle such as "done" may arrive as "do" and "ne" in
        // two frames. Unlike window_text, this accepts frames of every label.
        std::string joined;
        for (const auto& f : frames) {
          if (f.session_id == id) joined += f.data;
        }
        return joined.find(needle) != std::string::npos;
      },
      timeout);
}

bool OpsTest::wait_model(const std::function<bool(const host::DesktopState&)>& done,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      // The predicate runs with the lock held; the lock is released before the sleep so that the
      // host can change the model.
      if (done(core_->desktop_state)) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool OpsTest::wait_exited(const std::string& id) {
  return wait_model([&](const host::DesktopState& ds) {
    auto it = ds.sessions.find(id);
    // A session missing from the model counts as not exited, so an unknown id waits out the whole
    // timeout.
    return it != ds.sessions.end() && it->second.session.status == "exited";
  });
}

std::uint64_t OpsTest::settle(const std::string& id) {
  // The largest value serves as "nothing read yet", so even a first offset of 0 starts the quiet
  // period. If the offset reaches 120 and stays there for 300 ms, 120 is returned; output that
  // never pauses ends the wait after 5 s with the last offset seen.
  std::uint64_t last = ~std::uint64_t{0};
  auto since = std::chrono::steady_clock::now();
  const auto deadline = since + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::uint64_t now_offset = 0;
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      auto it = core_->desktop_state.sessions.find(id);
      if (it == core_->desktop_state.sessions.end()) return 0;
      now_offset = it->second.end_offset;
    }
    if (now_offset != last) {
      last = now_offset;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= 300ms) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return last;
}

void OpsTest::type(const std::string& id, const std::string& text) {
  auto reply = sessions::write_session(*core_, "client", id, text, std::nullopt, std::nullopt,
                                       std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
}

}  // namespace pellora::session_ops_test
