#pragma once
// Small helpers that many parts of the host share: time-stamp texts, name checks, text and path
// helpers, the private LAN endpoints, the push key derivation and the system theme at start.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {

// ---- time stamps ----

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" for the UTC time `unix_seconds` seconds and
// `nanos` (below 1e9) nanoseconds past 1970-01-01. The fraction is left out for whole seconds and
// otherwise has 3, 6 or 9 digits, the fewest that hold it exactly. Years outside 0..9999 carry a
// sign and at least four digits. Every time-stamp text of the host is made here.
std::string format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos = 0);
// The same for Unix milliseconds.
std::string format_rfc3339_ms(std::int64_t unix_ms);

// ---- names ----

inline constexpr std::size_t kNameMaxChars = 100;

// Trims white space; refuses an empty result ("Project name cannot be empty.") and one of more than
// 100 characters or holding a control character ("Project name must be 100 characters or fewer.").
Expected<std::string> validate_project_name(std::string_view name);
// The same rules with "Tab name ..." texts.
Expected<std::string> validate_tab_name(std::string_view name);

// The trimmed name when it is not blank (validate_project_name), else the folder's display name.
Expected<std::string> project_name_or_folder(std::string_view name,
                                             const std::filesystem::path& folder);

// ---- text and path helpers ----

// "Pellora".
std::string product_display_name();
// A project window's title, "{project name} — Pellora": the only place such a title is made.
std::string desktop_window_title(const std::string& project_name);
// Two lower-case hexadecimal digits per byte.
std::string hex_lower(std::string_view bytes);
// True when the text is not empty and its first character is a or b.
bool first_char_matches(std::string_view text, char32_t a, char32_t b);
// True when the first character is an ASCII letter.
bool first_char_matches_cli(std::string_view text);
// The text without the suffix when it ends with it (bytewise).
std::optional<std::string> text_ends_with(std::string_view text, std::string_view suffix);
// The text without the trailing characters that equal a or b.
std::string trim_end_matching(std::string_view text, char32_t a, char32_t b);
// Drive-letter paths do not occur here: the path as given.
std::string find_char_matching(std::string_view path, std::string_view full_text);
// The set's texts in bytewise order.
std::vector<std::string> set_sorted_texts(const std::set<std::string>& set);
// False only for an object whose member "enabled" is the boolean false.
bool json_enabled_not_false(const nlohmann::json& value);

// Same size and every key of a maps to an equal value in b.
template <class Map>
bool view_map_equal(const Map& a, const Map& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](const auto& entry) {
    auto it = b.find(entry.first);
    return it != b.end() && it->second == entry.second;
  });
}

// Ranks the projects whose folder holds a path (the folder itself or below it): given the best so
// far (or none), returns the better of it and `project`. A saved project ranks above a transient
// one; between equals the deeper folder wins; on a full tie the later project wins. A project
// whose folder does not hold the path leaves `best` as it is.
const state::Project* project_path_rebase(const state::Project* best, const state::Project& project,
                                          const std::filesystem::path& path);

// ---- file listings ----

// The listing entry for a path and its lstat information: a symbolic link, even to a folder, is a
// file; folders have size 0; modifiedAt is the last write time.
state::FileEntry file_entry_from_info(const std::filesystem::path& path, const struct stat& info);
// The same, reading the information with lstat; the error names the path.
Expected<state::FileEntry> file_entry_for_path(const std::filesystem::path& path);

// ---- LAN endpoints ----

// One IPv4 unicast address of a network adapter.
struct AdapterAddress {
  std::string interface_name;
  std::string address;  // dotted IPv4
  bool up = false;
  bool loopback = false;
};

inline constexpr std::size_t kLanEndpointsMax = 6;

// The IPv4 addresses of this computer's adapters (getifaddrs), in the system's order; empty when
// they cannot be listed.
std::vector<AdapterAddress> list_adapter_addresses();
// True for an IPv4 text in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
bool is_private_ipv4(std::string_view address);
// Up to 6 "ws://{address}:{port}" texts: the given address first when it is private, then the
// private addresses of the adapters that are up and not loopback, each once.
std::vector<std::string> lan_endpoints_from(std::string_view address, std::uint16_t port,
                                            const std::vector<AdapterAddress>& adapters);
// The same over this computer's adapters.
std::vector<std::string> lan_endpoints(std::string_view address, std::uint16_t port);

// ---- push key ----

// The push label (22 bytes) that the devices use too, and the key label (26 bytes) that begins
// with it and is the HKDF info of the push key.
inline constexpr std::string_view kPushLabel = "pellora push payload 1";
inline constexpr std::string_view kPushKeyLabel = "pellora push payload 1 key";

// HKDF with SHA-256 (extract with the salt, expand with info) to `length` bytes.
Expected<std::string> hkdf_sha256(std::string_view secret, std::string_view salt,
                                  std::string_view info, std::size_t length);
// The 32-byte push key for a shared secret and salt; "could not derive the push key" on failure.
Expected<std::array<std::uint8_t, 32>> derive_push_key(std::string_view shared_secret,
                                                       std::string_view salt);

// ---- system facts ----

// The user's session bus in this process's environment, by the one rule of user_bus_address
// (clean_environment.h): DBUS_SESSION_BUS_ADDRESS unless it is unset, empty or would autolaunch a
// bus, else the "bus" socket in XDG_RUNTIME_DIR; none when neither gives one. Never an autolaunched
// bus.
std::optional<std::string> session_bus_address();

// Whether the system prefers a dark theme, from the desktop portal's colour scheme (1 dark,
// 2 light); none when there is no session bus, no portal or another answer. Waits at most
// `timeout_ms` for the portal.
std::optional<bool> system_theme_initial(int timeout_ms = 500);

}  // namespace pellora::host
