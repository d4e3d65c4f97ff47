#pragma once
// The host's shared core: one per host process, shared by reference count between every thread and
// task, never copied. Each area sits behind a lock of its own, named in its error text; a lock left
// by a failing holder ends the process with "<name> poisoned" at its next use (named_lock.h).
//
// Lock order: "desktop state" is the outer lock whenever two are held, and "remote clients",
// "default terminal cache" or "firewall status" the inner one. "bridge state", "gate", "overlay"
// and "resume batch" are copied out and released before "desktop state" is taken. "pty client" is
// never held together with "desktop state". The presence, viewing and keep-awake locks are taken
// only after "desktop state" is released. All window registry operations need "desktop state".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/core/desktop_link.h"
#include "host/core/device_seams.h"
#include "host/core/keep_awake_switches.h"
#include "host/model/channel.h"
#include "host/model/pty_session.h"
#include "host/shells/shell_detect.h"
#include "host/core/named_lock.h"
#include "host/store/state_store.h"
#include "host/core/road_seams.h"
#include "host/core/window_registry.h"
#include "host/records/gate_identity.h"
#include "host/records/workspace_records.h"

namespace pellora::sessions {
class KeeperClient;
}

namespace pellora::host {

// Lock ranks: a lower rank is the outer lock.
inline constexpr int kRankDesktopState = 0;
inline constexpr int kRankArea = 1;   // areas held alone, or outside an inner lock
inline constexpr int kRankInner = 2;  // taken inside "desktop state"

// The host's model of its workspace, behind "desktop state".
struct DesktopState {
  // The persisted state with the file it lives in. Every change to it is made with "desktop state"
  // held and saved (store_save_state, or a mutation of state_mutations.h) before the lock is let go.
  state::StateStore store;
  // Live sessions by session id.
  std::map<std::string, sessions::LiveSession> sessions;
  // Session ids in tab order.
  std::vector<std::string> session_order;
  // Project id -> the session selected in that project.
  std::map<std::string, std::string> selected_sessions;
  // The detected shells plus one profile per saved launcher.
  std::vector<sessions::ShellProfile> shells;
  // One-time pairing grants: token -> expiry in Unix ms. A grant is spent by the first pairing
  // that names it.
  std::map<std::string, std::int64_t> pairing_grants;
  // Folders opened without a saved project, by their "temporary-<uuid>" ids.
  std::map<std::string, state::Project> transient_projects;
  // The display order of all projects, saved and transient: starts as the saved order, grows by
  // the ids of new projects, is replaced by a reorder and loses retired transient projects. Ids
  // without a project are ignored.
  std::vector<std::string> project_order;
  DesktopWindowRegistry windows;
  // Counts the user's interactions with sessions; the newest value is stamped on the session used.
  std::uint64_t interaction_counter = 0;
};

// One connected remote client (a device's WebSocket connection through the gate): who the gate
// vouched for, the paired device once the connection paired or authenticated, the sessions whose
// output it receives, and how to reach it. `outgoing` queues one serialised message and never
// blocks (false once the connection is going); `close` asks the connection to send what is queued,
// then a close frame, and end.
struct RemoteClient {
  state::GateIdentity gate_identity;
  std::optional<std::string> device_id;              // set by pairing or authentication
  std::optional<std::string> query_auth_request_id;  // the auth that came in the URL
  std::set<std::string> attached{};                  // session ids
  std::function<bool(std::string)> outgoing;
  std::function<void()> close;
  std::int64_t last_message_ms = 0;  // Unix ms: registration, then each received message
  std::uint64_t seq = 0;             // from HostCore::remote_client_counter
  int pair_failures = 0;             // refused pair messages; the link closes at the third
};

struct RemoteClients {
  std::map<std::string, RemoteClient> by_client_id;
};

// Whether this program is the default terminal, with the Unix ms of the check; unknown at start.
struct DefaultTerminalCache {
  std::optional<std::pair<bool, std::int64_t>> answer;
};

// One pending request to focus a session: the window it is for, the session with its project,
// whether the window should be pulled to the front, and when it was made (monotonic clock). No
// session means no request.
struct PendingFocus {
  std::optional<std::string> session_id;
  std::string label;
  std::string project_id;
  bool pull = false;
  std::chrono::steady_clock::time_point created{};
};

// A notice waiting for a device: the notice's fields (a completed run has no body), its creation
// time and when it last went to the device's connections (never yet: none).
struct QueuedNotice {
  std::string notice_id;
  std::string session_id;
  std::string project_id;
  std::string title;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> body;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> sent_ms;
};

// Device id -> session id -> the device's pending notice for that session.
struct NoticeOutbox {
  std::map<std::string, std::map<std::string, QueuedNotice>> by_device;
};

// Areas whose content their own code adds; they start empty.
struct NoticeRecalls {};
// The ids of the sessions restored at start that no window has shown yet.
struct ResumeBatch {
  std::set<std::string> ids;
};
struct GateStatus {};
struct OverlayStatus {};
// Devices whose bridged ports stay open after their last connection left: device id -> (the
// leaving connection's seq, Unix ms when it left).
struct HeldDevices {
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> by_device;
};
// Each device's last port-bridge report.
struct DeviceBridgeReports {
  std::map<std::string, std::vector<state::PortBridgeStatus>> by_device;
};
// The current port-bridge states.
struct BridgeStatuses {
  std::vector<state::PortBridgeStatus> statuses;
};
struct BridgePendingSince {};
struct BridgeEntries {};
struct BridgeAnsweredTargets {};
struct FirewallStatus {};
struct KeepAwakeState {};

struct HostCore : std::enable_shared_from_this<HostCore> {
  NamedMutex desktop_state_lock{"desktop state", kRankDesktopState};
  DesktopState desktop_state;

