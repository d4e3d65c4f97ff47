#include "fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "host/consoles/keeper_client.h"
#include "common/debug_log.h"
#include "keeper/host_files.h"
#include "platform/link_folder.h"
#include "platform/process.h"

namespace pellora::sessions_test {

namespace fs = std::filesystem;

sessions::KeeperLimits test_limits() {
  sessions::KeeperLimits limits;
  // Waits for a keeper that answers keep the product's bounds or more: on a busy machine a keeper
  // may take seconds to start or to answer. Tests of a keeper that never answers set their own.
  limits.start_window = 30s;
  limits.poll = 20ms;
  limits.busy_retries = 50;
  limits.request = 20s;
  limits.hello = 10s;
  limits.foreign_probe = 500ms;
  limits.foreign_exit = 500ms;
  return limits;
}

// The order matters: the override is built from the folders, and the client limits and keeper
// source are set before the core is created.
void SessionsTest::SetUp() {
  folders_ = std::make_unique<keeper_test::UserFolders>();
  env_ = std::make_unique<keeper_test::ProcessEnvOverride>(*folders_);
  sessions::KeeperClientConfig config;
  config.limits = test_limits();
  config.keeper_source = keeper_test::pellora_exe();
  sessions::keeper_client_config_set(config);
  state::sync_debug_set(false);
  core_ = host::host_core_new();
}

void SessionsTest::TearDown() {
  // Live sessions and the client go first, so nothing is left waiting on a keeper.
  if (core_) {
    std::map<std::string, sessions::LiveSession> live;
    {
      std::lock_guard lock(core_->desktop_state_lock);
      // Swapping the map out keeps the lock short: the kills and the session destructors run
      // without it, while a collector's callback may still want it.
      live.swap(core_->desktop_state.sessions);
    }
    for (auto& [id, session] : live) {
      if (session.killer) (void)session.killer->kill();
    }
    live.clear();
    // This lock ends with the enclosing block, so the mutex is free again before the core that
    // owns it is released.
    std::lock_guard lock(core_->pty_client_lock);
    core_->pty_client.reset();
  }
  core_.reset();
  // Needs the folder path, so it must run before the folders are released.
  kill_folder_processes();
  env_.reset();
  folders_.reset();
}

std::size_t SessionsTest::log_count(std::string_view needle) const {
  const std::string text = log();
  std::size_t count = 0;
  // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

bool SessionsTest::wait_log_count(std::string_view needle, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read again on each pass, and the count is checked before the deadline, so even a
  // zero timeout gets one look.
  while (log_count(needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SessionsTest::kill_folder_processes() { keeper_test::kill_processes_inside(folders_->base()); }

FakeKeeper::FakeKeeper(const keeper_test::UserFolders& folders, bool inside_copy_folder) {
  auto link = platform::link_folder_ensure();
  EXPECT_TRUE(link.has_value());
  control_ = folders.run() + "/fake-keeper-control";
  if (inside_copy_folder) {
    auto dir = keeper::host_copy_dir();
    fs::path folder = *dir / "0123456789ab";
    fs::create_directories(folder);
    exe_ = (folder / "pellora").string();
  } else {
    fs::create_directories(folders.base() + "/elsewhere");
    exe_ = folders.base() + "/elsewhere/pellora";
  }
  // The copy the host would start itself, so that the link is not taken for an idle old build.
  // Worked out ahead: hashing the program takes a while, and the host waits for welcome only briefly.
  auto copy = keeper::host_copy_install(keeper_test::pellora_exe());
  // If the install fails, the relay's own path is reported in welcome instead.
  current_copy_ = copy ? copy->path.string() : exe_;
  fs::copy_file(relay_exe(), exe_, fs::copy_options::overwrite_existing);
  ::chmod(exe_.c_str(), 0755);
  process_ = keeper_test::Process({exe_, folders.socket_path(), control_}, folders.keeper_env(),
                                  folders.base() + "/relay.out");
  // Waits for the socket path to appear, so that a host started afterwards finds it. Running out
  // of time is not reported here.
  const auto deadline = Clock::now() + 30s;
  struct stat st{};
  while (Clock::now() < deadline && ::stat(folders.socket_path().c_str(), &st) != 0) {
    std::this_thread::sleep_for(5ms);
  }
}

FakeKeeper::~FakeKeeper() { process_.kill(); }

std::unique_ptr<Client> FakeKeeper::peer() { return std::make_unique<Client>(control_); }

bool FakeKeeper::welcome(Client& peer, std::uint32_t protocol,
                         std::vector<wire::SessionInfo> sessions) {
  // The host says hello once it has found and connected to the relay, which on a busy machine takes
  // as long as its own start window allows.
  auto hello = peer.wait_control<wire::Control::Hello>(60s);
  if (!hello) return false;
  wire::Control::Welcome w;
  w.protocol = protocol;
  // The pid is the relay's own, although the path beside it names the installed copy. False comes
  // back if no hello arrives or the send fails.
  w.host_pid = static_cast<std::uint32_t>(process_.pid());
  w.host_exe = current_copy_;
  w.sessions = std::move(sessions);
  return peer.send(wire::Control{w});
}

OutputCollector::OutputCollector(std::unique_ptr<sessions::ConsoleReader> reader,
                                 std::function<void(std::string_view)> on_chunk)
    : state_(std::make_shared<State>()) {
  std::shared_ptr<sessions::ConsoleReader> shared(std::move(reader));
  // The thread shares ownership of the state and the reader, so it can outlive the collector: the
  // destructor need not wait for a read that is still blocked.
  std::thread([state = state_, shared, on_chunk = std::move(on_chunk)] {
    std::vector<char> buf(16384);
    for (;;) {
      auto n = shared->read(std::span<char>(buf.data(), buf.size()));
      // A failed read and a zero-byte read both count as the end of output.
      if (!n || *n == 0) break;
      // Runs before the chunk is published and without the mutex. Once a waiter sees some text,
      // the callback has therefore already handled it, and it may take other locks.
      if (on_chunk) on_chunk(std::string_view(buf.data(), *n));
      std::lock_guard lock(state->mutex);
      state->text.append(buf.data(), *n);
      state->last = Clock::now();
      state->cv.notify_all();
    }
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->cv.notify_all();
  }).detach();
}

OutputCollector::~OutputCollector() = default;

bool OutputCollector::wait_for(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // Searches everything gathered so far, so text that came earlier matches at once, and "do"
  // followed by "ne" in the next chunk still matches "done".
  return state_->cv.wait_for(lock, timeout, [&] {
    return state_->text.find(needle) != std::string::npos;
  });
}

bool OutputCollector::wait_until(const std::function<bool(const std::string&)>& done,
                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate runs with the mutex held, so it must not call back into this collector, which
  // would deadlock.
  return state_->cv.wait_for(lock, timeout, [&] { return done(state_->text); });
}

bool OutputCollector::wait_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->ended; });
}

std::string OutputCollector::text() {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

void OutputCollector::settle(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(state_->mutex);
      // Before any output the last time is the clock's epoch, so silence from the start normally
      // counts as quiet. Chunks arriving every 100ms keep a 200ms quiet from being met, and the
      // call then returns at the timeout without reporting it.
      if (Clock::now() - state_->last >= quiet) return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::function<void(std::string_view)> advance_end_offset(const std::shared_ptr<host::HostCore>& core,
                                                         std::string id) {
  // A weak reference keeps a detached reader thread from prolonging the core's life. The strong
  // one taken per chunk is declared before the lock, so the mutex is released first.
  std::weak_ptr<host::HostCore> weak = core;
  return [weak, id = std::move(id)](std::string_view chunk) {
    auto c = weak.lock();
    if (!c) return;
    std::lock_guard lock(c->desktop_state_lock);
    auto it = c->desktop_state.sessions.find(id);
    if (it == c->desktop_state.sessions.end()) return;
    it->second.text.append(chunk);
    // Text and offset change under one lock and stay in step: a 5-byte chunk at offset 10 moves it
    // to 15.
    it->second.end_offset += chunk.size();
  };
}

sessions::SessionCommand bash_command() {
  sessions::SessionCommand command;
  // Skipping the startup file keeps the prompt at the "$ " set below, which tests can wait for.
  command.argv = {"/bin/bash", "--norc", "-i"};
  command.env = {{"PS1", "$ "}, {"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
  return command;
}

}  // namespace pellora::sessions_test
