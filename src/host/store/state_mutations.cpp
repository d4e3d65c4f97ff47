/*
 * Changes the state held in a StateStore and writes it out through store_save_state. The functions
 * that can refuse do so before they touch store.state, so an error from a check means nothing
 * moved. Project changes meet in store_apply_project_order, which keeps the project list and
 * projectOrder in step and leaves the saving to its caller. Preference changes are built on a copy
 * and only then put into the store. The push-grant functions compare digests for the refused list
 * but keep a device's own grant as text.
 */
#include "host/store/state_mutations.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "host/records/host_helpers.h"
#include "common/paths.h"

namespace pellora::state {

namespace {

// One NaN or infinite number is enough to fail. The serializer refuses such a geometry, so once in
// memory it would make every later save fail, whatever part of the state that save was for.
bool finite(const WindowGeometry& g) {
  return std::isfinite(g.x) && std::isfinite(g.y) && std::isfinite(g.width) && std::isfinite(g.height);
}

// The preferences as the file would read them back: a null split is no split.
void drop_null_split(DesktopPrefs& prefs) {
  // Two values can mean "no split": an empty optional and a JSON null. Folding them into one lets
  // the equality test in store_apply_desktop_prefs see a null sent over an absent split as no
  // change.
  if (prefs.split && prefs.split->is_null()) prefs.split.reset();
}

}  // namespace

std::string push_grant_digest(std::string_view grant) {
  // The buffer has room for the largest digest OpenSSL offers; SHA-256 fills 32 bytes of it, and
  // `len` limits the hexadecimal text to those.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(grant.data(), grant.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
  return host::hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Status<> store_refuse_push_grant(StateStore& store, std::string_view grant) {
  auto& refused = store.state.network.refused_push_grants;
  std::string digest = push_grant_digest(grant);
  // A repeat keeps its old place in the list, so age counts from the first refusal and not from
  // the latest.
  if (std::find(refused.begin(), refused.end(), digest) != refused.end()) return Ok{};
  refused.push_back(std::move(digest));
  // With 51 entries, end minus 50 is index 1 and just the oldest goes; a longer list read from the
  // file is cut to 50 in one step. The size test also keeps that subtraction from reaching before
  // the beginning.
  if (refused.size() > kRefusedPushGrantsMax) {
    refused.erase(refused.begin(), refused.end() - static_cast<std::ptrdiff_t>(kRefusedPushGrantsMax));
  }
  return store_save_state(store);
}

bool store_push_grant_refused(const StateStore& store, std::string_view grant) {
  const auto& refused = store.state.network.refused_push_grants;
  return std::find(refused.begin(), refused.end(), push_grant_digest(grant)) != refused.end();
}

Expected<bool> store_set_device_push(StateStore& store, std::string_view device_id,
                                     const std::optional<std::string>& grant) {
  auto& devices = store.state.devices;
  auto device = std::find_if(devices.begin(), devices.end(),
                             [&](const StoredDevice& d) { return d.entry.id == device_id; });
  if (device == devices.end()) return false;
  // Two empty optionals are equal too, so clearing a grant that is not set writes nothing.
  if (device->push_grant == grant) return true;
  device->push_grant = grant;
  if (auto saved = store_save_state(store); !saved) return unexpected(std::move(saved).error());
  return true;
}

Status<> store_upsert_project(StateStore& store, Project project, const std::vector<std::string>& order) {
  auto& projects = store.state.projects;
  // Taken before `project` is moved from below. "/work/app/" and "/work/app" give the same key.
  const std::string key = folder_key(project.path, RootKey::slash);
  for (const auto& saved : projects) {
    // The project's own id is passed over; otherwise saving it again under its unchanged folder
    // would be refused as a duplicate of itself.
    if (saved.id != project.id && folder_key(saved.path, RootKey::slash) == key) {
      return unexpected("A project already exists for this folder.");
    }
  }
  auto same = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == project.id; });
  if (same != projects.end()) {
    *same = std::move(project);
  } else {
    projects.push_back(std::move(project));
  }
  // Runs after the insertion so that a new project is arranged too. If `order` does not name it,
  // it ends up last, where push_back put it.
  store_apply_project_order(store, order);
  return store_save_state(store);
}

std::optional<Project> take_project_by_id(std::vector<Project>& projects, std::string_view id) {
  auto it = std::find_if(projects.begin(), projects.end(), [&](const Project& p) { return p.id == id; });
  if (it == projects.end()) return std::nullopt;
  // The move must precede the erase, which invalidates `it`. Erasing closes the gap, so the
  // remaining projects keep their relative order.
  Project taken = std::move(*it);
  projects.erase(it);
  return taken;
}

void store_apply_project_order(StateStore& store, const std::vector<std::string>& order) {
  auto& projects = store.state.projects;
  std::vector<Project> arranged;
  arranged.reserve(projects.size());
  // With saved projects A, B, C and the order C, X, C, the first C is taken, while X and the
  // second C find nothing. The projects become C, A, B and projectOrder becomes C, X, C, A, B.
  for (const auto& id : order) {
    if (auto taken = take_project_by_id(projects, id)) arranged.push_back(std::move(*taken));
  }
  std::vector<std::string> ids = order;
  for (auto& rest : projects) {
    ids.push_back(rest.id);
    arranged.push_back(std::move(rest));
  }
  projects = std::move(arranged);
  store.state.project_order = std::move(ids);
}

