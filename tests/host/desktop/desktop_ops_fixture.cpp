/*
 * Builds a fresh host core for each test and takes it down again, with helpers that reach it from
 * two sides. SetUp resets the seams that live outside the core, moves HOME into a temporary root,
 * loads a store there and only then assembles the desktop part on the finished core. call and
 * listed_projects go through the dispatcher as a window would, while the session helpers and
 * saved_ids touch desktop_state directly and so take its lock themselves.
 */
#include "desktop_ops_fixture.h"

#include <stdlib.h>

#include <cstdlib>

#include "host/lifecycle/host_assembly.h"
#include "host/desktop/desktop_ops.h"
#include "host/sessions/session_ops.h"
#include "common/debug_log.h"
#include "host/view/snapshot.h"
#include "host/store/state_store.h"

namespace pellora::desktop_ops_test {

void DesktopOpsTest::SetUp() {
  state::sync_debug_set(false);
  host::snapshot_seams_reset();
  sessions::session_ops_seams_reset();
  sessions::desktop_op_handlers_reset();

  std::string pattern = (fs::temp_directory_path() / "desktop-ops-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // mkdtemp writes the chosen name into pattern's own buffer, so pattern now names a folder that
  // exists, which canonical requires. Later path comparisons then see no symlinks in the root.
  root_ = fs::canonical(pattern);
  home_ = make_dir("home");
  // Copied before setenv, which may invalidate the pointer from getenv. An unset HOME leaves
  // old_home_ empty, and TearDown then unsets it again.
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  ::setenv("HOME", home_.c_str(), 1);

  fs::create_directories(root_ / "data");
  state::StoreOptions options;
  options.key_file = root_ / "data" / "state.key";
  auto store = state::store_load_state(root_ / "data" / "state.json", options);
  ASSERT_TRUE(store.has_value()) << store.error();

  link_ = std::make_shared<host::RecordingDesktopLink>(std::vector<std::string>{"client"});
  core_ = host::host_core_new(std::move(*store), link_);
  core_->clock = [] { return std::int64_t{1767225600000}; };
  core_->monotonic_now = [this] {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(steady_ns_.load());
  };
  core_->default_terminal_probe = [] { return false; };
  state::host_assemble_desktop(*core_);
}

void DesktopOpsTest::TearDown() {
  sessions::desktop_op_handlers_reset();
  sessions::session_ops_seams_reset();
  host::snapshot_seams_reset();
  if (core_) {
    // The block releases this lock before core_.reset(), because the lock is a member of the core.
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.sessions.clear();
  }
  core_.reset();
  if (old_home_) {
    ::setenv("HOME", old_home_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::error_code ec;
  // A test may have taken rights away from this folder, and remove_all could not then empty it.
  // Passing ec keeps a failure here from throwing.
  fs::permissions(root_ / "data", fs::perms::owner_all, ec);
  fs::remove_all(root_, ec);
}

Expected<json> DesktopOpsTest::call(const std::string& op, const json& args,
                                    const std::string& label) {
  return sessions::dispatch_desktop_op(*core_, label, op, args);
}

void DesktopOpsTest::add_session(const std::string& id, const std::string& project,
                                 const std::string& created_at, const std::string& status) {
  auto [input, queue] = sessions::make_channel<std::string>(sessions::kSessionInputChunks);
  // Keeping the receiver here leaves the session's input channel open, even after remove_session.
  inputs_.push_back(std::move(queue));
  state::TerminalSession record;
  record.id = id;
  record.project_id = project;
  record.title = "Terminal";
  record.cwd = root_.string();
  record.shell_id = "sh";
  record.status = status;
  record.created_at = created_at;
  auto live = sessions::pty_session_new(std::move(record), nullptr, std::move(input), nullptr, 80,
                                        24, std::nullopt);
  host::NamedGuard guard(core_->desktop_state_lock);
  // A repeated id replaces the earlier session; session_order is not touched.
  core_->desktop_state.sessions.insert_or_assign(id, std::move(live));
}

void DesktopOpsTest::remove_session(const std::string& id) {
  host::NamedGuard guard(core_->desktop_state_lock);
  core_->desktop_state.sessions.erase(id);
}

fs::path DesktopOpsTest::make_dir(const std::string& rel) {
  fs::create_directories(root_ / rel);
  return root_ / rel;
}

std::size_t DesktopOpsTest::state_events(const std::string& label) const {
  std::size_t n = 0;
  for (const auto& e : link_->events()) n += e.label == label && e.event == "desktop-state";
  return n;
}

std::vector<std::string> DesktopOpsTest::saved_ids() {
  host::NamedGuard guard(core_->desktop_state_lock);
  std::vector<std::string> ids;
  for (const auto& p : core_->desktop_state.store.state.projects) ids.push_back(p.id);
  return ids;
}

json DesktopOpsTest::listed_projects() {
  auto state = call("get_state");
  EXPECT_TRUE(state.has_value());
  return state ? (*state)["projects"] : json::array();
}

}  // namespace pellora::desktop_ops_test
