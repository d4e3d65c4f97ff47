#pragma once
// What the supervision tests share: the sessions tests' folders and clean-up, a data folder where
// the relaunch recorder leaves one file per start, keepers started from their copy (as the host
// does) or as children of the test, and an app that attaches with the executable and relaunch list
// of the test's choosing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "harness.h"

namespace pellora::supervision_test {

using namespace std::chrono_literals;
using keeper_test::Client;
using keeper_test::Clock;
using wire::Control;

// The stand-in for the host that a keeper starts again: this test binary, which records the start
// instead of running the tests when a keeper relaunches it (main.cpp). A keeper relaunches the
// executable its app runs, so an app that this test stands in for runs it too.
std::string recorder_exe();

// What the binary does when a keeper relaunches it (relaunch_recorder.cpp).
int relaunch_recorder_main(int argc, char** argv);

// The value SUPERVISION_TEST_MARK has in the keeper's own environment; a clean environment drops it.
inline constexpr const char* kKeeperMark = "keeper-env";

// One start of the recorder: its pid, its arguments and the mark it saw ("-" for none).
struct RecordedStart {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::string mark;
};

class SupervisionTest : public sessions_test::SessionsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string data_dir() const { return folders_->base() + "/pdata"; }

  // Every recorded start, oldest first.
  std::vector<RecordedStart> recorded_starts() const;
  // Waits until at least `count` starts were recorded.
  bool wait_starts(std::size_t count, std::chrono::milliseconds timeout = 30s) const;

  // The environment of a keeper that the test starts as its child.
  std::vector<std::string> keeper_env() const;
  // A keeper started from its copy, detached, as the host starts it; its pid once it listens.
  std::optional<pid_t> start_keeper_from_copy();

  // Attaches as the app with `exe` and `relaunch` and this process's pid; the client once welcomed
  // (busy is retried while an earlier client of this process is still being noticed as gone).
  std::unique_ptr<Client> attach_app(const std::string& exe, std::vector<std::string> relaunch,
                                     Control::Welcome* welcome = nullptr);

  // Spawns `bash --norc -i` under `id`; its pid.
  std::optional<std::uint32_t> spawn_bash(Client& app, const std::string& id, std::uint64_t req);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// The parent pid of a process (the fourth field of /proc/<pid>/stat); nothing when it is gone.
std::optional<pid_t> parent_of(pid_t pid);

}  // namespace pellora::supervision_test
