#pragma once
// The changes to the persisted state: refused push grants, a device's push grant, the saved projects
// and their order, the desktop preferences, the window geometry, a reset by scope and the launchers.
//
// Each operation changes one part of the store's state and saves the whole file durably
// (store_save_state). Checks come first: a refused change leaves the state as it was and writes
// nothing. A change that leaves the state as it was writes nothing either, where noted. A failed
// save is returned and the change stays in memory; the next successful save writes it.
//
// No operation takes a lock or tells anyone: inside the host the caller holds "desktop state"
// from before it reads the state until after the save, and broadcasts once it has let go.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/state_store.h"
#include "platform/expected.h"

namespace pellora::state {

// At most this many refused push-grant digests are kept, oldest first.
inline constexpr std::size_t kRefusedPushGrantsMax = 50;

// The SHA-256 digest of a push grant's text as 64 lower-case hexadecimal digits; the refused list
// holds these, never grants.
std::string push_grant_digest(std::string_view grant);

// Notes the grant's digest as refused (appended, the oldest dropped beyond 50) and saves; a grant
// already noted changes and saves nothing.
Status<> store_refuse_push_grant(StateStore& store, std::string_view grant);

// Whether the grant's digest is among the refused ones. Reads only.
bool store_push_grant_refused(const StateStore& store, std::string_view grant);

// Sets (or, with none, clears) the push grant of the first device with this id and saves. False
// when no device has the id; true without a save when the grant is already the given one.
Expected<bool> store_set_device_push(StateStore& store, std::string_view device_id,
                                     const std::optional<std::string>& grant);

// Saves a project: refused with "A project already exists for this folder." when another saved
// project (another id) has the same folder key (the path without trailing "/", compared byte for
// byte); otherwise replaces the saved project of the same id in place or appends it, arranges the
// saved projects after `order` (store_apply_project_order) and saves.
Status<> store_upsert_project(StateStore& store, Project project, const std::vector<std::string>& order);

// Puts the saved projects named in `order` first, in that order, the others after them in their
// previous order; projectOrder becomes `order` as given (repeats and unsaved ids included) followed
// by the ids of the projects it did not name. Does not save.
void store_apply_project_order(StateStore& store, const std::vector<std::string>& order);

// Removes the first project with this id from the list and returns it; none when there is none.
std::optional<Project> take_project_by_id(std::vector<Project>& projects, std::string_view id);

// Reorders the saved projects: refused with "Project order repeats a project." when an id repeats,
// "Project order does not match the saved projects." when a saved project is missing from `order`
// (ids of projects that are not saved are allowed); otherwise store_apply_project_order and save.
Status<> store_reorder_projects(StateStore& store, const std::vector<std::string>& order);

// Checks the patch (desktop_prefs_patch_validate: its text is the error) and applies it. False
// without a save when the preferences come out equal (the split compared as a JSON value); else
// stores them, saves and gives true.
Expected<bool> store_apply_desktop_prefs(StateStore& store, const DesktopPrefsPatch& patch);

// The one-time import of the front end's earlier preferences: false at once (no check, no save)
// when they were imported before; else checks the patch, marks the preferences migrated, applies
// the patch, saves (even when nothing else changed) and gives true.
Expected<bool> store_migrate_desktop_prefs(StateStore& store, const DesktopPrefsPatch& patch);

// Stores the window geometry (none clears it) and saves. Refused with "the window geometry is not a
// finite number" when a number is NaN or infinite (the file's reader would refuse it); nothing is
// saved when the geometry equals the stored one.
Status<> store_set_window_geometry(StateStore& store, const std::optional<WindowGeometry>& geometry);

// What a reset puts back to its defaults; the numbers are those the callers pass.
enum class ResetScope { settings = 0, prefs = 1, geometry = 2, all = 3 };

// "settings", "prefs", "geometry", "all".
std::string_view reset_scope_name(ResetScope scope);
// The scope of one of those names; none for any other text.
std::optional<ResetScope> reset_scope_from_name(std::string_view name);

// settings and all: every setting at its default (settings_default). prefs and all: no preference
// set and migrated true, so that a later migration does nothing. geometry and all: no window
// geometry. Saves in every case.
Status<> store_reset(StateStore& store, ResetScope scope);

// Saves a launcher the caller has checked. With an id: replaces all four values of the first
// launcher of that id in place ("That launcher no longer exists." when there is none). With an empty
// id: appends it under "launcher-" followed by a new random version-4 UUID. Gives the launcher as
// stored.
Expected<Launcher> store_save_launcher(StateStore& store, Launcher launcher);

// Removes every launcher with this id; when it was the default shell, the default shell becomes the
// login shell's id again. Saves, even when nothing was removed.
Status<> store_delete_launcher(StateStore& store, std::string_view id);

}  // namespace pellora::state
