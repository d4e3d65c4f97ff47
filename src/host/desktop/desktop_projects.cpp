/*
 * Creates, renames, saves, unsaves and reorders projects, and makes and retires transient ones
 * that live in memory. Functions taking a HostCore lock desktop_state_lock themselves; those
 * taking a DesktopState take no lock and rely on the caller for it. A change to saved data runs
 * inside save_or_roll_back under the lock. Window titles and the state broadcast follow once the
 * lock is released, which is why the window label is copied out first.
 */
#include "host/desktop/desktop_projects.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "host/desktop/desktop_windows.h"
#include "host/sessions/host_folders.h"
#include "host/records/host_helpers.h"
#include "host/core/host_core.h"
#include "common/paths.h"
#include "host/view/snapshot.h"
#include "host/store/save_rollback.h"
#include "host/store/state_file.h"
#include "host/store/state_mutations.h"

namespace pellora::sessions {

namespace fs = std::filesystem;
using host::DesktopState;
using host::HostCore;
using host::NamedGuard;

namespace {

std::string now_text(HostCore& core) {
  // A core without a clock stamps time 0 instead of calling an empty function.
  return host::format_rfc3339_ms(core.clock ? core.clock() : 0);
}

void broadcast(HostCore& core) { core.road.broadcast_desktop_state(core); }

// The window bound to the project (registry held), none when no window shows it.
std::optional<std::string> bound_window(const DesktopState& ds, const std::string& project_id) {
  const std::string* label = host::windows_lookup(ds.windows, project_id);
  return label ? std::optional<std::string>(*label) : std::nullopt;
}

// The last step of renaming, saving and unsaving, with no lock held: the window bound to the
// project, when the app has it, takes the project's (new) title.
void retitle_window(HostCore& core, const std::optional<std::string>& label,
                    const std::string& name) {
  if (!label || !core.desktop_link->has_window(*label)) return;
  core.desktop_link->window_ops(
      *label, {wire::WindowOp{wire::WindowOp::SetTitle{host::desktop_window_title(name)}}});
}

// What a project operation may change in memory: the saved projects and their order, the order of
// all projects and the transient ones. A failed save puts them back.
auto projects_parts(DesktopState& ds) {
  // std::tie yields references, so a rollback writes into the live members; the tuple must not
  // outlive ds.
  return std::tie(ds.store.state.projects, ds.store.state.project_order, ds.project_order,
                  ds.transient_projects);
}

}  // namespace

// One folder gives one project: a saved project with the same folder key is returned as it is, a
// transient one is made persistent, and a new record is built when neither exists. The given name
// goes into a new record alone.
Expected<state::Project> projects_create(HostCore& core, const std::string& folder,
                                         const std::string& name) {
  auto resolved = host_files_resolve_folder_str(folder);
  if (!resolved) return unexpected(resolved.error());
  auto chosen = host::project_name_or_folder(name, fs::path(*resolved));
  if (!chosen) return unexpected(chosen.error());
  // Paths are compared by key, computed with the same RootKey on both sides, not by their raw
  // text.
  const std::string key = state::folder_key(*resolved, state::RootKey::slash);

  std::optional<state::Project> existing;
  std::optional<std::string> transient_id;
  state::Project made;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    for (const auto& saved : ds.store.state.projects) {
      if (state::folder_key(saved.path, state::RootKey::slash) == key) {
        existing = saved;
        break;
      }
    }
    // Saved projects take precedence, so the transient ones are searched just when no saved one
    // matched.
    if (!existing) {
      for (const auto& [id, p] : ds.transient_projects) {
        if (state::folder_key(p.path, state::RootKey::slash) == key) {
          transient_id = id;
          break;
        }
      }
    }
    if (!existing && !transient_id) {
      made.id = state::new_uuid_v4();
      made.name = *chosen;
      made.path = *resolved;
      made.created_at = now_text(core);
      made.persistent = true;
      if (auto saved = state::save_or_roll_back(projects_parts(ds), [&] {
            // The new id joins the order inside the callback, so a failed save removes it again.
            // The copy is taken afterwards and therefore already contains the id.
            ds.project_order.push_back(made.id);
            auto order = ds.project_order;
            return state::store_upsert_project(ds.store, made, order);
          });
          !saved) {
        return unexpected(saved.error());
      }
    }
  }
  // Must stay outside the block above, because projects_set_persistent takes the same lock. The
  // project can vanish between the two locks; the call then answers "Project not found."
  if (transient_id) return projects_set_persistent(core, *transient_id, true);
  broadcast(core);
  return host::project_with_presence(existing ? *existing : made);
}

