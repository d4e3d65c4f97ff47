#pragma once
// The gate secret, handed over by the host in PELLORA_GATE_SECRET.

#include <string>

namespace pellora::gantrel {

inline constexpr const char* kGateSecretVariable = "PELLORA_GATE_SECRET";

// Reads the variable once, trimmed of white space at both ends, removes it from the environment
// and overwrites its bytes in the process's original environment block (which /proc/<pid>/environ
// shows), so neither a child nor a reader of /proc sees it. Empty when unset.
std::string take_gate_secret();

}  // namespace pellora::gantrel
