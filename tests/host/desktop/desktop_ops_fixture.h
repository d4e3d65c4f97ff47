#pragma once
// What the desktop-operation tests share: a host core on a state file in a fresh folder (with its
// own HOME), a recording desktop link with the window "client" open, clocks that move only when
// told, the module's parts installed, and helpers to call operations and to put sessions straight
// into the desktop state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "recording_desktop_link.h"
#include "host/model/channel.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"
#include "platform/expected.h"

namespace pellora::desktop_ops_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

class DesktopOpsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 public:
  // Calls the dispatcher as window `label`.
  Expected<json> call(const std::string& op, const json& args = nullptr,
                      const std::string& label = "client");
  // A running session of `project` put straight into the desktop state.
  void add_session(const std::string& id, const std::string& project,
                   const std::string& created_at = "2026-01-01T00:00:00+00:00",
                   const std::string& status = "running");
  void remove_session(const std::string& id);
  // A folder under the test's root, made with its parents.
  fs::path make_dir(const std::string& rel);
  // The "desktop-state" events sent so far to a label.
  std::size_t state_events(const std::string& label) const;
  // Saved project ids in saved order.
  std::vector<std::string> saved_ids();
  json listed_projects();  // get_state's projects

  void advance(std::chrono::milliseconds d) { steady_ns_ += std::chrono::nanoseconds(d).count(); }

  fs::path root_;
  fs::path home_;
  std::optional<std::string> old_home_;
  std::shared_ptr<host::RecordingDesktopLink> link_;
  std::shared_ptr<host::HostCore> core_;
  std::atomic<std::int64_t> steady_ns_{1'000'000'000'000};

 private:
  std::vector<sessions::Receiver<std::string>> inputs_;
};

}  // namespace pellora::desktop_ops_test
