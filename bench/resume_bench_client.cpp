// The runner of resume.sh, on the private folders the script exports. It starts a terminal keeper
// from its copy, spawns SESSIONS sessions that each `cat` the recorded output FILE (more than a
// keeper ring holds) and leaves them there with a hand-over. Then, in the same run:
// - bare: a keeper-protocol client attaches every session and reads its replay, timed from the
//   connect to the last replay byte; it leaves with a hand-over too;
// - host: `pellora --host`, timed from its start to its last "restored id=" line in the sync log,
//   then ended with SIGTERM (which also ends the keeper and its sessions).
//
//   resume_bench_client PELLORA_EXE SESSIONS FILE

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/consoles/hosted_meta.h"
#include "keeper/host_files.h"
#include "platform/link_folder.h"
#include "wire/control.h"
#include "wire/keeper_frame.h"

extern char** environ;

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;
using wire::Control;

// A blocking keeper-protocol connection.
class Link {
 public:
  bool open() {
    const std::string path = platform::link_folder_path() + "/" + platform::keeper_pipe_name();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
    return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Link() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const Control& message) {
    auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame(message));
    if (!bytes) return false;
    std::size_t done = 0;
    while (done < bytes->size()) {
      ssize_t n = ::send(fd_, bytes->data() + done, bytes->size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next frame; nothing at the end of the stream.
  std::optional<wire::KeeperFrame> next() {
    for (;;) {
      if (buffer_.size() - start_ >= 4) {
        const std::uint8_t* p = buffer_.data() + start_;
        const std::uint32_t length = p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
        if (buffer_.size() - start_ >= 4 + std::size_t(length)) {
          const std::uint8_t kind = p[4];
          wire::Bytes payload(p + 5, p + 4 + length);
          start_ += 4 + length;
          if (start_ > (1u << 20)) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
          }
          return wire::keeper_parse_frame(kind, std::move(payload));
        }
      }
      std::uint8_t chunk[1 << 16];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }
  // Hello as an app; the welcome, retrying while the keeper says busy.
  std::optional<Control::Welcome> hello_app() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      close();
      buffer_.clear();
      start_ = 0;
      if (!open()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        continue;
      }
      Control::Hello hello;
      hello.protocol = wire::kKeeperProtocol;
      hello.role = wire::KeeperRole::App;
      hello.pid = static_cast<std::uint32_t>(::getpid());
      hello.exe = "/bin/true";
      if (!send(Control{hello})) continue;
      while (auto frame = next()) {
        auto* control = std::get_if<Control>(&*frame);
        if (!control) continue;
        if (auto* welcome = std::get_if<Control::Welcome>(&control->msg)) return *welcome;
        if (std::holds_alternative<Control::Busy>(control->msg)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PELLORA_EXE SESSIONS FILE\n", argv[0]);
    return 2;
  }
  const std::string pellora = argv[1];
  const int sessions = std::atoi(argv[2]);
  const std::string file = argv[3];
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return 2;
  const std::size_t file_bytes = static_cast<std::size_t>(st.st_size);

  // ---- the kept sessions ----
  auto keeper = keeper::keeper_start(false, pellora);
  if (!keeper) {
    std::fprintf(stderr, "could not start the keeper: %s\n", keeper.error().c_str());
    return 1;
  }
  Link app;
  if (!app.hello_app()) return 1;
  state::Project project;
  project.id = "bench-project";
  project.name = "Bench";
  project.path = "/tmp";
  std::map<std::string, std::size_t> seen;
  for (int i = 0; i < sessions; ++i) {
    Control::Spawn spawn;
    spawn.req = static_cast<std::uint64_t>(i + 1);
    spawn.id = fmt::format("bench-{:02}", i);
    spawn.argv = {"sh", "-c", fmt::format("cat '{}'; exec sleep 100000", file)};
    spawn.env = {{"TERM", "xterm-256color"}, {"PATH", "/usr/bin:/bin"}};
    if (const char* home = std::getenv("HOME")) spawn.env.emplace_back("HOME", home);
    spawn.cols = 120;
    spawn.rows = 40;
    state::TerminalSession record;
    record.id = spawn.id;
    record.project_id = project.id;
    record.title = "cat";
    record.cwd = "/tmp";
    record.shell_id = "sh";
    record.status = "running";
    record.created_at = fmt::format("2026-01-01T00:00:{:02}Z", i);
    spawn.meta = sessions::hosted_meta_encode(record, project, false,
                                              sessions::TabPlace{static_cast<std::uint64_t>(i), i == 0});
    if (!app.send(Control{spawn})) return 1;
    seen[spawn.id] = 0;
  }
  std::size_t full = 0;
  while (full < seen.size()) {
    auto frame = app.next();
    if (!frame) return 1;
    auto* data = std::get_if<wire::KeeperData>(&*frame);
    if (!data) continue;
    auto& count = seen[data->id];
    const bool was_full = count >= file_bytes;
    count += data->bytes.size();
    if (!was_full && count >= file_bytes) ++full;
  }
  if (!app.send(Control{Control::HandoffReady{}})) return 1;
  app.close();

  // ---- bare: attach every session and read its replay ----
  std::size_t bare_bytes = 0;
  double bare_ms = 0;
  {
    Link bare;
    const auto started = Clock::now();
    auto welcome = bare.hello_app();
    if (!welcome) return 1;
    // One at a time, as a host does: the keeper drops a client that lets its queue grow too long.
    for (const auto& info : welcome->sessions) {
      if (!bare.send(Control{Control::Attach{info.id}})) return 1;
      for (;;) {
        auto frame = bare.next();
        if (!frame) return 1;
        auto* data = std::get_if<wire::KeeperData>(&*frame);
        if (!data || data->id != info.id) continue;
        bare_bytes += data->bytes.size();
        break;
      }
    }
    bare_ms = ms_since(started);
    bare.send(Control{Control::HandoffReady{}});
  }

  // ---- host: start to the last "restored id=" ----
  const std::string log_path = platform::link_folder_path() + "/pellora-sync.log";
  const std::size_t before = count_of(read_file(log_path), "restored id=");
  std::vector<std::string> args = {pellora, "--host", "--keep-environment"};
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t host = -1;
  const auto started = Clock::now();
  if (::posix_spawn(&host, pellora.c_str(), nullptr, nullptr, cargv.data(), environ) != 0) return 1;
  double host_ms = -1;
  const auto deadline = started + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    const std::string text = read_file(log_path);
    if (count_of(text, "restored id=") >= before + static_cast<std::size_t>(sessions)) {
      host_ms = ms_since(started);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(host, SIGTERM);
  int status = 0;
  ::waitpid(host, &status, 0);
  if (host_ms < 0) {
    std::fprintf(stderr, "the host did not restore %d sessions\n", sessions);
    return 1;
  }

  std::printf("sessions: %d, replay bytes read by the bare client: %zu (%.1f MiB a session)\n", sessions,
              bare_bytes, bare_bytes / 1048576.0 / sessions);
  std::printf("bare keeper client, attach and read every replay: %.1f ms\n", bare_ms);
  std::printf("pellora --host, start to the last \"restored id=\": %.1f ms\n", host_ms);
  std::printf("host/bare ratio %.2f\n", host_ms / bare_ms);
  return 0;
}
