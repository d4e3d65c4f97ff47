// The test binary's entry. Besides running the tests it serves two roles of its own:
// - "--terminal-keeper": the keeper itself, so that a copy of this binary started by keeper_start
//   really serves the socket;
// - "--hold-client SOCKET HELLO_PID": a client that attaches as the app with the given hello pid,
//   hands its connection to a child ("sleep 30") that keeps it open, prints "ready <child pid>"
//   and waits to be killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"
#include "keeper/keeper_server.h"

extern char** environ;

namespace {

int hold_client(const std::string& socket_path, std::uint32_t hello_pid) {
  using namespace pellora;
  keeper_test::Client client(socket_path);
  if (!client.connected()) {
    std::printf("no-connect\n");
    return 1;
  }
  auto first = client.hello(hello_pid);
  if (!first || !std::holds_alternative<wire::Control::Welcome>(first->msg)) {
    std::printf("not-welcome\n");
    return 1;
  }
  // The child inherits the connection: once this process is killed the socket stays open.
  int flags = ::fcntl(client.fd(), F_GETFD);
  ::fcntl(client.fd(), F_SETFD, flags & ~FD_CLOEXEC);
  const char* argv[] = {"/bin/sleep", "30", nullptr};
  pid_t child = -1;
  if (::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::printf("no-child\n");
    return 1;
  }
  std::printf("ready %d\n", child);
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--terminal-keeper") == 0) {
      pellora::keeper::keeper_main();
      return 0;
    }
  }
  if (argc == 4 && std::strcmp(argv[1], "--hold-client") == 0) {
    return hold_client(argv[2], static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
