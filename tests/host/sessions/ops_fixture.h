#pragma once
// What the session-operation tests share: the sessions tests' private folders and keeper, a
// recording desktop link with the window "client" bound to a saved project, plain bash as the only
// shell, broadcasts counted, and waits on the window's frames and on the model.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"
#include "recording_desktop_link.h"
#include "host/model/channel.h"
#include "host/sessions/session_ops.h"
#include "host/core/host_core.h"

namespace pellora::session_ops_test {

using namespace std::chrono_literals;

class OpsTest : public sessions_test::SessionsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A saved project for a new folder under the test's base folder.
  state::Project add_saved_project(const std::string& name);
  // Binds a window label to a project, as a connecting window would be.
  void bind_window(const std::string& label, const std::string& project_id);

  // Creates a session in the project through the desktop entry; its record as JSON.
  nlohmann::json create(const std::string& project_id, std::uint16_t cols, std::uint16_t rows);

  // The window's frames of one session, joined from `from` on.
  std::string window_text(const std::string& id, const std::string& label = "client") const;
  // Waits until the window's text of the session holds `needle`.
  bool wait_text(const std::string& id, const std::string& needle,
                 std::chrono::milliseconds timeout = 30s);
  // Waits until `done` holds under "desktop state".
  bool wait_model(const std::function<bool(const host::DesktopState&)>& done,
                  std::chrono::milliseconds timeout = 30s);
  // Waits until the model shows the session as exited.
  bool wait_exited(const std::string& id);
  // Waits until the session's end offset stays put for a while; the offset.
  std::uint64_t settle(const std::string& id);

  // Typed input from the window "client".
  void type(const std::string& id, const std::string& text);

  // "desktop-state" events the window "client" received so far.
  int state_events() const;
  // Snapshots the authenticated device received since the last call.
  int device_snapshots();

  std::shared_ptr<host::RecordingDesktopLink> link_;
  std::optional<sessions::Receiver<std::string>> device_;
  state::Project project_;
};

}  // namespace pellora::session_ops_test
