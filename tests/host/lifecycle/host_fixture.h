#pragma once
// What the background host tests share: a fresh set of user folders per test (runtime, local data,
// state, config, app data, home), real `pellora` processes started on them, their logs, and a
// terminal keeper started from its copy that already runs a shell, as a host would have left it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../support/pinned_process.h"
#include "harness.h"

namespace pellora::host_main_test {

using namespace std::chrono_literals;
using keeper_test::Process;

// The folders of one test. XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME are the keeper harness's; the
// state, config and app data folders sit beside them.
class HostFolders : public keeper_test::UserFolders {
 public:
  HostFolders();

  std::string state() const { return base() + "/state"; }
  std::string config() const { return base() + "/config"; }
  std::string app_data() const { return base() + "/appdata"; }
  std::string headless_log() const { return state() + "/pellora/logs/headless.log"; }
  std::string state_file() const { return app_data() + "/pellora.json"; }
  std::string copy_dir() const { return data() + "/pellora/host"; }
  std::string control_socket() const;

  // The environment of a pellora process on these folders, plus `extra` ("NAME=value").
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;
};

// Points this process's environment at the folders for the object's life.
class EnvOverride {
 public:
  explicit EnvOverride(const HostFolders& folders);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// `pellora` with `args` on the folders; its own output (before the host log takes over) goes to a
// file in the folder named after the first argument.
Process start_pellora(const HostFolders& folders, const std::vector<std::string>& args,
                      const std::vector<std::string>& extra_env = {});

// How often `needle` appears in `text`.
std::size_t count_of(std::string_view text, std::string_view needle);

// The number in the first "<prefix><digits>" of the file, waiting for it.
std::optional<pid_t> wait_pid_after(const std::string& path, std::string_view prefix,
                                    std::chrono::milliseconds timeout = 60s);

// The numbers of "pid <digits> owns the host after" in `text`, in order: the hosts that claimed the
// control socket.
std::vector<pid_t> host_owner_pids(std::string_view text);

// Waits until the file names at least `count` hosts that claimed the control socket; those named by
// then (fewer at the deadline).
std::vector<pid_t> wait_host_owners(const std::string& path, std::size_t count,
                                    std::chrono::milliseconds timeout = 60s);

// A host that a log names (the keeper or the app started it: it is not the test's child), pinned
// while it still runs the built program on these folders; empty once it has ended, or when its pid
// has since gone to another process.
test_support::PinnedProcess pin_host(pid_t pid, const HostFolders& folders);

// Ends, through pidfds, every host `text` names as having claimed the control socket that still
// runs the built program on these folders, waiting up to `timeout` for each.
void end_hosts_named_in(std::string_view text, const HostFolders& folders,
                        std::chrono::milliseconds timeout);

// Waits until `needle` appears at least `count` times in the file.
bool wait_count(const std::string& path, std::string_view needle, std::size_t count,
                std::chrono::milliseconds timeout = 60s);

using keeper_test::kill_processes_inside;

// A keeper started from its copy of the built program, as a host starts it; its pid once it
// listens.
std::optional<pid_t> start_keeper_from_copy(const HostFolders& folders);

// The hello of an app with this process's pid, `exe` and `relaunch`.
wire::Control::Hello app_hello(std::string exe, std::vector<std::string> relaunch = {});

// Has the keeper spawn "bash --norc -i" as the session "kept" on `app` (which said hello); the
// shell's pid.
std::optional<pid_t> spawn_kept_shell(keeper_test::Client& app, const HostFolders& folders);

// The app `app` (this test) leaves the keeper with a hand-over, so the keeper keeps its sessions
// and waits for the next host instead of starting one; true once the keeper saw it go.
bool leave_handing_off(keeper_test::Client& app, const HostFolders& folders);

// A keeper started from its copy, as a host starts it, holding one interactive bash that an app
// spawned and then left handing off (so the keeper waits for the next host instead of relaunching).
struct KeptShell {
  pid_t keeper = 0;
  pid_t shell = 0;
};
std::optional<KeptShell> start_keeper_with_shell(const HostFolders& folders);

// The parent pid of a process (/proc/<pid>/stat); nothing when it is gone.
std::optional<pid_t> parent_of(pid_t pid);

// A blocking line client of the control socket.
class ControlLine {
 public:
  explicit ControlLine(const std::string& socket_path);
  ~ControlLine();
  ControlLine(const ControlLine&) = delete;
  ControlLine& operator=(const ControlLine&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view line);
  // The next line (without its line feed), or nothing at the deadline or the end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 60s);
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace pellora::host_main_test
