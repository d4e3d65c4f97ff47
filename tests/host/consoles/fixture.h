#pragma once
// What the sessions tests share: fresh user folders per test with this process's environment pointed
// at them, shrunk keeper-client limits, the built program as the keeper source, and a stand-in keeper
// (a relay placed where the host looks for keepers, whose far end the test plays).

#include "host/records/workspace_records.h"
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "host/consoles/keeper_limits.h"
#include "host/model/pty_interfaces.h"
#include "host/model/session_command.h"
#include "host/core/host_core.h"

namespace pellora::sessions_test {

using namespace std::chrono_literals;
using keeper_test::Client;
using keeper_test::Clock;

inline const char* relay_exe() { return SESSIONS_RELAY_EXE; }

// The keeper-client limits of the tests: short probes of a foreign keeper, generous waits for ours.
sessions::KeeperLimits test_limits();

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string log() const { return keeper_test::read_file(folders_->log_path()); }
  bool wait_log(std::string_view needle, std::chrono::milliseconds timeout = 30s) const {
    return keeper_test::wait_file_contains(folders_->log_path(), needle, timeout);
  }
  // How often `needle` appears in the sync log.
  std::size_t log_count(std::string_view needle) const;
  // Waits until `needle` appears at least `count` times (a line is written after what it reports).
  bool wait_log_count(std::string_view needle, std::size_t count,
                      std::chrono::milliseconds timeout = 30s) const;

  // Ends every process that runs from inside this test's folders (keepers and relays).
  void kill_folder_processes();

  std::unique_ptr<keeper_test::UserFolders> folders_;
  std::unique_ptr<keeper_test::ProcessEnvOverride> env_;
  std::shared_ptr<host::HostCore> core_;
};

// The stand-in keeper. Placed inside the keeper copy folder unless told otherwise.
class FakeKeeper {
 public:
  FakeKeeper(const keeper_test::UserFolders& folders, bool inside_copy_folder = true);
  ~FakeKeeper();

  // Connects the test's end; the next host connection is joined to it.
  std::unique_ptr<Client> peer();
  // Reads the host's hello on `peer` and answers welcome with `protocol`.
  bool welcome(Client& peer, std::uint32_t protocol = 5,
               std::vector<wire::SessionInfo> sessions = {});

  const std::string& exe() const { return exe_; }
  pid_t pid() const { return process_.pid(); }

 private:
  std::string exe_;
  std::string current_copy_;
  std::string control_;
  keeper_test::Process process_;
};

// Reads a console until the collected text holds `needle` (or the deadline passes), on a thread of
// its own; the text is also gathered for later checks.
class OutputCollector {
 public:
  explicit OutputCollector(std::unique_ptr<sessions::ConsoleReader> reader,
                           std::function<void(std::string_view)> on_chunk = nullptr);
  ~OutputCollector();
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = 30s);
  // Waits until the collected text satisfies `done` (or the deadline passes).
  bool wait_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = 30s);
  // Waits until the reader has returned the end of output.
  bool wait_end(std::chrono::milliseconds timeout = 30s);
  std::string text();
  // Waits until no output came for `quiet`.
  void settle(std::chrono::milliseconds quiet = 200ms, std::chrono::milliseconds timeout = 3s);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::string text;
    bool ended = false;
    Clock::time_point last{};
  };
  std::shared_ptr<State> state_;
};

// What the output pipeline does with each chunk, as far as grids need it: the session's retained
// output and end offset grow (nothing once the session or the core is gone).
std::function<void(std::string_view)> advance_end_offset(const std::shared_ptr<host::HostCore>& core,
                                                         std::string id);

// A plain interactive bash for the tests.
sessions::SessionCommand bash_command();

// A running session's record with only its id and project set.
inline state::TerminalSession session_record(std::string id, std::string project_id = "p") {
  state::TerminalSession record;
  record.id = std::move(id);
  record.project_id = std::move(project_id);
  return record;
}

}  // namespace pellora::sessions_test