  NamedMutex remote_clients_lock{"remote clients", kRankInner};
  RemoteClients remote_clients;

  NamedMutex notice_outbox_lock{"notice outbox", kRankArea};
  NoticeOutbox notice_outbox;
  NamedMutex notice_recalls_lock{"notice recalls", kRankArea};
  NoticeRecalls notice_recalls;

  NamedMutex pty_client_lock{"pty client", kRankArea};
  std::shared_ptr<sessions::KeeperClient> pty_client;

  NamedMutex resume_batch_lock{"resume batch", kRankArea};
  ResumeBatch resume_batch;
  NamedMutex gate_lock{"gate", kRankArea};
  GateStatus gate;
  NamedMutex overlay_lock{"overlay", kRankArea};
  OverlayStatus overlay;

  NamedMutex held_devices_lock{"held devices", kRankArea};
  HeldDevices held_devices;
  NamedMutex device_bridge_reports_lock{"device bridge reports", kRankArea};
  DeviceBridgeReports device_bridge_reports;
  NamedMutex bridge_state_lock{"bridge state", kRankArea};
  BridgeStatuses bridge_state;
  NamedMutex bridge_pending_since_lock{"bridge pending since", kRankArea};
  BridgePendingSince bridge_pending_since;
  NamedMutex bridge_entries_lock{"bridge entries", kRankArea};
  BridgeEntries bridge_entries;
  NamedMutex bridge_answered_targets_lock{"bridge answered targets", kRankArea};
  BridgeAnsweredTargets bridge_answered_targets;

  NamedMutex firewall_status_lock{"firewall status", kRankInner};
  FirewallStatus firewall_status;

  NamedMutex default_terminal_cache_lock{"default terminal cache", kRankInner};
  DefaultTerminalCache default_terminal_cache;
  // Device ids present at the last presence sweep; none before the first.
  NamedMutex presence_cache_lock{"presence cache", kRankArea};
  std::optional<std::set<std::string>> presence_cache;
  // Device id -> viewed session ids at the last viewport sweep; none before the first.
  NamedMutex viewing_cache_lock{"viewing cache", kRankArea};
  std::optional<std::map<std::string, std::vector<std::string>>> viewing_cache;
  NamedMutex pending_focus_lock{"pending focus", kRankArea};
  PendingFocus pending_focus;
  NamedMutex keep_awake_state_lock{"keep-awake state", kRankArea};
  KeepAwakeState keep_awake_state;

  // The per-run secret the gate writes in the header of every app connection; never stored, never
  // logged. Empty: no app connection is accepted.
  std::string gate_secret;
  // The ports of the device listener on loopback (0 until bound) and of the gate's LAN listener.
  std::atomic<std::uint16_t> app_port{0};
  std::atomic<std::uint16_t> lan_port{0};
  // Numbers the remote client connections, from 0.
  std::atomic<std::uint64_t> remote_client_counter{0};
  // Set by every planned exit: from then on no keeper is connected or started.
  std::atomic<bool> shutting_down{false};
  // Unix ms of the desktop app's last report of user input; 0 = never.
  std::atomic<std::int64_t> desktop_input_stamp{0};
  // Whether the system prefers a dark theme; swapped by the theme watch.
  std::atomic<bool> system_prefers_dark{false};

  std::shared_ptr<DesktopLink> desktop_link;

  // The hooks of the output and input road; set before any session starts.
  RoadSeams road;
  // The hooks of the device intake; set before the app listener starts.
  DeviceSeams devices;

  // The current Unix time in ms, the monotonic time, and the default-terminal check; tests put
  // fakes in place.
  std::function<std::int64_t()> clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<bool()> default_terminal_probe;
  // The keep-awake worker's switches, set from the settings when the host starts.
  KeepAwakeSwitches keep_awake;
};

// A core with empty areas, the system clock and the real default-terminal check. Without a link
// it gets one with no app connected.
std::shared_ptr<HostCore> host_core_new(std::shared_ptr<DesktopLink> desktop_link = nullptr);
// The same around a loaded store, which the desktop state owns from then on.
std::shared_ptr<HostCore> host_core_new(state::StateStore store, std::shared_ptr<DesktopLink> desktop_link = nullptr);

// The window label with the desktop link, while the app has a window of that label.
std::optional<std::pair<std::string, std::shared_ptr<DesktopLink>>> clone_if_accepted(
    HostCore& core, const std::string& label);

// How long a remote client's last message keeps its device present.
inline constexpr std::int64_t kPresenceWindowMs = 120'000;
// How long a default-terminal answer is reused.
inline constexpr std::int64_t kDefaultTerminalCacheMs = 5'000;

// The device ids of the clients that have one and whose last message is at most 120000 ms old.
// Takes "remote clients".
std::set<std::string> remote_clients_presence(HostCore& core);

// Whether this program is the default terminal: the cached answer while it is younger than
// 5000 ms, else checked again (with "default terminal cache" released) and stored.
bool default_terminal_cached(HostCore& core);

}  // namespace pellora::host
