#pragma once
// `node.key`: the node's Ed25519 secret key (the seed) as 64 hexadecimal digits, created on first
// use. The file is written 0600 through `node.key.tmp`, flushed, then renamed into place.

#include <filesystem>

#include "overlay/node_keys.h"
#include "platform/expected.h"

namespace pellora::lumbrel {

Expected<overlay::NodeKey> load_or_create_key(const std::filesystem::path& state_folder);

// Creates the folder and its missing parents, each new one 0700; existing ones stay as they are.
Status<> create_state_folder(const std::filesystem::path& folder);

}  // namespace pellora::lumbrel
