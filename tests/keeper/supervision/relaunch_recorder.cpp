// A stand-in for the host that the keeper starts again: the supervision test binary itself, which a
// keeper relaunches because it is the app's own executable. It writes what it was started with to
// "$PELLORA_DATA_DIR/relaunched-<pid>.txt" (one argument a line, then "mark=" and the value of
// SUPERVISION_TEST_MARK, or "-" when unset), written whole through a rename.
//
// When "$PELLORA_DATA_DIR/attach-and-leave" exists it then attaches to the keeper as the app, with
// its own executable and the arguments it got (less "--environment-cleaned") as its relaunch list,
// waits for welcome and exits without a goodbye, as a host that crashes at once would.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "platform/link_folder.h"
#include "supervision_fixture.h"

namespace pellora::supervision_test {

int relaunch_recorder_main(int argc, char** argv) {
  const char* data = std::getenv("PELLORA_DATA_DIR");
  if (!data) return 2;
  const std::string folder = data;

  std::vector<std::string> args(argv + 1, argv + argc);
  const char* mark = std::getenv("SUPERVISION_TEST_MARK");
  const std::string path = fmt::format("{}/relaunched-{}.txt", folder, ::getpid());
  {
    std::ofstream out(path + ".tmp");
    for (const auto& arg : args) out << arg << '\n';
    out << "mark=" << (mark ? mark : "-") << '\n';
  }
  std::error_code ec;
  std::filesystem::rename(path + ".tmp", path, ec);
  if (ec) return 3;

  if (!std::filesystem::exists(folder + "/attach-and-leave")) return 0;

  auto socket = platform::link_socket_path(platform::keeper_pipe_name());
  if (!socket) return 4;
  keeper_test::Client client(*socket);
  if (!client.connected()) return 5;
  wire::Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::App;
  hello.pid = static_cast<std::uint32_t>(::getpid());
  hello.exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  for (const auto& arg : args) {
    if (arg != "--environment-cleaned") hello.relaunch.push_back(arg);
  }
  if (!client.send(wire::Control{hello})) return 6;
  return client.wait_control<wire::Control::Welcome>() ? 0 : 7;
}

}  // namespace pellora::supervision_test
