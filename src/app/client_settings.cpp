/*
 * Reads and writes the user's one stored answer. A file that gives no clear yes or no reads as
 * "not set", which the connection loop treats as a reason to ask.
 */
#include "app/client_settings.h"

#include "common/atomic_file.h"
#include "common/folders.h"
#include "wire/strict_json.h"

namespace pellora::app {

std::optional<std::filesystem::path> client_settings_path() {
  auto dir = state::profile_local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "client.json";
}

std::optional<bool> read_client_dont_ask(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto text = state::read_whole_file(*path);
  if (!text || !*text) return std::nullopt;
  auto doc = wire::strict_json::parse(**text);
  if (!doc) return std::nullopt;
  const auto root = doc->root();
  if (!root.is_object()) return std::nullopt;
  std::optional<bool> value;
  bool seen = false;
  for (const auto& member : root.members()) {
    if (member.key != "dontAsk") continue;
    if (seen) return std::nullopt;
    seen = true;
    // A null counts as given but sets nothing, so a second "dontAsk" after it still makes the
    // result not set.
    if (member.value.is_null()) continue;
    if (member.value.kind() != wire::strict_json::Kind::Bool) return std::nullopt;
    value = member.value.boolean();
  }
  return value;
}

std::optional<bool> read_client_dont_ask() { return read_client_dont_ask(client_settings_path()); }

Status<> save_client_dont_ask_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return unexpected("no local app data folder");
  // The text is the whole file, so any other key it held is gone afterwards.
  return state::durable_write(*path, kClientDontAskText);
}

}  // namespace pellora::app
