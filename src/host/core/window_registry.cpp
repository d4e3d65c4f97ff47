/*
 * Maintains the two maps between window labels and projects, with side tables per label for
 * attached sessions, active session, origin and focus. windows_rebind_label registers a label or
 * moves it to another project, and windows_forget_label takes it out again. In between,
 * windows_set_current, windows_note_label, windows_bind_key_value and windows_add_to_set ignore a
 * label that is not registered. Lookups that must name some window fall back to
 * windows_current_or_first, so their answer can be a window showing another project. Returned
 * pointers reach into the maps and last only as long as the entry does.
 */
#include "host/core/window_registry.h"

#include <algorithm>

#include "common/debug_log.h"

namespace pellora::host {

// A pinned project counts as known even when no window shows it.
bool windows_is_known(const DesktopWindowRegistry& registry, const std::string& project_id) {
  return registry.label_by_project.count(project_id) != 0 ||
         (registry.pinned_project && *registry.pinned_project == project_id);
}

std::optional<std::string> windows_current_or_first(const DesktopWindowRegistry& registry) {
  if (registry.current_label) return registry.current_label;
  // A hash map has no fixed order: with several windows and none current, which label comes back
  // is unspecified.
  if (!registry.project_by_label.empty()) return registry.project_by_label.begin()->first;
  return std::nullopt;
}

void windows_set_current(DesktopWindowRegistry& registry, const std::string& label) {
  auto it = registry.project_by_label.find(label);
  // An unregistered label changes nothing, so current_label and current_project are set together
  // or not at all.
  if (it == registry.project_by_label.end()) return;
  registry.current_label = label;
  registry.current_project = it->second;
  // Labels focused earlier stay in the set; windows_sorted_keys returns all of it.
  registry.focused_labels.insert(label);
}

// The side tables are cleared even for a label that was never registered; the project lookup after
// that decides between nullopt and the project the label showed.
std::optional<std::string> windows_forget_label(DesktopWindowRegistry& registry,
                                                const std::string& label) {
  registry.attached_sessions.erase(label);
  registry.active_session.erase(label);
  registry.origin_by_label.erase(label);
  registry.focused_labels.erase(label);
  // Both answers are taken before the reset, because the choice about current_project further down
  // depends on the state before it.
  const bool was_current = registry.current_label == label;
  const bool had_current = registry.current_label.has_value();
  if (was_current) registry.current_label.reset();
  auto it = registry.project_by_label.find(label);
  if (it == registry.project_by_label.end()) return std::nullopt;
  std::string project = std::move(it->second);
  registry.project_by_label.erase(it);
  // current_project outlives the window: if the forgotten window was current, or none was, its
  // project stays behind as the current one. While another window is current, that window's
  // project is left alone.
  if (!had_current || was_current) registry.current_project = project;
  // The reverse entry goes only if it still names this label; a project held by another window
  // keeps its entry.
  auto back = registry.label_by_project.find(project);
  if (back != registry.label_by_project.end() && back->second == label) {
    registry.label_by_project.erase(back);
  }
  return project;
}

std::optional<std::string> windows_label_for_key(const DesktopWindowRegistry& registry,
                                                 const std::string& project_id) {
  if (const std::string* label = windows_lookup(registry, project_id)) return *label;
  return windows_current_or_first(registry);
}

std::optional<std::uint8_t> windows_flag_of_label(const DesktopWindowRegistry& registry,
                                                  const std::string& label) {
  auto it = registry.origin_by_label.find(label);
  if (it == registry.origin_by_label.end()) return std::nullopt;
  return it->second;
}

void windows_drop_entry(DesktopWindowRegistry& registry, const std::string& label) {
  registry.attached_sessions.erase(label);
}

void windows_bind_key_value(DesktopWindowRegistry& registry, const std::string& label,
                            const std::string& session_id) {
  if (registry.project_by_label.count(label) == 0) return;
  // Replaces the whole set, leaving the label attached to this one session; windows_add_to_set
  // keeps the others.
  registry.attached_sessions[label] = {session_id};
}

// Chooses in three steps: the focused labels, else those attached to the session, else the current
// or first window. The session id plays no part in the first step. The result is empty only when
// no label is current and none is registered.
std::vector<std::string> windows_sorted_keys(const DesktopWindowRegistry& registry,
                                             const std::string& session_id) {
  // std::set<std::string> orders bytewise already; the attached labels come from a hash map.
  if (!registry.focused_labels.empty()) {
    return {registry.focused_labels.begin(), registry.focused_labels.end()};
  }
  std::vector<std::string> labels;
  for (const auto& [label, sessions] : registry.attached_sessions) {
    if (sessions.count(session_id) != 0) labels.push_back(label);
  }
  if (!labels.empty()) {
    std::sort(labels.begin(), labels.end());
    return labels;
  }
  if (auto label = windows_current_or_first(registry)) labels.push_back(std::move(*label));
  return labels;
}

const std::string* windows_project_of_label(const DesktopWindowRegistry& registry,
                                            const std::string& label) {
  auto it = registry.project_by_label.find(label);
  return it == registry.project_by_label.end() ? nullptr : &it->second;
}

void windows_set_or_clear(DesktopWindowRegistry& registry, const std::string& label,
                          const std::optional<std::string>& session_id) {
  if (session_id) {
    registry.active_session[label] = *session_id;
  } else {
    registry.active_session.erase(label);
  }
}

void windows_note_label(DesktopWindowRegistry& registry, const std::string& label,
                        std::uint8_t flag) {
  if (registry.project_by_label.count(label) == 0) return;
  registry.origin_by_label[label] = flag;
}

const std::string* windows_lookup(const DesktopWindowRegistry& registry,
                                  const std::string& project_id) {
  auto it = registry.label_by_project.find(project_id);
  return it == registry.label_by_project.end() ? nullptr : &it->second;
}

// Example: A shows p1 and B shows p2. Rebinding A to p2 drops the p1 entry, swaps B for A under p2
// and unregisters B, so the result holds old_project p1 and displaced_label B, and A and p2 name
// each other.
RebindResult windows_rebind_label(DesktopWindowRegistry& registry, const std::string& label,
                                  const std::string& project_id) {
  RebindResult result;
  // Detaching the old project first means that rebinding a label to the project it already shows
  // finds no holder below and displaces nobody.
  if (auto it = registry.project_by_label.find(label); it != registry.project_by_label.end()) {
    result.old_project = std::move(it->second);
    registry.project_by_label.erase(it);
    auto back = registry.label_by_project.find(*result.old_project);
    if (back != registry.label_by_project.end() && back->second == label) {
      registry.label_by_project.erase(back);
    }
  }
  std::optional<std::string> displaced;
  if (auto it = registry.label_by_project.find(project_id); it != registry.label_by_project.end()) {
    displaced = std::exchange(it->second, label);
  } else {
    registry.label_by_project.emplace(project_id, label);
  }
  if (displaced && *displaced != label) {
    registry.project_by_label.erase(*displaced);
    registry.attached_sessions.erase(*displaced);
    if (registry.current_label == displaced) registry.current_label.reset();
    result.displaced_label = std::move(displaced);
  }
  registry.project_by_label[label] = project_id;
  if (registry.current_label == label) registry.current_project = project_id;
  return result;
}

void windows_add_to_set(DesktopWindowRegistry& registry, const std::string& label,
                        const std::string& session_id) {
  if (registry.project_by_label.count(label) == 0) return;
  registry.attached_sessions[label].insert(session_id);
}

void windows_remove_from_set(DesktopWindowRegistry& registry, const std::string& label,
                             const std::string& session_id) {
  auto it = registry.attached_sessions.find(label);
  if (it == registry.attached_sessions.end()) return;
  it->second.erase(session_id);
  // The label's entry goes with its last session, so no empty set is left behind by a removal.
  if (it->second.empty()) registry.attached_sessions.erase(it);
}

void windows_set_pinned(DesktopWindowRegistry& registry, std::optional<std::string> project_id) {
  if (registry.pinned_project == project_id) return;
  // The argument is moved from here, so the log text must read the registry's copy.
  registry.pinned_project = std::move(project_id);
  if (state::sync_debug_enabled()) {
    state::debug_log("headless",
                     "pinned project " + registry.pinned_project.value_or(std::string("none")));
  }
}

}  // namespace pellora::host
