#pragma once
// The host's check of the gate's header line, the first line on every app connection: one JSON
// object (the gate's version, its per-run secret and what it vouches for), then a line feed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/gate_identity.h"
#include "platform/expected.h"

namespace pellora::remote {

// The longest header line, its line feed included.
inline constexpr std::size_t kGateHeaderMaxBytes = 4096;

// Reads the line as one header object followed by nothing but whitespace.
Expected<state::GateHeader> gate_identity_parse(std::string_view line);

// The identity when the line is valid UTF-8, parses, carries exactly `gate_secret` (compared in
// constant time; an empty secret never matches), has version 1 and a key beginning "SHA256:".
std::optional<state::GateIdentity> gate_identity_parse_checked(std::string_view line,
                                                               std::string_view gate_secret);

}  // namespace pellora::remote
