// A stand-in keeper for the sessions tests: it serves the keeper socket from wherever its executable
// was placed (so the host's checks see that path) and joins every host connection it accepts to the
// next connection on its control socket, where the test plays the keeper frame by frame.
//
//   sessions_keeper_relay KEEPER_SOCKET CONTROL_SOCKET
//
// It holds a shared lock on its own executable, as a keeper does, so that pruning leaves its copy.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Listens on `path`, which appears only once connections are taken (bound under a temporary name,
// then renamed), and holds the socket's claim lock as a keeper does.
int listen_on(const char* path) {
  int lock = ::open((std::string(path) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string temporary = std::string(path) + ".new";
  ::unlink(temporary.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, temporary.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  ::chmod(temporary.c_str(), 0600);
  if (::listen(fd, 16) != 0) return -1;
  if (::rename(temporary.c_str(), path) != 0) return -1;
  return fd;
}

void pump(int from, int to) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    const char* p = buf;
    while (n > 0) {
      ssize_t w = ::write(to, p, static_cast<size_t>(n));
      if (w <= 0) {
        n = -1;
        break;
      }
      p += w;
      n -= w;
    }
    if (n < 0) break;
  }
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s KEEPER_SOCKET CONTROL_SOCKET\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (self >= 0) ::flock(self, LOCK_SH);
  int control = listen_on(argv[2]);
  int keeper = listen_on(argv[1]);
  if (control < 0 || keeper < 0) return 1;
  for (;;) {
    int peer = ::accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    int host = ::accept4(keeper, nullptr, nullptr, SOCK_CLOEXEC);
    if (host < 0) {
      ::close(peer);
      continue;
    }
    std::thread([peer, host] {
      std::thread back(pump, host, peer);
      pump(peer, host);
      back.join();
      ::close(peer);
      ::close(host);
    }).detach();
  }
}
