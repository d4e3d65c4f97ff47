#pragma once
// The SSH gate: two listeners ("lan", "overlay") serving one SSH service on libssh. A device logs in
// by a listed key, an account certificate or a one-time pairing grant; its channels are routed to
// the app, to a remote shell or refused. Every live login is checked twice a second and closed when
// it lost its right. Before login, connections are bounded per listener and per source, attempts per
// connection, and failed pairings slow down per source (login_limits.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gantrel/app_header.h"
#include "gantrel/gate_access.h"
#include "gantrel/gate_clock.h"
#include "gantrel/login_limits.h"
#include "gantrel/ssh_key_handle.h"
#include "gantrel/tcp_listener.h"

namespace pellora::gantrel {

struct GateConfig {
  std::string state_dir;
  std::string app_address;
  std::string secret;
};

// One logged-in connection, as the login left it.
struct GateConn {
  std::string key;        // fingerprint of the device's key (of the certified key for a certificate)
  std::string public_key; // its authorized-key text without comment
  std::string via;        // "lan" or "overlay"
  std::string grant;      // the grant of a pairing login
  std::optional<CertLogin> cert;  // an accepted certificate whose key was not itself listed
  std::int64_t opened_ms = 0;
  // Set by the sweep; the connection's own thread then ends the connection.
  std::atomic<bool> close_requested{false};
  int wake_fd = -1;
};

// A channel-open answer: code 0 with a route, or a refusal {code, text}.
enum class ChannelRoute { refuse, session, app, bridge };
struct ChannelDecision {
  ChannelRoute route = ChannelRoute::refuse;
  int code = 0;
  std::string text;
};

// A direct-tcpip request's fields; nothing when its extra data did not decode.
struct DirectTcpip {
  std::string host;
  std::uint32_t port = 0;
};

inline constexpr int kOpenAdministrativelyProhibited = 1;
inline constexpr int kOpenConnectFailed = 2;
inline constexpr int kOpenUnknownChannelType = 3;

class GateServer {
 public:
  GateServer(GateConfig config, SshKey host_key, GateClock& clock);
  ~GateServer();

  std::string host_key_fingerprint() const { return host_key_fingerprint_; }
  GateAccess& access() { return access_; }

  // Serves both listeners until one fails; returns that error.
  std::string run(Listener lan, Listener overlay);

  bool allowed(const GateConn& conn);
  ChannelDecision open(const GateConn& conn, std::string_view type, const std::optional<DirectTcpip>& request);
  AppHeader app_header(const GateConn& conn);
  // One sweep: closes every connection that lost its right.
  void revoke_now();
  // How many logins are live (for tests).
  std::size_t live_connections();

 private:
  struct Session;
  friend struct Session;
  void serve(int listen_fd, std::string via);
  void handle(int fd, std::string via, std::string source);
  void timers();
  void track(GateConn* conn, bool add);

  GateConfig config_;
  SshKey host_key_;
  std::string host_key_fingerprint_;
  GateClock& clock_;
  GateAccess access_;
  std::mutex mu_;
  std::set<GateConn*> conns_;
  std::mutex handshakes_mu_;
  struct Handshake {
    int fd;
    std::int64_t deadline;
    bool done;
  };
  std::set<std::shared_ptr<Handshake>> handshakes_;
  PreLoginSlots pre_login_;
  PairingFailures pairing_failures_;
  std::atomic<bool> stopping_{false};
};

}  // namespace pellora::gantrel
