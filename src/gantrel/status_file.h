#pragma once
// status.json: {"hostKey","lanAddress","overlayAddress"}, written once after both binds.

#include <string>

namespace pellora::gantrel {

std::string gate_status_json(const std::string& host_key, const std::string& lan_address,
                             const std::string& overlay_address);

}  // namespace pellora::gantrel