// Renaming also saves: a transient project becomes persistent under the same id. A name that
// project_name_or_folder refuses leaves everything unchanged.
Expected<state::Project> projects_rename(HostCore& core, const std::string& id,
                                         const std::string& name) {
  state::Project renamed;
  std::optional<std::string> label;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    auto found = project_lookup(ds, id);
    if (!found) return unexpected("Project not found.");
    auto chosen = host::project_name_or_folder(name, fs::path(found->path));
    if (!chosen) return unexpected(chosen.error());
    renamed = *found;
    renamed.name = *chosen;
    renamed.persistent = true;
    if (!renamed.created_at) renamed.created_at = now_text(core);
    auto order = ds.project_order;
    if (auto saved = state::save_or_roll_back(
            projects_parts(ds), [&] { return state::store_upsert_project(ds.store, renamed, order); });
        !saved) {
      return unexpected(saved.error());
    }
    // The saved record now holds the project, so the transient entry goes, or the id would be in
    // both places. For a project that was already saved this erases nothing.
    ds.transient_projects.erase(id);
    label = bound_window(ds, id);
  }
  retitle_window(core, label, renamed.name);
  broadcast(core);
  return host::project_with_presence(renamed);
}

Expected<state::Project> projects_set_persistent(HostCore& core, const std::string& id,
                                                 bool persistent) {
  state::Project result;
  std::optional<std::string> label;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    auto found = project_lookup(ds, id);
    if (!found) return unexpected("Project not found.");
    // Nothing to change, so there is no save, no new title and no broadcast.
    if (found->persistent == persistent) return host::project_with_presence(*found);
    result = *found;
    if (persistent) {
      if (!result.created_at) result.created_at = now_text(core);
      result.persistent = true;
      auto order = ds.project_order;
      if (auto saved = state::save_or_roll_back(
              projects_parts(ds), [&] { return state::store_upsert_project(ds.store, result, order); });
          !saved) {
        return unexpected(saved.error());
      }
      ds.transient_projects.erase(id);
    } else {
      // Unsaving takes the record out of the saved list and writes the state. project_order is not
      // touched here, so the id keeps its place in it.
      if (auto saved = state::save_or_roll_back(projects_parts(ds), [&] {
            state::take_project_by_id(ds.store.state.projects, id);
            return state::store_save_state(ds.store);
          });
          !saved) {
        return unexpected(saved.error());
      }
      // The transient form gives up its chosen name and creation time; saving it again later
      // stamps a new time. It is added under its old id after the save succeeded, so a failure
      // leaves it saved.
      result.name = state::folder_display_name(fs::path(result.path));
      result.created_at.reset();
      result.persistent = false;
      ds.transient_projects[id] = result;
    }
    label = bound_window(ds, id);
  }
  retitle_window(core, label, result.name);
  broadcast(core);
  return host::project_with_presence(result);
}

Status<> projects_reorder(HostCore& core, const std::vector<std::string>& ids) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    std::set<std::string> listed;
    for (const auto& p : host::list_projects_ordered(ds)) listed.insert(p.id);
    const std::set<std::string> given(ids.begin(), ids.end());
    // The ids must be a permutation of the listed projects. With a, b, c listed, "c a b" passes
    // and "a b" fails the set comparison. "a b c c" gives an equal set, but 3 distinct ids against
    // 4 given, so the size check rejects it.
    if (given.size() != ids.size() || given != listed) {
      return unexpected("Project order does not match the available projects.");
    }
    if (auto saved = state::save_or_roll_back(projects_parts(ds), [&] {
          ds.project_order = ids;
          return state::store_reorder_projects(ds.store, ids);
        });
        !saved) {
      return unexpected(saved.error());
    }
  }
  broadcast(core);
  return Ok{};
}

