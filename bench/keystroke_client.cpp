// The runner of keystroke_latency.sh: one path of a keystroke's round trip, timed key by key.
// Each path runs `stty raw -echo; printf READY; exec cat` on an 80x24 console, sends WARM keys and
// then KEYS keys, one byte each, every key once the echo of the previous one has come back, and
// prints one line: "<keys> <p50 µs> <p99 µs> <mean µs> <max µs>".
//
//   keystroke_client raw    KEYS WARM
//   keystroke_client keeper KEYS WARM KEEPER_SOCKET
//   keystroke_client tmux   KEYS WARM
//   keystroke_client host   KEYS WARM UI_SOCKET PELLORA_EXE
//
// and the runners of cat_throughput.sh, each printing "<bytes> <seconds>" of `cat FILE` on a
// 200x50 console:
//
//   keystroke_client raw-cat  FILE                          (a raw PTY's master, read to EIO)
//   keystroke_client host-cat FILE UI_SOCKET PELLORA_EXE    (a host session, through the UI socket)
//
// With PELLORA_LATENCY_TRACE set, the client adds "send" and "echo" marks of each timed key to the
// same trace file as the host and keeper (see common/latency_trace.h), so that a key's hops can be
// told apart by time.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/latency_trace.h"
#include "pellora/version.h"
#include "ui_client.h"
#include "wire/control.h"
#include "wire/keeper_frame.h"

extern char** environ;

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kCommand = "stty raw -echo; printf READY; exec cat";
constexpr auto kWait = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "keystroke_client: %s\n", what.c_str());
  std::exit(1);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is there (waiting up to the deadline) and appends it; false at the end or deadline.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

// One path: `send` puts one key on its way, `await` returns once its echo is back.
struct Path {
  std::function<void(char key)> send;
  std::function<void(char key)> await;
};

void run_keys(const Path& path, int keys, int warm) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(keys));
  const bool tracing = trace::latency_trace_on();
  for (int i = 0; i < warm + keys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const bool timed = i >= warm;
    if (timed && tracing) trace::latency_mark("client.send");
    const auto t0 = Clock::now();
    path.send(key);
    path.await(key);
    const auto t1 = Clock::now();
    if (timed && tracing) trace::latency_mark("client.echo");
    if (timed) micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::vector<double> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * (sorted.size() - 1) + 0.5))];
  };
  double mean = 0;
  for (double m : micros) mean += m;
  mean /= static_cast<double>(micros.size());
  std::printf("%zu %.1f %.1f %.1f %.1f\n", micros.size(), at(0.50), at(0.99), mean, sorted.back());
}

// ---- raw PTY ----

void run_raw(int keys, int warm) {
  winsize ws{24, 80, 0, 0};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) fail("forkpty failed");
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", kCommand, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string seen;
  while (seen.find("READY") == std::string::npos) {
    if (!read_some(master, seen, Clock::now() + kWait)) fail("raw: no READY");
  }
  std::string echo;
  Path path{[&](char key) {
              if (!write_all(master, &key, 1)) fail("raw: write failed");
            },
            [&](char key) {
              for (;;) {
                if (auto at = echo.find(key); at != std::string::npos) {
                  echo.erase(0, at + 1);
                  return;
                }
                if (!read_some(master, echo, Clock::now() + kWait)) fail("raw: no echo");
              }
            }};
  run_keys(path, keys, warm);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// ---- keeper alone ----

int connect_to(const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || socket_path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class KeeperReader {
 public:
  explicit KeeperReader(int fd) : fd_(fd) {}
  wire::KeeperFrame next() {
    for (;;) {
      if (buf_.size() >= 5) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(buf_.data());
        std::uint32_t length = wire::get_u32_le(p);
        if (length < 1 || length > wire::kMaxFrameLength) fail("keeper: bad frame");
        if (buf_.size() >= 4 + std::size_t{length}) {
          auto frame = wire::keeper_parse_frame(p[4], wire::Bytes(p + 5, p + 4 + length));
          buf_.erase(0, 4 + length);
          return frame;
        }
      }
      if (!read_some(fd_, buf_, Clock::now() + kWait)) fail("keeper: the stream ended");
    }
  }

 private:
  int fd_;
  std::string buf_;
};

