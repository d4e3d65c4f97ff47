/*
 * Runs the gantrel executable, OpenSSH tools and a libssh client against each other on the
 * loopback address, with a small TCP server in the app's place. Short commands go through
 * run_command, which uses files for their input and output; longer-lived processes hold pipes and
 * are killed and reaped by their destructors. A test usually starts a FakeApp, hands its port to a
 * GateProcess, calls wait_ready for the gate's port and then connects a client. Waiting is done by
 * polling with a limit, so a process that never gets ready shows up as a failed result rather than
 * a hang.
 */
#include "gate_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

extern char** environ;

namespace pellora::gantrel::test {

// mkdtemp writes the chosen name over the X's, so it gets the string's own buffer. On failure the
// path stays empty, and the destructor then removes nothing.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "gantrel-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

// A file that is missing or cannot be opened reads as an empty string; wait_ready relies on this
// while the gate has not written its status yet.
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

// write_file truncates in place, so a reader could catch it half written. The rename swaps the
// finished file in, and a reader sees either the old text or the new. The temporary file lies in
// the same folder because a rename cannot cross file systems.
void replace_file(const std::string& path, const std::string& text) {
  write_file(path + ".tmp", text);
  std::filesystem::rename(path + ".tmp", path);
}

// Tries `ready` about every 10 ms and once more after the limit, so it runs at least once even
// with a limit of 0. It is not called again after returning true, which lets callers pass a
// waitpid that reaps.
bool wait_until(const std::function<bool()>& ready, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

namespace {

// The pointers lead into the strings of `argv`, which must outlive the result and stay unchanged
// until the spawn. The final null is the end mark that exec expects.
std::vector<char*> c_args(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// The child keeps the test's whole environment, PATH included, and the extra NAME=value entries
// are added behind it.
std::vector<std::string> env_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& x : extra) env.push_back(x);
  return env;
}

}  // namespace

// Input and output are files, not pipes: the child can read and write any amount while this
// function just waits, with no pipe to fill up and block it. Stdin ends after `input`, so a
// command that reads to the end does finish.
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
  // A death by signal is reported the way shells do, as 128 plus its number: SIGKILL, 9, gives
  // 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

// Creates an ed25519 key pair without a passphrase and with `name` as its comment. The returned
// public line has no newline at its end, so callers can put it into an authorized_keys file or cut
// it up.
std::string make_key(const std::string& dir, const std::string& name) {
  run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", dir + "/" + name});
  std::string pub = read_file(dir + "/" + name + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

// ssh-keygen -lf prints something like "256 SHA256:... comment (ED25519)"; the text between the
// first two spaces is the fingerprint. Here a is 3 and the copy starts at 4.
std::string key_fingerprint(const std::string& pub_path) {
  std::string out = run_command({"ssh-keygen", "-lf", pub_path}).out;
  auto a = out.find(' ');
  auto b = out.find(' ', a + 1);
  return out.substr(a + 1, b - a - 1);
}

GateProcess::GateProcess(const std::vector<std::string>& args, const std::string& secret,
                         const std::vector<std::string>& extra_env, const std::vector<std::string>& wrapper) {
  err_path = err_dir_.path + "/err";
  int p[2];
  // O_CLOEXEC keeps the pipe's write end out of the gate. If the gate inherited it, closing
  // stdin_fd would not bring the end of its stdin. The dup2 onto descriptor 0 does survive the
  // exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A wrapper goes in front of the executable, as in "prlimit --nofile=64:64 -- gantrel ...".
  // prlimit replaces itself with the command, so pid is then the gate's own.
  std::vector<std::string> argv = wrapper;
  argv.push_back(GANTREL_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  auto a = c_args(argv);
  std::vector<std::string> extra = extra_env;
  // An empty secret adds no variable at all, which is not the same as a variable with an empty
  // value.
  if (!secret.empty()) extra.push_back("PELLORA_GATE_SECRET=" + secret);
  auto env = env_with(extra);
  auto e = c_args(env);
  posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[0]);
  // The test keeps the write end open for as long as the gate is to run; it is what stands for the
  // living parent.
  stdin_fd = p[1];
}

GateProcess::~GateProcess() {
  // Once reaped, the pid may belong to another process, so the signal is sent just while the exit
  // has not been collected.
  if (pid > 0 && !reaped_) {
    ::kill(pid, SIGKILL);
    wait_exit();
  }
  if (stdin_fd >= 0) ::close(stdin_fd);
}

// Waits until status.json holds whole JSON and returns the port at the end of lanAddress, or 0 if
// that does not happen within the limit. A file left by an earlier gate in the same folder would
// be taken as this one's.
int GateProcess::wait_ready(const std::string& state_dir) {
  int port = 0;
  wait_until([&] {
    std::string text = read_file(state_dir + "/status.json");
    if (text.empty()) return false;
    // The third argument turns exceptions off: text that does not parse comes back as a discarded
    // value and is tried again.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return false;
    std::string lan = doc.value("lanAddress", "");
    // The last colon is the one before the port: "[::]:40123" gives 40123. With no colon, rfind's
    // npos plus 1 wraps to 0 and atoi sees the whole string.
    port = std::atoi(lan.substr(lan.rfind(':') + 1).c_str());
    return true;
  });
  return port;
}

// Blocks without a limit. The status is kept, so later calls return it without waiting for a pid
// that is already gone.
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
  // Marked as closed so that the destructor does not close the number again, which may by then
  // belong to another descriptor.
  stdin_fd = -1;
  return wait_exit();
}

std::string GateProcess::err_text() { return read_file(err_path); }

FakeApp::FakeApp()
    : FakeApp([](int c) {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          // MSG_NOSIGNAL makes a peer that has gone away a failed send instead of a SIGPIPE. After
          // the loop the write side is shut down, so the peer sees the end of the echo.
          if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(c, SHUT_WR);
      }) {}

FakeApp::FakeApp(std::function<void(int fd)> serve) : shared_(std::make_shared<Shared>()) {
  shared_->serve = std::move(serve);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The bind asked for port 0, so the real port has to be read back before tests can use it.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The thread is detached and may outlive the FakeApp, so it holds the shared state through
      // its own shared_ptr and does not touch `this`.
      std::thread([shared = shared_, c] {
        std::string line;
        char ch;
        // Reading one byte at a time takes nothing beyond the newline; what follows the first line
        // is left in the socket for `serve`.
        while (::read(c, &ch, 1) == 1) {
          line += ch;
          if (ch == '\n') break;
        }
        {
          // The line is recorded before `serve` runs, with its newline, so lines() shows a
          // connection while it is still open. A peer that closes early leaves a partial or empty
          // line.
          std::lock_guard lock(shared->mu);
          shared->lines.push_back(line);
        }
        shared->serve(c);
        ::close(c);
        {
          std::lock_guard lock(shared->mu);
          ++shared->closed;
        }
        shared->closed_cv.notify_all();
      }).detach();
    }
  });
}

