// A keeper client for the throughput benchmark: attaches as the app, spawns one command at the
// given grid, counts the session's data bytes until it exits, closes the session and prints
// "<bytes> <seconds>" (seconds from sending spawn to receiving exited).
//
//   keeper_client SOCKET COLS ROWS PROGRAM [ARG...]

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wire/control.h"
#include "wire/keeper_frame.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;

// The run has two phases on one socket: main repeats connecting and a Hello until a Welcome comes
// back, then sends a single Spawn and reads frames until the Exited of its own session.
// send_control turns one message into a whole frame on the stream, and Reader cuts the incoming
// stream back into frames. Everything happens on one thread. The clock starts after the Welcome,
// so connecting and its retries are not in the printed time.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns false when the message cannot be encoded or the peer is gone. A stream socket may accept
// only part of the frame, so the loop goes on from where the last send stopped. MSG_NOSIGNAL turns
// a closed peer into an error here instead of a SIGPIPE that would end the process.
bool send_control(int fd, const wire::Control& message) {
  auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame{message});
  if (!bytes) return false;
  const std::uint8_t* p = bytes->data();
  std::size_t left = bytes->size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads frames from one socket; next() gives the next one, or nothing at the end or after 60 s.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  std::optional<wire::KeeperFrame> next() {
    for (;;) {
      // Five bytes are the little-endian length and the kind. The length counts the kind but not
      // itself: a frame with 3 payload bytes has length 4 and takes 8 bytes in the buffer.
      if (buf_.size() - start_ >= 5) {
        const std::uint8_t* p = buf_.data() + start_;
        std::uint32_t length = wire::get_u32_le(p);
        // A length of 0 would leave no room for the kind and make the payload range below run
        // backwards. The upper bound keeps a corrupt length from growing the buffer without end.
        if (length < 1 || length > wire::kMaxFrameLength) return std::nullopt;
        if (buf_.size() - start_ >= 4 + std::size_t{length}) {
          auto frame = wire::keeper_parse_frame(p[4], wire::Bytes(p + 5, p + 4 + length));
          // Only the offset moves here. The consumed bytes are erased once no whole frame is left,
          // so a read holding many small frames shifts the buffer once, not once per frame.
          start_ += 4 + length;
          return frame;
        }
      }
      if (start_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 60'000) <= 0) return std::nullopt;
      const std::size_t old = buf_.size();
      // The buffer grows by 1 MiB for the read and is then cut to what arrived. A failed read adds
      // nothing, so a retry after EINTR finds the partial frame unchanged.
      buf_.resize(old + 1024 * 1024);
      ssize_t n = ::read(fd_, buf_.data() + old, 1024 * 1024);
      buf_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
    }
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: keeper_client SOCKET COLS ROWS PROGRAM [ARG...]\n");
    return 2;
  }
  const std::string socket_path = argv[1];
  const auto cols = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto rows = static_cast<std::uint16_t>(std::atoi(argv[3]));

  // A client of an earlier round may not have been noticed as gone yet: busy is retried.
  int fd = -1;
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    fd = connect_to(socket_path);
    if (fd >= 0) {
      wire::Control::Hello hello;
      hello.protocol = wire::kKeeperProtocol;
      hello.pid = static_cast<std::uint32_t>(::getpid());
      hello.exe = "keeper_client";
      Reader reader(fd);
      if (send_control(fd, wire::Control{hello})) {
        auto first = reader.next();
        auto* control = first ? std::get_if<wire::Control>(&*first) : nullptr;
        if (control && std::holds_alternative<wire::Control::Welcome>(control->msg)) break;
      }
      ::close(fd);
    }
    if (Clock::now() >= give_up) {
      std::fprintf(stderr, "keeper_client: no welcome from %s\n", socket_path.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::string id = "bench-" + std::to_string(::getpid());
  wire::Control::Spawn spawn;
  spawn.req = 1;
  spawn.id = id;
  for (int i = 4; i < argc; ++i) spawn.argv.emplace_back(argv[i]);
  // A fixed list, not a copy of this process's environment, so runs started from different shells
  // send the same one.
  spawn.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}};
  spawn.cols = cols;
  spawn.rows = rows;

  Reader reader(fd);
  const auto start = Clock::now();
  if (!send_control(fd, wire::Control{spawn})) return 1;
  std::uint64_t bytes = 0;
  for (;;) {
    auto frame = reader.next();
    if (!frame) {
      std::fprintf(stderr, "keeper_client: the stream ended before the session did\n");
      return 1;
    }
    if (auto* data = std::get_if<wire::KeeperData>(&*frame)) {
      // Only payload bytes count, without frame headers or session ids.
      if (data->id == id) bytes += data->bytes.size();
      continue;
    }
    auto* control = std::get_if<wire::Control>(&*frame);
    if (!control) continue;
    // A refused spawn ends the run at once instead of waiting for an exit. A Spawned without an
    // error just lets the loop go on.
    if (auto* spawned = std::get_if<wire::Control::Spawned>(&control->msg);
        spawned && spawned->error) {
      std::fprintf(stderr, "keeper_client: spawn failed: %s\n", spawned->error->c_str());
      return 1;
    }
    if (auto* exited = std::get_if<wire::Control::Exited>(&control->msg);
        exited && exited->id == id) {
      break;
    }
  }
  // The time is taken before the Close is sent, so the cleanup is not measured.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  send_control(fd, wire::Control{wire::Control::Close{id}});
  ::close(fd);
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds);
  return 0;
}