void send_bytes(int fd, const wire::Bytes& bytes) {
  if (!write_all(fd, bytes.data(), bytes.size())) fail("keeper: write failed");
}

void run_keeper(int keys, int warm, const std::string& socket_path) {
  int fd = -1;
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  while ((fd = connect_to(socket_path)) < 0) {
    if (Clock::now() >= give_up) fail("keeper: cannot connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  KeeperReader reader(fd);
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.exe = "keystroke_client";
  send_bytes(fd, *wire::keeper_write_control_frame(wire::KeeperFrame{wire::Control{hello}}));
  for (;;) {
    auto frame = reader.next();
    auto* control = std::get_if<wire::Control>(&frame);
    if (control && std::holds_alternative<wire::Control::Welcome>(control->msg)) break;
  }
  const std::string id = "keys-" + std::to_string(::getpid());
  wire::Control::Spawn spawn;
  spawn.req = 1;
  spawn.id = id;
  spawn.argv = {"/bin/sh", "-c", kCommand};
  spawn.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
  spawn.cols = 80;
  spawn.rows = 24;
  send_bytes(fd, *wire::keeper_write_control_frame(wire::KeeperFrame{wire::Control{spawn}}));
  std::string echo;
  auto take_data = [&] {
    auto frame = reader.next();
    if (auto* data = std::get_if<wire::KeeperData>(&frame); data && data->id == id) {
      echo.append(data->bytes.begin(), data->bytes.end());
    }
  };
  while (echo.find("READY") == std::string::npos) take_data();
  echo.clear();
  Path path{[&](char key) {
              const auto byte = static_cast<std::uint8_t>(key);
              send_bytes(fd, *wire::encode_keeper_data_frame(id, std::span<const std::uint8_t>(&byte, 1)));
            },
            [&](char key) {
              for (;;) {
                if (auto at = echo.find(key); at != std::string::npos) {
                  echo.erase(0, at + 1);
                  return;
                }
                take_data();
              }
            }};
  run_keys(path, keys, warm);
  send_bytes(fd, *wire::keeper_write_control_frame(wire::KeeperFrame{wire::Control{wire::Control::Close{id}}}));
  ::close(fd);
}

// ---- tmux control mode ----

void run_tmux(int keys, int warm) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("tmux: pipe failed");
  const std::string server = "pellora-keys-" + std::to_string(::getpid());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"tmux", "-L", server, "-f", "/dev/null", "-C", "new-session",
                                "-x", "80", "-y", "24", kCommand};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ) != 0) fail("tmux: cannot start");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  const int to = in[1];
  const int from = out[0];
  std::string buffer;
  std::string echo;
  // Appends the text of every complete %output line to `echo` (letters come through unescaped).
  auto take_lines = [&] {
    if (!read_some(from, buffer, Clock::now() + kWait)) fail("tmux: the stream ended");
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl == std::string::npos) return;
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind("%output ", 0) != 0) continue;
      auto space = line.find(' ', 8);
      if (space != std::string::npos) echo += line.substr(space + 1);
    }
  };
  while (echo.find("READY") == std::string::npos) take_lines();
  echo.clear();
  Path path{[&](char key) {
              const std::string command = std::string("send-keys -l ") + key + "\n";
              if (!write_all(to, command.data(), command.size())) fail("tmux: write failed");
            },
            [&](char key) {
              for (;;) {
                if (auto at = echo.find(key); at != std::string::npos) {
                  echo.erase(0, at + 1);
                  return;
                }
                take_lines();
              }
            }};
  run_keys(path, keys, warm);
  ::close(to);
  std::string kill = "tmux -L " + server + " kill-server >/dev/null 2>&1";
  (void)std::system(kill.c_str());
  ::waitpid(pid, nullptr, 0);
  ::close(from);
}

// ---- the whole host road through the UI socket ----

json call(std::uint64_t id, const std::string& op, json args) {
  return json{{"t", "call"}, {"id", id}, {"op", op}, {"label", "client"}, {"args", std::move(args)}};
}

