#include "gate_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace pellora::gantrel::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gantrel-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void replace_file(const std::string& path, const std::string& text) {
  write_file(path + ".tmp", text);
  std::filesystem::rename(path + ".tmp", path);
}

bool wait_until(const std::function<bool()>& ready, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

namespace {

std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> env_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& x : extra) env.push_back(x);
  return env;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv_in, const std::string& input,
                          const std::vector<std::string>& extra_env) {
  TempDir dir;
  std::string in_path = dir.path + "/in", out_path = dir.path + "/out", err_path = dir.path + "/err";
  write_file(in_path, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv = argv_in;
  auto args = c_args(argv);
  auto env = env_with(extra_env);
  auto envp = c_args(env);
  pid_t pid = -1;
  CommandResult r;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

std::string make_key(const std::string& dir, const std::string& name) {
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", dir + "/" + name});
  std::string pub = read_file(dir + "/" + name + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

std::string key_fingerprint(const std::string& pub_path) {
  std::string out = run_command({"ssh-keygen", "-lf", pub_path}).out;
  auto a = out.find(' ');
  auto b = out.find(' ', a + 1);
  return out.substr(a + 1, b - a - 1);
}

GateProcess::GateProcess(const std::vector<std::string>& args, const std::string& secret) {
  err_path = err_dir_.path + "/err";
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{GANTREL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  auto a = c_args(argv);
  std::vector<std::string> extra;
  if (!secret.empty()) extra.push_back("PELLORA_GATE_SECRET=" + secret);
  auto env = env_with(extra);
  auto e = c_args(env);
  posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  stdin_fd = p[1];
}

GateProcess::~GateProcess() {
  if (pid > 0 && !reaped_) {
    ::kill(pid, SIGKILL);
    wait_exit();
  }
  if (stdin_fd >= 0) ::close(stdin_fd);
}

int GateProcess::wait_ready(const std::string& state_dir) {
  int port = 0;
  wait_until([&] {
    std::string text = read_file(state_dir + "/status.json");
    if (text.empty()) return false;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return false;
    std::string lan = doc.value("lanAddress", "");
    port = std::atoi(lan.substr(lan.rfind(':') + 1).c_str());
    return true;
  });
  return port;
}

int GateProcess::wait_exit() {
  if (!reaped_) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_ = true;
  }
  return status_;
}

int GateProcess::close_stdin_and_wait() {
  ::close(stdin_fd);
  stdin_fd = -1;
  return wait_exit();
}

std::string GateProcess::err_text() { return read_file(err_path); }

FakeApp::FakeApp() : mu_(new std::mutex) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] {
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1) {
          line += ch;
          if (ch == '\n') break;
        }
        {
          std::lock_guard lock(*mu_);
          lines_.push_back(line);
        }
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      }).detach();
    }
  });
}

FakeApp::~FakeApp() {
  ::shutdown(fd_, SHUT_RDWR);
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> FakeApp::lines() {
  std::lock_guard lock(*mu_);
  return lines_;
}

CommandResult ssh_app(int port, const std::string& key, const std::string& user, const std::string& input,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                "IdentitiesOnly=yes", "-o", "ConnectTimeout=20", "-i", key, "-p",
                                std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-W", "pellora-app.invalid:1", user + "@127.0.0.1"});
  return run_command(argv, input);
}

}  // namespace pellora::gantrel::test
