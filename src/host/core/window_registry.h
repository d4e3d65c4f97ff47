#pragma once
// The desktop app's windows, named by their labels ("client", "terminal-<uuid>"), tied to the
// projects they show and the sessions attached in them. Lives inside DesktopState: every operation
// requires the caller to hold "desktop state" and takes no lock of its own. None fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pellora::host {

// Origin flags of a window's project.
inline constexpr std::uint8_t kOriginUser = 0;
inline constexpr std::uint8_t kOriginHost = 1;

struct DesktopWindowRegistry {
  std::optional<std::string> current_label;
  std::optional<std::string> current_project;
  std::optional<std::string> pinned_project;
  // Inverse to each other; only windows_rebind_label and windows_forget_label write them. A label
  // is registered when it is a key of project_by_label.
  std::unordered_map<std::string, std::string> label_by_project;
  std::unordered_map<std::string, std::string> project_by_label;
  std::unordered_map<std::string, std::set<std::string>> attached_sessions;
  std::unordered_map<std::string, std::uint8_t> origin_by_label;
  std::unordered_map<std::string, std::string> active_session;
  std::set<std::string> focused_labels;
};

struct RebindResult {
  std::optional<std::string> old_project;
  std::optional<std::string> displaced_label;
};

bool windows_is_known(const DesktopWindowRegistry& registry, const std::string& project_id);
std::optional<std::string> windows_current_or_first(const DesktopWindowRegistry& registry);
void windows_set_current(DesktopWindowRegistry& registry, const std::string& label);
std::optional<std::string> windows_forget_label(DesktopWindowRegistry& registry,
                                                const std::string& label);
std::optional<std::string> windows_label_for_key(const DesktopWindowRegistry& registry,
                                                 const std::string& project_id);
std::optional<std::uint8_t> windows_flag_of_label(const DesktopWindowRegistry& registry,
                                                  const std::string& label);
void windows_drop_entry(DesktopWindowRegistry& registry, const std::string& label);
void windows_bind_key_value(DesktopWindowRegistry& registry, const std::string& label,
                            const std::string& session_id);
std::vector<std::string> windows_sorted_keys(const DesktopWindowRegistry& registry,
                                             const std::string& session_id);
const std::string* windows_project_of_label(const DesktopWindowRegistry& registry,
                                            const std::string& label);
void windows_set_or_clear(DesktopWindowRegistry& registry, const std::string& label,
                          const std::optional<std::string>& session_id);
void windows_note_label(DesktopWindowRegistry& registry, const std::string& label,
                        std::uint8_t flag);
const std::string* windows_lookup(const DesktopWindowRegistry& registry,
                                  const std::string& project_id);
RebindResult windows_rebind_label(DesktopWindowRegistry& registry, const std::string& label,
                                  const std::string& project_id);
void windows_add_to_set(DesktopWindowRegistry& registry, const std::string& label,
                        const std::string& session_id);
void windows_remove_from_set(DesktopWindowRegistry& registry, const std::string& label,
                             const std::string& session_id);

// Sets or clears the pinned project, logging a change under the tag "headless".
void windows_set_pinned(DesktopWindowRegistry& registry, std::optional<std::string> project_id);

}  // namespace pellora::host