// The lock is held for the two lookups but not while the folder is made, so file system work does
// not block other users of the state.
Expected<state::Project> projects_restore_folder(HostCore& core, const std::string& id) {
  std::string folder;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto found = project_lookup(core.desktop_state, id);
    if (!found) return unexpected("Project not found.");
    folder = found->path;
  }
  if (auto made = host_files_ensure_folder(fs::path(folder)); !made) {
    return unexpected(made.error());
  }
  broadcast(core);
  NamedGuard guard(core.desktop_state_lock);
  // The project may have been removed while the lock was free, so it is looked up afresh, and its
  // presence is worked out after the folder was made.
  auto found = project_lookup(core.desktop_state, id);
  if (!found) return unexpected("Project not found.");
  return host::project_with_presence(*found);
}

std::optional<std::string> project_folder_of(HostCore& core, const std::string& id) {
  NamedGuard guard(core.desktop_state_lock);
  auto found = project_lookup(core.desktop_state, id);
  if (!found) return std::nullopt;
  return found->path;
}

// ---- transient projects ----

Expected<state::Project> transient_project_create(DesktopState& ds, const std::string& path) {
  // Repeated calls for one folder return the same project, saved or transient. Nothing is written
  // to disk here.
  auto resolved = host_files_resolve_folder_str(path);
  if (!resolved) return unexpected(resolved.error());
  const std::string key = state::folder_key(*resolved, state::RootKey::slash);
  for (const auto& saved : ds.store.state.projects) {
    if (state::folder_key(saved.path, state::RootKey::slash) == key) return saved;
  }
  for (const auto& [id, p] : ds.transient_projects) {
    if (state::folder_key(p.path, state::RootKey::slash) == key) return p;
  }
  state::Project made;
  // The prefix tells how the id was born, not the present state: a saved project keeps it, and an
  // unsaved one may lack it. Test the persistent flag instead.
  made.id = "temporary-" + state::new_uuid_v4();
  made.name = state::folder_display_name(fs::path(*resolved));
  made.path = *resolved;
  made.persistent = false;
  ds.transient_projects[made.id] = made;
  ds.project_order.push_back(made.id);
  return made;
}

Expected<state::Project> transient_project_for_folder(DesktopState& ds, const std::string& path) {
  if (auto found = project_for_folder(ds, path)) return *found;
  return transient_project_create(ds, path);
}

Expected<state::Project> home_transient_project(DesktopState& ds) {
  std::string home;
  // An empty HOME counts as unset. Next comes the effective user's passwd entry, whose text is
  // copied at once because getpwuid may reuse its storage, and last the current directory.
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    home = env;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return unexpected(ec.message());
    home = cwd.string();
  }
  return transient_project_create(ds, home);
}

// The first persistent project in list order wins; without one, the home folder's project is found
// or created, which may change ds.
Expected<state::Project> default_session_project(DesktopState& ds) {
  for (const auto& p : host::list_projects_ordered(ds)) {
    if (p.persistent) return p;
  }
  return home_transient_project(ds);
}

RetiredProject retire_transient_project(DesktopState& ds, const std::string& id) {
  RetiredProject out;
  if (ds.transient_projects.count(id) == 0) return out;
  // A project that still has a session stays, and the caller gets the untouched default result.
  for (const auto& [sid, live] : ds.sessions) {
    if (live.session.project_id == id) return out;
  }
  // Removed before the fallback is chosen, so that choice runs on lists that no longer hold this
  // id.
  ds.transient_projects.erase(id);
  auto& order = ds.project_order;
  order.erase(std::remove(order.begin(), order.end(), id), order.end());
  out.retired = true;

  const bool pinned = ds.windows.pinned_project && *ds.windows.pinned_project == id;
  const auto label = host::windows_label_for_key(ds.windows, id);
  std::optional<std::string> next;
  if (label || pinned) {
    if (auto fallback = current_project_or_fallback(ds)) next = fallback->id;
  }
  // The window is not switched here: the caller gets its label and the project to show next. If
  // project x is pinned and shown in window w, and the fallback is p, the result carries w and p,
  // and the pin moves to p. Without a fallback, next stays empty and the pin is set to none.
  if (label) {
    out.label = label;
    out.next_project = next;
  }
  if (pinned) host::windows_set_pinned(ds.windows, next);
  return out;
}

}  // namespace pellora::sessions
