#pragma once
// Every time limit of the host's keeper client in one record, and the process-wide settings the
// client starts keepers with. Tests shrink the limits and start the built program as the keeper.

#include <chrono>
#include <filesystem>

namespace pellora::sessions {

struct KeeperLimits {
  // How long a keeper that was just started may take to open its socket.
  std::chrono::milliseconds start_window{10'000};
  // The pause between connection attempts while it starts, and between busy retries.
  std::chrono::milliseconds poll{50};
  // How many times a connection that finds the keeper busy accepting is tried again.
  int busy_retries = 50;
  // How long spawn, adopt and attach wait for the keeper's answer.
  std::chrono::milliseconds request{20'000};
  // How long the handshake waits for welcome or busy.
  std::chrono::milliseconds hello{10'000};
  // How long a keeper of another login session gets to answer the shutdown probe, and then to exit.
  std::chrono::milliseconds foreign_probe{5'000};
  std::chrono::milliseconds foreign_exit{5'000};
};

struct KeeperClientConfig {
  KeeperLimits limits;
  // The executable whose content-addressed copy runs as the keeper.
  std::filesystem::path keeper_source = "/proc/self/exe";
  // Passed to a started keeper.
  bool crash_reports = false;
};

// The settings new clients and keeper starts use; the defaults until set.
KeeperClientConfig keeper_client_config();
void keeper_client_config_set(KeeperClientConfig config);

}  // namespace pellora::sessions
