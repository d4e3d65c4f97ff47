/*
 * Gives each test its own folder tree, starts hosts and keepers on it, and observes them through
 * log files, /proc and the control socket. HostFolders supplies the paths and the environment,
 * which start_pellora hands to a child and EnvOverride applies to this process. The waiting
 * helpers re-read the file every 10ms until the wanted text is there or the deadline passes, and
 * look once even with a zero timeout. start_keeper_with_shell joins the steps in the order they
 * depend on: start the keeper, say hello, spawn the shell, leave with a hand-off.
 */
#include "host_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "keeper/host_files.h"
#include "platform/process.h"

namespace pellora::host_main_test {

namespace fs = std::filesystem;

HostFolders::HostFolders() {
  // The base class is built before this body runs, so base() can already be used for these paths.
  for (const auto& dir : {state(), config(), app_data()}) ::mkdir(dir.c_str(), 0700);
}

std::string HostFolders::control_socket() const {
  return fmt::format("{}/pellora-ctl-{}", link_folder(), ::geteuid());
}

std::vector<std::string> HostFolders::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> out = {
      "XDG_RUNTIME_DIR=" + run(),   "XDG_DATA_HOME=" + data(),    "XDG_STATE_HOME=" + state(),
      "XDG_CONFIG_HOME=" + config(), "PELLORA_DATA_DIR=" + app_data(), "HOME=" + home(),
      "PATH=/usr/bin:/bin"};
  // Extras are appended, not merged: a name already in the list above would then appear twice in
  // the environment.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// This changes the environment of the whole process, so no other thread may use it meanwhile, and
// nested overrides must end in reverse order to restore the right values.
EnvOverride::EnvOverride(const HostFolders& folders) {
  for (const auto& entry : folders.env()) {
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    const char* old = std::getenv(name.c_str());
    // An unset name is kept apart from an empty value: nullopt makes the destructor unset it
    // again. The old value is copied before setenv, which may invalidate what getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
  }
}

EnvOverride::~EnvOverride() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

Process start_pellora(const HostFolders& folders, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env) {
  std::vector<std::string> argv{keeper_test::pellora_exe()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The counter runs across the whole test process, so starts in the same folder write to separate
  // files: pellora-1.out, then pellora-2.out.
  static int started = 0;
  const std::string out = fmt::format("{}/pellora-{}.out", folders.base(), ++started);
  return Process(argv, folders.env(extra_env), out);
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Moving on by one character counts overlapping hits too: "aa" is found twice in "aaa".
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::optional<pid_t> wait_pid_after(const std::string& path, std::string_view prefix,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = keeper_test::Clock::now() + timeout;
  for (;;) {
    const std::string text = keeper_test::read_file(path);
    if (auto at = text.find(prefix); at != std::string::npos) {
      const std::size_t digits = at + prefix.size();
      const std::size_t end = text.find_first_not_of("0123456789", digits);
      // The number is accepted only when a non-digit follows it. A read in the middle of a write
      // could end in "pid=12" of "pid=1234 "; then `end` is npos and the file is read again.
      if (end != digits && end != std::string::npos) {
        return static_cast<pid_t>(std::stol(text.substr(digits, end - digits)));
      }
    }
    if (keeper_test::Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<pid_t> host_owner_pids(std::string_view text) {
  static const std::regex kOwner(R"(pid (\d+) owns the host after \d+ms)");
  std::vector<pid_t> pids;
  // The regex iterators point into this copy, so it has to outlive the loop.
  const std::string all(text);
  for (std::sregex_iterator it(all.begin(), all.end(), kOwner), end; it != end; ++it) {
    pids.push_back(static_cast<pid_t>(std::stol((*it)[1].str())));
  }
  return pids;
}

std::vector<pid_t> wait_host_owners(const std::string& path, std::size_t count,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = keeper_test::Clock::now() + timeout;
  for (;;) {
    auto pids = host_owner_pids(keeper_test::read_file(path));
    // The whole file is counted, earlier hosts included: to wait for a second owner, pass 2 and
    // not 1.
    if (pids.size() >= count || keeper_test::Clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(10ms);
  }
}

test_support::PinnedProcess pin_host(pid_t pid, const HostFolders& folders) {
  // A pid from a log may have been reused. The image check rules out other programs, and the
  // folder check rules out hosts started on other folders.
  return test_support::PinnedProcess::pin(pid, [&folders](pid_t p) {
    return test_support::proc_image(p) == keeper_test::pellora_exe() &&
           test_support::environment_names_folder(p, folders.base());
  });
}

void end_hosts_named_in(std::string_view text, const HostFolders& folders,
                        std::chrono::milliseconds timeout) {
  for (pid_t pid : host_owner_pids(text)) (void)pin_host(pid, folders).kill_and_wait(timeout);
}

bool wait_count(const std::string& path, std::string_view needle, std::size_t count,
                std::chrono::milliseconds timeout) {
  const auto deadline = keeper_test::Clock::now() + timeout;
  for (;;) {
    if (count_of(keeper_test::read_file(path), needle) >= count) return true;
    if (keeper_test::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<pid_t> start_keeper_from_copy(const HostFolders& folders) {
  pid_t pid = 0;
  {
    // keeper_start is given no folders, so they reach it through the environment. The block
    // restores the old environment before the wait below, and on the early return as well.
    EnvOverride env(folders);
    auto keeper = keeper::keeper_start(false, keeper_test::pellora_exe());
    if (!keeper) return std::nullopt;
    pid = *keeper;
  }
  // The space after the pid keeps 123 from matching a line about 1234.
  if (!keeper_test::wait_file_contains(folders.log_path(), fmt::format("listening pid={} ", pid))) {
    return std::nullopt;
  }
  return pid;
}

wire::Control::Hello app_hello(std::string exe, std::vector<std::string> relaunch) {
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::App;
  hello.pid = keeper_test::own_pid();
  hello.exe = std::move(exe);
  hello.relaunch = std::move(relaunch);
  return hello;
}

std::optional<pid_t> spawn_kept_shell(keeper_test::Client& app, const HostFolders& folders) {
  wire::Control::Spawn spawn;
  spawn.req = 1;
  spawn.id = "kept";
  spawn.argv = {"bash", "--norc", "-i"};
  spawn.env = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}, {"HOME", folders.home()}};
  spawn.cols = 80;
  spawn.rows = 24;
  spawn.meta = "{}";
  auto spawned = app.spawn(spawn);
  if (!spawned || !spawned->pid) return std::nullopt;
  return static_cast<pid_t>(*spawned->pid);
}

std::optional<KeptShell> start_keeper_with_shell(const HostFolders& folders) {
  KeptShell kept;
  auto keeper = start_keeper_from_copy(folders);
  if (!keeper) return std::nullopt;
  kept.keeper = *keeper;
  // A failure from here on returns with the keeper still running; the test's teardown has to end
  // it.
  keeper_test::Client app(folders.socket_path());
  if (!app.send(wire::Control{app_hello("/bin/true")}) || !app.wait_control<wire::Control::Welcome>()) {
    return std::nullopt;
  }
  auto shell = spawn_kept_shell(app, folders);
  if (!shell) return std::nullopt;
  kept.shell = *shell;
  if (!leave_handing_off(app, folders)) return std::nullopt;
  return kept;
}

bool leave_handing_off(keeper_test::Client& app, const HostFolders& folders) {
  if (!app.send(wire::Control{wire::Control::HandoffReady{}})) return false;
  // The connection is closed only after the keeper has logged the hand-off, so the notice cannot
  // be overtaken by the disconnect.
  if (!keeper_test::wait_file_contains(folders.log_path(), "app is handing off for an update")) {
    return false;
  }
  app.disconnect();
  // The pid in this line is the test's own, because app_hello announced it.
  return keeper_test::wait_file_contains(folders.log_path(),
                                         fmt::format("app pid={} left (handoff)", ::getpid()));
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ")", so parsing starts
  // after the last one: "42 (a) b) S 7" leaves " S 7" and gives 7.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // ") S <ppid> ..."
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

ControlLine::ControlLine(const std::string& socket_path) : fd_(keeper_test::connect_unix(socket_path)) {}

ControlLine::~ControlLine() { close(); }

void ControlLine::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second close do nothing, as when the destructor follows an explicit close.
  // Lines already in buffer_ can still be read afterwards.
  fd_ = -1;
}

bool ControlLine::send(std::string_view line) {
  std::string all(line);
  all += '\n';
  std::size_t done = 0;
  while (done < all.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test. A partial send continues from `done`.
    ssize_t n = ::send(fd_, all.data() + done, all.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ControlLine::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = keeper_test::Clock::now() + timeout;
  for (;;) {
    // One read may bring several lines, so the buffer is searched before the socket: "a\nb\n"
    // gives "a" now and "b" on the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - keeper_test::Clock::now());
    // This check comes before poll, which would take a negative timeout as no limit. Less than a
    // millisecond left rounds down to zero and counts as expired.
    if (left.count() <= 0 || fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    // A timeout and an interrupted poll both go round again, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace pellora::host_main_test
