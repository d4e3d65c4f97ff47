#pragma once
// The node's report to whoever started it: `status.json` in the state folder, one line of JSON,
// with the error codes and their fixed sentences.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pellora::lumbrel {

struct OverlayNodeStartup {
  std::uint64_t backendMs = 0;
  std::optional<std::uint64_t> onlineMs;
  std::optional<std::uint64_t> remoteMs;
  std::optional<bool> direct;
};

struct OverlayNodeStatus {
  std::string endpointId;
  std::optional<std::string> homeRelay;
  std::optional<std::string> proxyAddress;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  std::optional<std::string> errorDetail;
  std::optional<OverlayNodeStartup> startup;
};

enum StatusCode : int {
  network_unavailable = 0,
  relay_denied = 1,
  remote_host_unavailable = 2,
  invalid_remote = 3,
  gantrel_start_failed = 4,
};

// The error status: the code's name and sentence, and the cleaned detail.
OverlayNodeStatus status_error_fields(const std::string& endpoint_id, int code, const std::string& detail);
// White space collapsed; "token", "auth" or "bearer" anywhere redacts the whole text; at most
// 180 characters, then "…".
std::string clean_error_detail(const std::string& text);
void node_status_json(const OverlayNodeStatus& status, std::string& out);
// Replaces status.json through status.json.tmp; failures are ignored.
void write_status_file(const std::filesystem::path& state_folder, const OverlayNodeStatus& status);

}  // namespace pellora::lumbrel
