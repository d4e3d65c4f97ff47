#pragma once
// The three modes' runners. The gate is built; client mode and key operations answer that they are
// not built yet.

#include <string>
#include <vector>

namespace pellora::gantrel {

inline constexpr const char* kAppHostName = "pellora-app.invalid";

// Runs the gate until a listener fails or start-up fails; returns the error text.
std::string run_gate(const std::string& state_dir, const std::string& lan_listen, const std::string& overlay_listen,
                     const std::string& app_address, const std::string& secret);

std::string run_client();

// The reply to one key operation on `input`.
std::string run_key_op(const std::string& op, const std::string& input);

}  // namespace pellora::gantrel
