#include "host/lifecycle/host_assembly.h"

#include <utility>  // ahead of Boost.Asio

#include <fmt/format.h>

#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/desktop/cwd_follow.h"
#include "host/desktop/desktop_broadcasts.h"
#include "host/desktop/desktop_ops.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/desktop_windows.h"
#include "host/devices/app_listener.h"
#include "host/lifecycle/handoff_server.h"
#include "host/lifecycle/host_launch.h"
#include "host/lifecycle/host_ops.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/lifecycle/session_resume.h"
#include "host/link/desktop_client.h"
#include "host/link/pipe_link.h"
#include "host/link/ui_server.h"
#include "host/road/activity.h"
#include "host/road/completion_notices.h"
#include "host/road/desktop_toasts.h"
#include "host/road/notice_outbox.h"
#include "host/road/host_replies.h"
#include "host/road/terminal_notices.h"
#include "host/road/tui_scan.h"
#include "host/road/launcher_watch.h"
#include "host/runtime/host_rt.h"
#include "platform/bell.h"
#include "platform/bell_sound.h"
#include "host/sessions/session_ops.h"
#include "host/view/snapshot.h"
#include "host/view/sweeps.h"
#include "host/view/theme_watch.h"
#include "wire/ui_messages.h"

namespace pellora::state {

namespace {

wire::WindowOp op_of(auto op) { return wire::WindowOp{std::move(op)}; }

}  // namespace

void host_assemble_desktop(host::HostCore& core) {
  // host/desktop: the broadcasts of the road.
  sessions::broadcasts_install(core.road);

  // host/sessions reaches the desktop operations through its seams.
  auto& seams = sessions::session_ops_seams();
  seams.transient_project_for_folder = [](host::DesktopState& ds, const std::string& folder) {
    return sessions::transient_project_for_folder(ds, folder);
  };
  seams.retire_transient_project = [](host::DesktopState& ds, const std::string& id) {
    return sessions::retire_transient_project(ds, id);
  };
  seams.ensure_project_window_quiet = [](host::HostCore& c, const std::string& id) {
    return sessions::ensure_project_window_quiet(c, id);
  };
  seams.show_session_in_window = [](host::HostCore& c, const std::string& reason, bool raise,
                                    const std::string& project_id, const std::string& session_id) {
    sessions::show_session_in_window(c, reason, raise, project_id, session_id);
  };

  // The host's own operations reach the app's link and the host's life.
  host_ops_install();

  // The start-up windows and the app's link reach them through the slots.
  auto& slots = host_slots();
  slots.ensure_project_window = [](const std::shared_ptr<host::HostCore>& c, const std::string& id,
                                   bool focus) -> Status<> {
    auto shown = sessions::ensure_project_window(*c, id, focus, std::nullopt, host::kOriginUser);
    if (!shown) return unexpected(shown.error());
    return Ok{};
  };
  slots.ensure_project_window_quiet = [](const std::shared_ptr<host::HostCore>& c,
                                         const std::string& id) {
    return sessions::ensure_project_window_quiet(*c, id);
  };
}

void host_assemble_link_seams() {
  auto& seams = sessions::session_ops_seams();
  seams.destroy_window = [](host::HostCore& core, const std::string& label) {
    core.desktop_link->window_ops(label, {op_of(wire::WindowOp::Destroy{})});
  };
  seams.present_window = [](host::HostCore& core, const std::string& label,
                            const std::string& title, bool focus) {
    std::vector<wire::WindowOp> ops{op_of(wire::WindowOp::SetTitle{title})};
    if (focus) {
      ops.push_back(op_of(wire::WindowOp::Unminimize{}));
      ops.push_back(op_of(wire::WindowOp::Show{}));
      ops.push_back(op_of(wire::WindowOp::Focus{}));
    }
    core.desktop_link->window_ops(label, ops);
    if (focus) sessions::window_mark_focused(core, label);
  };
  sessions::taskbar_button_sink() = [](host::HostCore& core, const std::string& label,
                                       const std::optional<TaskbarProgress>& shown) {
    if (!shown) {
      core.desktop_link->clear_taskbar(label);
    } else {
      core.desktop_link->set_taskbar(label, static_cast<std::uint8_t>(shown->state),
                                     shown->progress);
    }
  };
}

void host_assemble_core(host::HostCore& core) {
  // host/road: activity notes and steps, and the launch-marker step.
  host::activity_road_install(core.road);
  // host/road: the full-screen scan.
  host::tui_road_install(core.road);
  // host/road: the host's answers to terminal queries and the stale-reply check.
  host::host_replies_road_install(core.road);
  // host/road: notices and clipboard writes that programs print.
  host::terminal_notices_road_install(core.road);
  // host/road: finished long commands.
  host::completion_road_install(core.road);
  core.road.launcher_watch_output = [](host::HostCore&, sessions::LiveSession& session,
                                       std::string chunk) {
    return stream::launcher_watch_output(session, std::move(chunk));
  };
  // host/desktop: the working directory shells report, followed into its project.
  sessions::cwd_follow_road_install(core.road);
  // host/desktop.
  host_assemble_desktop(core);
  // host/sessions: the end of a session, for the waiters of new and resumed sessions alike.
  core.road.handle_session_exit = [](host::HostCore& c, const std::string& id, std::uint32_t code) {
    sessions::handle_session_exit(c, id, code);
  };
}

std::shared_ptr<host::DesktopLink> host_assemble() {
  auto& slots = host_slots();

  // host/lifecycle: the handoff socket, where consoles started through this terminal arrive.
  slots.handoff_thread_spawn = [](const std::shared_ptr<host::HostCore>& core) {
    handoff_thread_spawn(core);
  };

  // host/road: the desktop-presence stamp, as a desktop operation.
  sessions::desktop_op_set_handler(
      "note_desktop_input",
      [](host::HostCore& core, const std::string&, const sessions::DesktopOpArgs&)
          -> Expected<nlohmann::json> {
        host::desktop_input_stamp(core);
        return nlohmann::json(nullptr);
      });

  // host/road: toasts go to the desktop's notification server.
  host::toast_show_completion_sink() = [](const std::string& session_id, const std::string& heading,
                                          const std::string& line) {
    host::toast_show_completion({}, session_id, {}, heading, line);
  };
  // platform: the bell is the desktop's "bell" sound, played on the blocking pool where a display
  // is set.
  platform::bell_ring_set([] {
    if (!platform::bell_display_present()) return;
    rt_spawn_blocking([] { (void)platform::bell_play_system_sound(); }).detach();
  });

  // host/view: the periodic sweeps.
  slots.activity_sweep = [](const std::shared_ptr<host::HostCore>& core) {
    host::activity_sweep(*core);
  };
  slots.viewport_sweep = [](const std::shared_ptr<host::HostCore>& core) {
    host::viewport_sweep(*core);
  };
  slots.presence_sweep = [](const std::shared_ptr<host::HostCore>& core) {
    host::presence_sweep(*core);
  };
  // host/view: the system's light or dark preference (the thread's first tick follows the portal).
  slots.watch_system_theme = [watch = std::make_shared<host::SystemThemeWatch>()](
                                 const std::shared_ptr<host::HostCore>& core) { watch->tick(*core); };

  // host/link: the UI server, binding the link to the core and "desktop-ops" when it starts. The
  // seams that go through the link are filled now, before any thread reads them: until an app links,
  // the link sends nothing.
  auto link = std::make_shared<host::PipeLink>();
  host_assemble_link_seams();
  slots.ui_server_start = [link](const std::shared_ptr<host::HostCore>& core,
                                 sessions::Sender<std::function<void()>> jobs) {
    link->bind(core, std::move(jobs), host::desktop_client_hooks());
    host::ui_server_start(rt_context(), link);
  };

  // host/lifecycle: the kept sessions back once the keeper link is made, the metas before a
  // hand-over, and the desktop app's starter.
  slots.resume_kept_sessions = [](const std::shared_ptr<host::HostCore>& core,
                                  const std::shared_ptr<sessions::KeeperClient>& client) {
    (void)sessions::resume_kept_sessions(core, client);
  };
  slots.sync_meta = [](const std::shared_ptr<host::HostCore>& core,
                       sessions::KeeperClient& client) { sessions::hosted_sync_meta(*core, client); };
  slots.launch_desktop_client = launch_desktop_client;
  slots.start_lock_watch = [](const std::shared_ptr<host::HostCore>& core) {
    (void)start_lock_watch(core);
  };

  // host/devices: the device listener on loopback, then the gate with its port.
  slots.gate_start_blocking = [](const std::shared_ptr<host::HostCore>& core) {
    auto port = devices::remote_app_listener_start(core);
    if (!port) {
      fmt::print(stderr, "Pellora app listener failed: {}\n", port.error());
      return;
    }
    core->devices.start_gate(*core, *port);
    core->road.broadcast_desktop_state(*core);
  };

  // Each core, when host_main makes it.
  slots.road_install = [](const std::shared_ptr<host::HostCore>& core) {
    host_assemble_core(*core);
  };
  return link;
}

}  // namespace pellora::state
