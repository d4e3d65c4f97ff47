#pragma once
// Projects as the desktop operations change them: saved projects (kept in the state file) and
// transient ones (one per folder opened without a project, never saved, retired with their last
// session), with their lookups, naming and ordering.
//
// The operations that take the core take "desktop state" themselves, save through the store when
// a saved project changed, and broadcast the desktop state after letting the lock go when they
// changed anything. A failed save puts back what the operation had changed in memory (the saved
// list, the saved order and the transient map) and returns the save's error without broadcasting.
// Functions taking a DesktopState expect the caller to hold "desktop state".

#include <optional>
#include <string>
#include <vector>

#include "host/sessions/host_folders.h"  // project_lookup
#include "host/sessions/session_ops.h"
#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

// Creates a saved project for the folder; an empty name takes the folder's name. A folder that has
// a saved project gives that one back unchanged; one that has a transient project saves it.
Expected<state::Project> projects_create(host::HostCore& core, const std::string& folder,
                                         const std::string& name);
Expected<state::Project> projects_rename(host::HostCore& core, const std::string& id,
                                         const std::string& name);
// Saving (true) or unsaving (false: the project lives on as a transient project).
Expected<state::Project> projects_set_persistent(host::HostCore& core, const std::string& id,
                                                 bool persistent);
// "Project order does not match the available projects." unless `ids` lists exactly the listed
// projects, each once.
Status<> projects_reorder(host::HostCore& core, const std::vector<std::string>& ids);
// Creates the project's folder (with its parents) when it is missing.
Expected<state::Project> projects_restore_folder(host::HostCore& core, const std::string& id);
// The project's folder; none for an unknown id.
std::optional<std::string> project_folder_of(host::HostCore& core, const std::string& id);

// ---- transient projects ("desktop state" held) ----

// The project whose folder is exactly this folder (resolved first), making a transient one when
// there is none.
Expected<state::Project> transient_project_create(host::DesktopState& ds, const std::string& path);
// The project the folder belongs to (project_for_folder), else transient_project_create.
Expected<state::Project> transient_project_for_folder(host::DesktopState& ds,
                                                      const std::string& path);
// transient_project_create for the user's home folder: HOME, else the account's home, else the
// current directory.
Expected<state::Project> home_transient_project(host::DesktopState& ds);
// The first listed saved project, else the home folder's project.
Expected<state::Project> default_session_project(host::DesktopState& ds);
// Retires a transient project that no live session names: removes it, reports the window that
// showed it with the project that window should show next, and moves the pin off it.
RetiredProject retire_transient_project(host::DesktopState& ds, const std::string& id);

}  // namespace pellora::sessions