FakeApp::~FakeApp() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept4 fail, which ends the thread. The descriptor is closed
  // after the join, so the loop cannot accept on a number that has been reused.
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> FakeApp::lines() {
  std::lock_guard lock(shared_->mu);
  return shared_->lines;
}

// `count` is the total since the start, not since the last call: after one closed connection,
// waiting for the next means passing 2. False means the limit passed first.
bool FakeApp::wait_closed(std::size_t count, int limit_ms) {
  std::unique_lock lock(shared_->mu);
  return shared_->closed_cv.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                     [&] { return shared_->closed >= count; });
}

// The -W option joins ssh's stdin and stdout to a forwarded channel, so `input` goes to the app
// and `out` is its answer. The user's ssh configuration and known hosts are kept out. The `extra`
// options come ahead of the destination.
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

namespace pellora::gantrel::test {

// Opens the same forwarded channel as ssh_app, but over live pipes, so a test can write, read and
// wait in turns while the login stays open.
SshStream::SshStream(int port, const std::string& key, const std::string& user) {
  // A write to an ssh that has ended fails instead of ending the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o",
                                "IdentitiesOnly=yes", "-o", "ConnectTimeout=20", "-i", key, "-p",
                                std::to_string(port), "-W", "pellora-app.invalid:1", user + "@127.0.0.1"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  auto args = c_args(argv);
  // The -1 marks that there is no process. The destructor's check for a pid above 0 matters,
  // because kill with -1 would signal every process the user may signal.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  in_fd = in[1];
  out_fd = out[0];
}

SshStream::~SshStream() {
  if (pid > 0 && !reaped_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
}

// A pipe may take part of the bytes, so the rest is sent again from where the write stopped. False
// means ssh no longer reads.
bool SshStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Ends ssh's input while its output can still be read; a second call does nothing.
void SshStream::close_stdin() {
  if (in_fd >= 0) ::close(in_fd);
  in_fd = -1;
}

// Appends to `got` and searches all of it, so a text split over two reads is found. Bytes that
// arrive behind the text stay in `got` for the caller's next call.
bool SshStream::read_until(std::string& got, std::string_view text, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop head, where the time left is worked
    // out again.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n <= 0) return got.find(text) != std::string::npos;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Returns -1 while ssh is still running at the limit; the call can then be repeated, as nothing
// has been reaped.
int SshStream::wait_exit(int limit_ms) {
  if (!reaped_) {
    int status = 0;
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit_ms)) return -1;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

}  // namespace pellora::gantrel::test

namespace pellora::gantrel::test {

// Connects and logs in with the key file in one go. ok_ is set from the login's result, which an
// early return does not reach.
LibsshClient::LibsshClient(int port, const std::string& key_path, const std::string& user) : s_(ssh_new()) {
  unsigned int p = static_cast<unsigned int>(port);
  bool no = false;
  long timeout_s = 20;
  ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s_, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
  // Keeps libssh from reading the ssh configuration files of the machine that runs the test.
  ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout_s);
  if (ssh_connect(s_) != SSH_OK) return;
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(key_path.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return;
  ok_ = ssh_userauth_publickey(s_, nullptr, key) == SSH_AUTH_SUCCESS;
  ssh_key_free(key);
}

// Freeing the session also frees its channels, so callers must be done with theirs before the
// client goes.
LibsshClient::~LibsshClient() {
  ssh_disconnect(s_);
  ssh_free(s_);
}

ssh_channel LibsshClient::open_app(std::string* error) {
  ssh_channel c = ssh_channel_new(s_);
  if (c != nullptr && ssh_channel_open_forward(c, "pellora-app.invalid", 1, "127.0.0.1", 40000) == SSH_OK) return c;
  if (error != nullptr) *error = ssh_get_error(s_);
  if (c != nullptr) ssh_channel_free(c);
  return nullptr;
}

// Opens the bare session channel; a shell or command has to be requested on it by the caller.
ssh_channel LibsshClient::open_session(std::string* error) {
  ssh_channel c = ssh_channel_new(s_);
  if (c != nullptr && ssh_channel_open_session(c) == SSH_OK) return c;
  if (error != nullptr) *error = ssh_get_error(s_);
  if (c != nullptr) ssh_channel_free(c);
  return nullptr;
}

// Counts the bytes waiting in the kernel's socket buffer that libssh has not taken yet, before any
// decryption; -1 if the socket cannot be asked.
int LibsshClient::unread() const {
  int n = 0;
  if (::ioctl(ssh_get_fd(s_), FIONREAD, &n) != 0) return -1;
  return n;
}

bool read_channel_until(ssh_channel channel, std::string& got, std::string_view text, int limit_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
    char buf[4096];
    // Each read waits at most 200 ms, so the deadline is looked at regularly and can be overrun by
    // about that much.
    int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 200);
    // A result of 0 also means that nothing came in time, so it ends the loop just when the
    // channel has reached its end.
    if (n == SSH_ERROR || (n == 0 && ssh_channel_is_eof(channel))) break;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  return got.find(text) != std::string::npos;
}

}  // namespace pellora::gantrel::test