Status<> store_reorder_projects(StateStore& store, const std::vector<std::string>& order) {
  // Repeats collapse in the set: a, b, a leaves two names against three entries. The views point
  // into `order`, which outlives the set.
  const std::set<std::string_view> named(order.begin(), order.end());
  if (named.size() != order.size()) return unexpected("Project order repeats a project.");
  // Once this passes, store_apply_project_order has no projects left over, so projectOrder becomes
  // exactly `order`.
  for (const auto& saved : store.state.projects) {
    if (!named.contains(saved.id)) return unexpected("Project order does not match the saved projects.");
  }
  store_apply_project_order(store, order);
  return store_save_state(store);
}

Expected<bool> store_apply_desktop_prefs(StateStore& store, const DesktopPrefsPatch& patch) {
  if (auto refused = desktop_prefs_patch_validate(patch)) return unexpected(std::move(*refused));
  DesktopPrefs next = store.state.desktop_prefs;
  desktop_prefs_patch_apply(patch, next);
  drop_null_split(next);
  if (next == store.state.desktop_prefs) return false;
  store.state.desktop_prefs = std::move(next);
  if (auto saved = store_save_state(store); !saved) return unexpected(std::move(saved).error());
  return true;
}

Expected<bool> store_migrate_desktop_prefs(StateStore& store, const DesktopPrefsPatch& patch) {
  // Tested before the patch is validated, so a repeated import gives false even when its patch
  // would be refused.
  if (store.state.desktop_prefs.migrated) return false;
  if (auto refused = desktop_prefs_patch_validate(patch)) return unexpected(std::move(*refused));
  DesktopPrefs next = store.state.desktop_prefs;
  next.migrated = true;
  desktop_prefs_patch_apply(patch, next);
  drop_null_split(next);
  store.state.desktop_prefs = std::move(next);
  if (auto saved = store_save_state(store); !saved) return unexpected(std::move(saved).error());
  return true;
}

Status<> store_set_window_geometry(StateStore& store, const std::optional<WindowGeometry>& geometry) {
  if (geometry && !finite(*geometry)) return unexpected("the window geometry is not a finite number");
  if (geometry == store.state.window_geometry) return Ok{};
  store.state.window_geometry = geometry;
  return store_save_state(store);
}

std::string_view reset_scope_name(ResetScope scope) {
  switch (scope) {
    case ResetScope::settings: return "settings";
    case ResetScope::prefs: return "prefs";
    case ResetScope::geometry: return "geometry";
    case ResetScope::all: return "all";
  }
  // Reached only by a value outside the four enumerators, such as an integer cast to the type.
  return "all";
}

std::optional<ResetScope> reset_scope_from_name(std::string_view name) {
  // Searches through reset_scope_name so that the spellings stand in one place. A new scope must
  // be added to this list as well, or its name will not be found. The match is exact, so "All"
  // gives none.
  for (ResetScope scope : {ResetScope::settings, ResetScope::prefs, ResetScope::geometry, ResetScope::all}) {
    if (reset_scope_name(scope) == name) return scope;
  }
  return std::nullopt;
}

Status<> store_reset(StateStore& store, ResetScope scope) {
  const bool all = scope == ResetScope::all;
  if (all || scope == ResetScope::settings) store.state.settings = settings_default();
  if (all || scope == ResetScope::prefs) {
    store.state.desktop_prefs = DesktopPrefs{};
    // Must follow the assignment above, which replaces the whole record, this flag included.
    store.state.desktop_prefs.migrated = true;
  }
  if (all || scope == ResetScope::geometry) store.state.window_geometry.reset();
  return store_save_state(store);
}

Expected<Launcher> store_save_launcher(StateStore& store, Launcher launcher) {
  auto& launchers = store.state.launchers;
  if (launcher.id.empty()) {
    launcher.id = "launcher-" + new_uuid_v4();
    // Copied and not moved, because the launcher with its new id is also the return value.
    launchers.push_back(launcher);
  } else {
    auto it = std::find_if(launchers.begin(), launchers.end(), [&](const Launcher& l) { return l.id == launcher.id; });
    if (it == launchers.end()) return unexpected("That launcher no longer exists.");
    *it = launcher;
  }
  if (auto saved = store_save_state(store); !saved) return unexpected(std::move(saved).error());
  return launcher;
}

Status<> store_delete_launcher(StateStore& store, std::string_view id) {
  std::erase_if(store.state.launchers, [&](const Launcher& l) { return l.id == id; });
  // The default shell setting can hold a launcher's id; left alone, it would name an entry that is
  // gone. `id` is read again here after the erase, so it must not view the text of a launcher in
  // the list.
  if (store.state.settings.default_shell_id == id) store.state.settings.default_shell_id = login_shell_id();
  return store_save_state(store);
}

}  // namespace pellora::state
