// A small program the platform tests start as a real child process: it claims or connects to a
// local link, or exercises the end signal, and reports on its standard output, one line a step.
//
//   link_helper claim <name>          "claimed" | "held" | "error <text>"; when claimed, serves
//                                     each client one line "<client pid> <client uid>" until killed
//   link_helper connect <name>        "connected <server pid> <server uid>" | "not-running" |
//                                     "error <text>"; stays connected until the server hangs up
//   link_helper connect-path <path>   plain connect(2): "connected" | "errno <n>"
//   link_helper end-signal timeout <ms>    host_signal_wait(ms) with no shutdown: "elapsed <ms>"
//   link_helper end-signal finished <ms>   the shutdown finished first: "elapsed <ms>"
//   link_helper end-signal host <ms>       a waiter asks the host to end while the main thread
//                                          waits for that, shuts down for 100 ms and reports
//                                          finished: "elapsed <the waiter's ms>"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/end_signal.h"
#include "platform/first_instance.h"

namespace {

using namespace pellora::platform;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int claim(const std::string& name) {
  boost::asio::io_context io;
  auto outcome = pipe_create_first_instance(io, name);
  if (!outcome) {
    say("error " + outcome.error());
    return 1;
  }
  if (std::holds_alternative<Held>(*outcome)) {
    say("held");
    return 0;
  }
  auto& claim = std::get<FirstInstanceClaim>(*outcome);
  say("claimed");
  for (;;) {
    auto conn = claim.accept_blocking();
    if (!conn) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    write_all(conn->socket.native_handle(),
              fmt::format("{} {}\n", conn->peer.pid, conn->peer.uid.value_or(~uid_t{0})));
  }
}

int connect(const std::string& name) {
  boost::asio::io_context io;
  auto conn = link_connect_blocking(io, name);
  if (!conn) {
    say(conn.error().not_running ? "not-running" : "error " + conn.error().message);
    return 1;
  }
  say(fmt::format("connected {} {}", conn->peer.pid, conn->peer.uid.value_or(~uid_t{0})));
  char buf[256];
  while (true) {
    ssize_t n = ::read(conn->socket.native_handle(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  return 0;
}

int connect_path(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    say("errno " + std::to_string(fd < 0 ? errno : ENAMETOOLONG));
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    say("errno " + std::to_string(errno));
    return 1;
  }
  say("connected");
  return 0;
}

int end_signal(const std::string& mode, long ms) {
  const auto timeout = std::chrono::milliseconds(ms);
  if (mode == "timeout" || mode == "finished") {
    if (mode == "finished") host_signal_shutdown_finished();
    auto start = Clock::now();
    host_signal_wait(timeout);
    say(fmt::format("elapsed {}", elapsed_ms(start)));
    return host_end_requested() ? 0 : 1;
  }
  if (mode == "host") {
    long waited = -1;
    std::thread requester([&] {
      auto start = Clock::now();
      host_signal_wait(timeout);
      waited = elapsed_ms(start);
    });
    host_wait_until_done();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host_signal_shutdown_finished();
    requester.join();
    say(fmt::format("elapsed {}", waited));
    return 0;
  }
  say("error unknown end-signal mode " + mode);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "claim" && argc == 3) return claim(argv[2]);
  if (command == "connect" && argc == 3) return connect(argv[2]);
  if (command == "connect-path" && argc == 3) return connect_path(argv[2]);
  if (command == "end-signal" && argc == 4) return end_signal(argv[2], std::atol(argv[3]));
  say("error usage: link_helper claim|connect|connect-path|end-signal ...");
  return 2;
}
