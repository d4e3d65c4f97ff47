#pragma once
// Facts about this process and machine, and plain TCP reachability checks. None of them fails:
// what cannot be read gives none, an empty text or false. Nothing logs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::state {

// Time limits of the checks.
struct ReachLimits {
  // tcp_reachable: the whole connection attempt.
  static constexpr std::chrono::milliseconds kTcpReachable{500};
  // probe_internet: each target's connection attempt.
  static constexpr std::chrono::milliseconds kProbeConnect{2'000};
};

// The value /proc/self/sessionid holds when the process belongs to no login session.
inline constexpr std::uint32_t kNoSessionId = 4'294'967'295U;

// The machine's host name (gethostname), invalid sequences replaced; empty when it cannot be read.
std::string host_computer_name();

// The audit login session of this process (/proc/self/sessionid); none when unreadable or when it
// belongs to none (4294967295).
std::optional<std::uint32_t> process_session_id();

// The process's integrity level: Linux has none.
std::optional<std::uint32_t> process_integrity_rid();

// Parses "host:port" as a socket address without any name lookup ("127.0.0.1:80", "[::1]:80");
// false when it does not parse ("localhost:80" does not). Otherwise true exactly when a TCP
// connection opens within `timeout`; it is closed at once.
bool tcp_reachable(std::string_view address,
                   std::chrono::milliseconds timeout = ReachLimits::kTcpReachable);

// The fixed targets of probe_internet, in order: a public DNS resolver on port 53, a second one on
// port 53, the first on port 443.
std::vector<std::string> probe_internet_targets();

// For each target in order ("host:port"): resolve it, take its first address and try a TCP
// connection within `timeout`; true at the first success (closed at once), false when all fail.
bool probe_internet(const std::vector<std::string>& targets,
                    std::chrono::milliseconds timeout = ReachLimits::kProbeConnect);

// probe_internet over probe_internet_targets().
bool probe_internet();

}  // namespace pellora::state
