#pragma once
// Following the working directory a session's shell reports: the session's `cwd` is kept current,
// and with `followWorkingDirectory` on the session moves into the project of that folder (a saved
// project there, else a transient one), taking its window along when that window has the focus.

#include <optional>
#include <string>

#include "host/core/road_seams.h"

namespace pellora::host {
struct HostCore;
struct DesktopState;
}  // namespace pellora::host

namespace pellora::sessions {

struct CwdFollowResult {
  enum class Kind { None, Stored, Followed } kind = Kind::None;
  std::string new_project;
  std::string old_project;
  std::optional<std::string> rebound_label;
  std::optional<std::string> displaced_label;
  bool project_changed = false;
  bool old_project_in_use = false;
  bool open_projects_in_new_windows = false;
};

// Stores the folder as the session's `cwd` and, with the setting on, moves the session into the
// folder's project; a focused window of the old project is bound to the new one ("desktop state"
// held).
CwdFollowResult session_follow_cwd(host::DesktopState& ds, const std::string& session_id,
                                   const std::string& folder, bool focused);

// The reported folder, once the pump has released the lock: resolved (a folder that is not there
// changes nothing), stored and followed, with the windows told.
void cwd_follow_apply(host::HostCore& core, const std::string& session_id,
                      const std::string& reported);

// Puts the report scan and the follow in the road's hooks. A report that repeats the last one
// (the same text, as with a folder reached through a link) or names the stored `cwd` is no change.
void cwd_follow_road_install(host::RoadSeams& road);

}  // namespace pellora::sessions
