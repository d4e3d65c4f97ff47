#pragma once
// A change to the desktop preferences, its checks and its merge.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/records/record_json.h"

namespace pellora::state {

// The desktop app's look as the state file keeps it; the split layout is opaque to the host.
struct DesktopPrefs {
  std::optional<std::string> theme;
  std::optional<std::uint16_t> zoom;
  std::optional<bool> tab_shortcuts;
  std::optional<bool> sidebar_auto_collapse;
  std::optional<nlohmann::json> split;
  bool migrated = false;
  bool operator==(const DesktopPrefs&) const = default;
};

// Every field optional; an absent field keeps the stored value.
struct DesktopPrefsPatch {
  std::optional<std::string> theme;
  std::optional<std::uint16_t> zoom;
  std::optional<bool> tab_shortcuts;
  std::optional<bool> sidebar_auto_collapse;
  std::optional<nlohmann::json> split;
  bool operator==(const DesktopPrefsPatch&) const = default;
};

// The split layout's compact text may take this many bytes at most.
inline constexpr std::size_t kSplitMaxBytes = 262144;
// The split may nest this many levels, so that the state file holding it stays within the
// readers' 128 levels (the file's object and the preferences take two).
inline constexpr std::size_t kSplitMaxDepth = 126;

// Keys theme, zoom, tabShortcuts, sidebarAutoCollapse, split; other keys are skipped; null reads
// as absent.
Status<> read_json(sj::Value v, DesktopPrefsPatch& out);
nlohmann::ordered_json to_ordered_json(const DesktopPrefsPatch& v);

// None when the patch may be applied, else the first failed check: "{} is not a theme",
// "{}% is not a zoom", "the split tabs are too large to keep".
std::optional<std::string> desktop_prefs_patch_validate(const DesktopPrefsPatch& patch);

// Each field that the patch carries replaces the same field of the preferences; migrated stays.
void desktop_prefs_patch_apply(const DesktopPrefsPatch& patch, DesktopPrefs& prefs);

// How many levels of arrays and objects a value nests (a scalar: 0); counts without recursion.
std::size_t json_nesting_depth(const nlohmann::json& value);

}  // namespace pellora::state
