#include <fmt/format.h>

#include "gantrel/fingerprint.h"
#include "gantrel/gate_server.h"
#include "gantrel/host_key.h"
#include "gantrel/json_file.h"
#include "gantrel/modes.h"
#include "gantrel/status_file.h"
#include "gantrel/tcp_listener.h"

namespace pellora::gantrel {

std::string run_gate(const std::string& state_dir, const std::string& lan_listen, const std::string& overlay_listen,
                     const std::string& app_address, const std::string& secret) {
  if (app_address.empty() || secret.empty()) return "the gate needs the app's address and secret";
  auto key = load_or_create_key(state_dir + "/ssh_host_ed25519_key");
  if (!key) return key.error();
  auto lan = tcp_listen(lan_listen);
  if (!lan) return fmt::format("gate: LAN listener {}: {}", lan_listen, lan.error());
  auto overlay = tcp_listen(overlay_listen);
  if (!overlay) {
    lan->fd.reset();
    return fmt::format("gate: overlay listener {}: {}", overlay_listen, overlay.error());
  }
  GateConfig config{state_dir, app_address, secret};
  GateServer server(std::move(config), std::move(*key), system_clock());
  write_json(state_dir + "/status.json",
             gate_status_json(server.host_key_fingerprint(), lan->address, overlay->address));
  return server.run(std::move(*lan), std::move(*overlay));
}

}  // namespace pellora::gantrel
