/*
 * Reads, writes, checks and merges a partial change to the desktop preferences. A field that is
 * absent from the patch is left out when written, passes the checks and changes nothing when
 * applied. Applying does not check anything itself, so validation has to come first.
 */
#include "host/records/prefs_patch.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pellora::state {

Status<> read_json(sj::Value v, DesktopPrefsPatch& out) {
  out = DesktopPrefsPatch{};
  return read_record(v, {"DesktopPrefsPatch",
                         {sj::optional("theme", out.theme), sj::optional("zoom", out.zoom),
                          sj::optional("tabShortcuts", out.tab_shortcuts),
                          sj::optional("sidebarAutoCollapse", out.sidebar_auto_collapse),
                          sj::optional("split", out.split)},
                         0});
}

nlohmann::ordered_json to_ordered_json(const DesktopPrefsPatch& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (v.theme) o["theme"] = *v.theme;
  if (v.zoom) o["zoom"] = *v.zoom;
  if (v.tab_shortcuts) o["tabShortcuts"] = *v.tab_shortcuts;
  if (v.sidebar_auto_collapse) o["sidebarAutoCollapse"] = *v.sidebar_auto_collapse;
  // The split is sorted json and the target is ordered_json, so it crosses over as text.
  if (v.split) o["split"] = nlohmann::ordered_json::parse(dump_compact(*v.split));
  return o;
}

std::size_t json_nesting_depth(const nlohmann::json& value) {
  struct Item {
    const nlohmann::json* value;
    std::size_t depth;
  };
  std::size_t deepest = 0;
  // An explicit stack replaces recursion, so a deeply nested value cannot exhaust the call stack.
  // Each entry holds the number of levels around its value: for [[1]] the outer array gives 1, the
  // inner one 2, and the scalar is skipped, so the result is 2.
  std::vector<Item> pending{{&value, 0}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    if (!item.value->is_structured()) continue;
    const std::size_t depth = item.depth + 1;
    if (depth > deepest) deepest = depth;
    for (const auto& child : *item.value) pending.push_back({&child, depth});
  }
  return deepest;
}

std::optional<std::string> desktop_prefs_patch_validate(const DesktopPrefsPatch& patch) {
  if (patch.theme && *patch.theme != "dark" && *patch.theme != "light" && *patch.theme != "system") {
    return fmt::format("{} is not a theme", *patch.theme);
  }
  // Both ends are allowed: 50 and 200 pass, 49 and 201 do not.
  if (patch.zoom && (*patch.zoom < 50 || *patch.zoom > 200)) {
    return fmt::format("{}% is not a zoom", *patch.zoom);
  }
  if (patch.split) {
    static constexpr std::string_view kTooLarge = "the split tabs are too large to keep";
    // Checked before writing: a value that the file's reader would refuse is never kept, and the
    // writer below does not go that deep.
    if (json_nesting_depth(*patch.split) > kSplitMaxDepth) return std::string(kTooLarge);
    std::string text;
    try {
      // Strict handling throws on text that is not UTF-8, so such a split is refused here rather
      // than kept with replaced bytes.
      text = patch.split->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
      return std::string(kTooLarge);
    }
    if (text.size() > kSplitMaxBytes) return std::string(kTooLarge);
  }
  return std::nullopt;
}

void desktop_prefs_patch_apply(const DesktopPrefsPatch& patch, DesktopPrefs& prefs) {
  // The patch's optional is copied only when it holds a value, so a patch can replace a stored
  // preference but never clear one.
  if (patch.theme) prefs.theme = patch.theme;
  if (patch.zoom) prefs.zoom = patch.zoom;
  if (patch.tab_shortcuts) prefs.tab_shortcuts = patch.tab_shortcuts;
  if (patch.sidebar_auto_collapse) prefs.sidebar_auto_collapse = patch.sidebar_auto_collapse;
  if (patch.split) prefs.split = patch.split;
}

}  // namespace pellora::state
