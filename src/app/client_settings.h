#pragma once
// client.json in the local data folder: the user's "don't ask again" answer to the start-host
// prompt. It holds one key, "dontAsk"; the app only ever writes it as true.

#include <filesystem>
#include <optional>

#include "platform/expected.h"

namespace pellora::app {

// <local data folder>/client.json; none when the folder cannot be told.
std::optional<std::filesystem::path> client_settings_path();

// "dontAsk" as the file holds it; not set when the file is missing or unreadable, its top level is
// not an object, the key is absent, null, given twice or not a boolean.
std::optional<bool> read_client_dont_ask(const std::optional<std::filesystem::path>& path);
std::optional<bool> read_client_dont_ask();

// The exact bytes written for "dontAsk" true.
inline constexpr const char* kClientDontAskText = "{\n  \"dontAsk\": true\n}";

// Writes the file with "dontAsk" true, durably: a crash or a full disk leaves the old file whole.
Status<> save_client_dont_ask_file(const std::optional<std::filesystem::path>& path);

}  // namespace pellora::app