// The stand-in app on the UI socket: hello, calls and their replies, and one session's output.
class HostApp {
 public:
  HostApp(const std::string& socket_path, const std::string& pellora) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      client_ = ui_test::UiClient(socket_path);
      if (client_.connected()) {
        wire::Hello hello = ui_test::hello_with(ui_test::build_of_executable(pellora, kVersion),
                                                {{"client", true, std::nullopt}});
        auto welcome = client_.hello(hello);
        if (welcome && welcome->accepted) break;
      }
      if (Clock::now() >= give_up) fail("host: no welcome");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int fd() const { return client_.fd(); }
  const std::string& session() const { return session_; }
  std::string& echo() { return echo_; }

  void send_json(const json& j) {
    auto msg = wire::client_msg_from_json(j.dump());
    if (!msg || !client_.send(*msg)) fail("host: cannot send " + j.dump());
  }

  // Types `data` into the session without asking for a reply, as the page does.
  void write(const std::string& data) {
    send_json(json{{"t", "call"}, {"id", nullptr}, {"op", "write_session"}, {"label", "client"},
                   {"args", {{"sessionId", session_}, {"data", data}}}});
  }

  // The next message as JSON; data frames of the session add to `echo` on the way. With
  // `want_message` false, returns after the first data frame.
  json next_message(bool want_message) {
    for (;;) {
      auto got = client_.read(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
      auto* frame = std::get_if<wire::UiFrame>(&got);
      if (!frame) fail("host: the stream ended");
      if (auto* data = std::get_if<wire::DataFrame>(frame)) {
        if (data->session_id == session_) echo_ += data->text;
        if (!want_message) return nullptr;
        continue;
      }
      json j = json::parse(std::get<wire::UiMessage>(*frame).text(), nullptr, false);
      if (want_message) return j;
    }
  }

  json reply(std::uint64_t id) {
    for (;;) {
      json j = next_message(true);
      if (j.is_object() && j.value("t", "") == "reply" && j["id"] == id) {
        if (!j["err"].is_null()) fail("host: call failed: " + j.dump());
        return j["ok"];
      }
    }
  }

  // Creates a session of the shell in the current project and attaches the window to it.
  void open_session(int cols, int rows) {
    std::string project;
    for (std::uint64_t id = 100; project.empty(); ++id) {
      if (id > 400) fail("host: no project");
      send_json(call(id, "get_state", json::object()));
      json view = reply(id);
      if (view.contains("currentProjectId") && view["currentProjectId"].is_string()) {
        project = view["currentProjectId"];
      }
      if (project.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    send_json(call(1, "create_session",
                   {{"projectId", project}, {"shellId", nullptr}, {"cols", cols}, {"rows", rows}}));
    session_ = reply(1)["id"];
    send_json(call(2, "attach_session",
                   {{"sessionId", session_}, {"cols", cols}, {"rows", rows}, {"claim", true}}));
    reply(2);
  }

  // Waits until the session's output holds `needle`.
  void await_echo(const std::string& needle) {
    while (echo_.find(needle) == std::string::npos) next_message(false);
  }

  void close() { client_.close(); }

 private:
  ui_test::UiClient client_;
  std::string session_;
  std::string echo_;
};

void run_host(int keys, int warm, const std::string& socket_path, const std::string& pellora) {
  HostApp app(socket_path, pellora);
  app.open_session(80, 24);
  // The shell echoes the command line with the quotes, so READY shows only once printf has run.
  app.write("stty raw -echo; printf 'REA''DY'; exec cat\r");
  app.await_echo("READY");
  // What the shell still had to say (a prompt's tail) comes before cat runs; let it settle.
  for (;;) {
    app.echo().clear();
    app.write("#");
    app.await_echo("#");
    if (app.echo() == "#") break;
  }
  app.echo().clear();
  Path path{[&](char key) { app.write(std::string(1, key)); },
            [&](char key) {
              for (;;) {
                if (auto at = app.echo().find(key); at != std::string::npos) {
                  app.echo().erase(0, at + 1);
                  return;
                }
                app.next_message(false);
              }
            }};
  run_keys(path, keys, warm);
  app.close();
}

// ---- `cat` of a file: bytes per second ----

constexpr int kCatCols = 200;
constexpr int kCatRows = 50;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `cat FILE` on a fresh PTY; the master read in 64 KiB reads until EIO. Prints "<bytes> <seconds>",
// from the fork to the end of output.
void run_raw_cat(const std::string& file) {
  winsize ws{kCatRows, kCatCols, 0, 0};
  int master = -1;
  const auto start = Clock::now();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) fail("forkpty failed");
  if (pid == 0) {
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(65536);
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the child side is gone
    total += static_cast<unsigned long long>(n);
  }
  const double secs = seconds_since(start);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  std::printf("%llu %.6f\n", total, secs);
}

// `cat FILE` typed into a shell session of the host; the UI socket read in 64 KiB reads and its
// data frames counted until a mark printed after cat. Prints "<bytes> <seconds>", from the call to
// the mark, the bytes being the session's text in that time.
void run_host_cat(const std::string& file, const std::string& socket_path, const std::string& pellora) {
  HostApp app(socket_path, pellora);
  app.open_session(kCatCols, kCatRows);
  app.write("printf 'REA''DY'\r");
  app.await_echo("READY");
  // The prompt after it, so that nothing of the setup is counted.
  const std::size_t ready_at = app.echo().find("READY");
  while (app.echo().find_first_of("$#", ready_at) == std::string::npos) app.next_message(false);

  const std::string mark = "CATDONE";
  const int fd = app.fd();
  std::vector<std::uint8_t> buffer;
  std::size_t start = 0;
  unsigned long long total = 0;
  std::string tail;  // the last bytes of the text, for a mark split between frames
  const auto begin = Clock::now();
  app.write("cat '" + file + "'; printf 'CAT''DONE'\r");
  for (;;) {
    // Every whole frame in the buffer.
    while (buffer.size() - start >= 5) {
      const std::uint32_t length = wire::get_u32_le(buffer.data() + start);
      if (buffer.size() - start < 4 + std::size_t{length}) break;
      const std::uint8_t kind = buffer[start + 4];
      const std::uint8_t* p = buffer.data() + start + 5;
      const std::uint8_t* end = buffer.data() + start + 4 + length;
      start += 4 + std::size_t{length};
      if (kind != 2) continue;  // a message
      // label, session id (one-byte lengths), offset, text
      p += 1 + p[0];
      if (p >= end) fail("host: a short data frame");
      const std::size_t id_length = p[0];
      const std::string id(reinterpret_cast<const char*>(p + 1), id_length);
      p += 1 + id_length + 8;
      if (p > end || id != app.session()) continue;
      total += static_cast<unsigned long long>(end - p);
      tail.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p));
      if (tail.find(mark) != std::string::npos) {
        std::printf("%llu %.6f\n", total, seconds_since(begin));
        app.close();
        return;
      }
      if (tail.size() > mark.size()) tail.erase(0, tail.size() - mark.size());
    }
    if (start > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
    const std::size_t have = buffer.size();
    buffer.resize(have + 65536);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) <= 0) {
      fail("host: no output for " + std::to_string(kWait.count()) + " s");
    }
    const ssize_t n = ::recv(fd, buffer.data() + have, 65536, 0);
    if (n < 0 && errno == EINTR) {
      buffer.resize(have);
      continue;
    }
    if (n <= 0) fail("host: the stream ended");
    buffer.resize(have + static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string cat_mode = argc >= 2 ? argv[1] : "";
  if (cat_mode == "raw-cat" && argc == 3) {
    run_raw_cat(argv[2]);
    return 0;
  }
  if (cat_mode == "host-cat" && argc == 5) {
    run_host_cat(argv[2], argv[3], argv[4]);
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: keystroke_client raw|keeper|tmux|host KEYS WARM [...]\n"
                 "       keystroke_client raw-cat FILE | host-cat FILE UI_SOCKET PELLORA_EXE\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int keys = std::atoi(argv[2]);
  const int warm = std::atoi(argv[3]);
  if (keys < 1 || warm < 0) fail("bad key counts");
  if (mode == "raw") {
    run_raw(keys, warm);
  } else if (mode == "keeper" && argc >= 5) {
    run_keeper(keys, warm, argv[4]);
  } else if (mode == "tmux") {
    run_tmux(keys, warm);
  } else if (mode == "host" && argc >= 6) {
    run_host(keys, warm, argv[4], argv[5]);

  } else {
    fail("bad arguments");
  }
  return 0;
}
