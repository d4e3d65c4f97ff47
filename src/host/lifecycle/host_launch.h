#pragma once
// Starting the two other faces of the program from a running one: the desktop app from the host
// (at most once in 10 s), and a background host from the desktop app or a refresh. Both start
// detached, with no standard streams and the program's folder as working folder.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/expected.h"

namespace pellora::state {

inline constexpr auto kDesktopClientSpacing = std::chrono::seconds(10);
// Names the desktop app's program in place of this executable.
inline constexpr const char* kEnvAppExe = "PELLORA_APP_EXE";

// Whether this process can show a window: it has DISPLAY or WAYLAND_DISPLAY.
bool desktop_display_available();

// Starts the desktop app, at most once in 10 s (a failed start also counts). Tests give it their
// own clock.
class DesktopClientLauncher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DesktopClientLauncher(Clock clock = nullptr);

  // Without a display nothing happens. Otherwise, unless an earlier launch was less than 10 s ago:
  // records now, then starts PELLORA_APP_EXE (else this executable) with "--focus-session ID" when
  // a session is given. Logs under "client" "started the desktop client pid={}" or "could not
  // start the desktop client: {}". The pid when it started.
  std::optional<pid_t> launch(const std::optional<std::string>& focus_session);

 private:
  Clock clock_;
  std::mutex mutex_;  // the last-launch lock
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// launch() of the process-wide launcher.
void launch_desktop_client(const std::optional<std::string>& focus_session);

// Starts this executable as a background host: "--replace" (when asked) and "--host", in the
// user's default environment with "--environment-cleaned" added (or, when there is none, in this
// environment: "starting the host in this environment: no clean one ({})"). Logs "started the host
// pid={} from {} (replace: {})" under "client" and returns the pid.
Expected<pid_t> launch_host_process(bool replace);

}  // namespace pellora::state
