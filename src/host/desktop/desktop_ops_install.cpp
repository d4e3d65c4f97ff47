/*
 * Fills two hook tables through which session and host code reach the project and window
 * functions. desktop_ops_install first hands core.road to broadcasts_install, then assigns the
 * seams and the slots; both tables are held by reference, so the entries stay in place after it
 * returns.
 */
#include <utility>  // ahead of Boost.Asio

#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_ops.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/sessions/session_ops.h"
#include "host/core/host_core.h"
#include "host/core/desktop_jobs.h"
#include "host/core/host_slots.h"
#include "host/core/resume_batch.h"

namespace pellora::sessions {

void desktop_ops_install(host::HostCore& core) {
  broadcasts_install(core.road);

  auto& seams = session_ops_seams();
  // The lambdas capture nothing: the state or host arrives with the call, so an entry keeps no
  // hold on the core given to this function.
  seams.transient_project_for_folder = [](host::DesktopState& ds, const std::string& folder) {
    return transient_project_for_folder(ds, folder);
  };
  seams.retire_transient_project = [](host::DesktopState& ds, const std::string& id) {
    return retire_transient_project(ds, id);
  };
  seams.ensure_project_window_quiet = [](host::HostCore& c, const std::string& id) {
    return ensure_project_window_quiet(c, id);
  };
  seams.show_session_in_window = [](host::HostCore& c, const std::string& reason, bool raise,
                                    const std::string& project_id, const std::string& session_id) {
    show_session_in_window(c, reason, raise, project_id, session_id);
  };

  auto& slots = state::host_slots();
  slots.ensure_project_window = [](const std::shared_ptr<host::HostCore>& c,
                                   const std::string& id) -> Status<> {
    // The slot's type carries success or an error, so the value of ensure_project_window is
    // dropped.
    auto shown = ensure_project_window(*c, id, true, std::nullopt, host::kOriginUser);
    if (!shown) return unexpected(shown.error());
    return Ok{};
  };
  slots.ensure_project_window_quiet = [](const std::shared_ptr<host::HostCore>& c,
                                         const std::string& id) {
    return ensure_project_window_quiet(*c, id);
  };
}

}  // namespace pellora::sessions
