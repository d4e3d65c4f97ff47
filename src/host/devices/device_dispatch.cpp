/*
 * Turns one device message into its outcome: a server message to send back, a failure text, or
 * NoReply. dispatch_client_message builds a Dispatcher for that one call and visits the message
 * variant, and the overload for the held type hands the work to the session, settings, project or
 * stream code. Many changes answer with a whole new snapshot under the request id, built after the
 * change succeeded, while input, resize and similar traffic gets no reply. Handlers that concern a
 * device rather than a connection first look up the device behind the client id. State written
 * directly here is changed under its own named lock.
 */
#include "host/devices/device_dispatch.h"

#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/core/host_slots.h"
#include "host/desktop/desktop_launchers.h"
#include "host/desktop/desktop_ops.h"
#include "host/desktop/desktop_projects.h"
#include "host/desktop/settings_ops.h"
#include "host/remote/remote_client_device.h"
#include "host/remote/remote_clients.h"
#include "host/road/viewer_input.h"
#include "host/sessions/device_attach.h"
#include "host/sessions/session_ops.h"
#include "host/sessions/session_tabs.h"
#include "host/store/save_rollback.h"
#include "host/view/snapshot.h"

namespace pellora::devices {

using host::HostCore;
namespace r = remote;

namespace {

// A size counts only when both halves are present. With cols 80 and no rows the result is nullopt,
// so the callee sees "no size asked for" rather than half of one.
sessions::SizeRequest size_of(const std::optional<std::uint16_t>& cols,
                              const std::optional<std::uint16_t>& rows) {
  if (cols && rows) return std::make_pair(*cols, *rows);
  return std::nullopt;
}

// The state is read at the moment of this call, so a handler must finish its change first or the
// device receives the old state under its request id.
DispatchOutcome snapshot_reply(HostCore& core, const std::string& request_id) {
  return r::ServerMessage(r::SnapshotPush{request_id, device_snapshot(core)});
}

// Works with a result type that tests false on failure and then carries error(); a success value
// is dropped. Since `done` is an argument, the operation has already run when the body starts,
// which is what puts the change into the snapshot.
template <class T>
DispatchOutcome snapshot_after(HostCore& core, const std::string& request_id, const T& done) {
  if (!done) return Failure{done.error()};
  return snapshot_reply(core, request_id);
}

// Confirms the request without sending state, for operations whose reply needs no snapshot.
DispatchOutcome ok_reply(const std::string& request_id) {
  return r::ServerMessage(r::OkReply{request_id});
}

// Holds references only, so it is valid just for the visit that uses it. Work that outlives the
// call must copy what it needs, as the bridge reload does.
struct Dispatcher {
  HostCore& core;
  const std::string& client_id;

  DispatchOutcome operator()(const r::SnapshotRequest& m) { return snapshot_reply(core, m.request_id); }
  DispatchOutcome operator()(const r::ProjectCreate& m) {
    return snapshot_after(core, m.request_id, sessions::projects_create(core, m.path, m.name));
  }
  DispatchOutcome operator()(const r::ProjectRename& m) {
    return snapshot_after(core, m.request_id, sessions::projects_rename(core, m.project_id, m.name));
  }
  // Removing is the same operation as switching persistence off: this and a ProjectPersistence
  // with false make the identical call.
  DispatchOutcome operator()(const r::ProjectRemove& m) {
    return snapshot_after(core, m.request_id,
                          sessions::projects_set_persistent(core, m.project_id, false));
  }
  DispatchOutcome operator()(const r::ProjectPersistence& m) {
    return snapshot_after(core, m.request_id,
                          sessions::projects_set_persistent(core, m.project_id, m.persistent));
  }
  DispatchOutcome operator()(const r::ProjectReorder& m) {
    return snapshot_after(core, m.request_id, sessions::projects_reorder(core, m.project_ids));
  }
  DispatchOutcome operator()(const r::ProjectRestoreFolder& m) {
    return snapshot_after(core, m.request_id, sessions::projects_restore_folder(core, m.project_id));
  }
  // These file requests are not carried out here and their fields are not read. The answer is a
  // failure holding the reason given for that kind of request, or the general text when there is
  // none.
  DispatchOutcome files_unavailable(std::string_view kind) {
    auto why = core.devices.files_unavailable(core, std::string(kind));
    return Failure{why.value_or("The file operation failed.")};
  }
  DispatchOutcome operator()(const r::DirectoryList&) { return files_unavailable("directory.list"); }
  DispatchOutcome operator()(const r::FilesList&) { return files_unavailable("files.list"); }
  DispatchOutcome operator()(const r::FilesCreateFolder&) { return files_unavailable("files.createFolder"); }
  DispatchOutcome operator()(const r::FilesRename&) { return files_unavailable("files.rename"); }
  DispatchOutcome operator()(const r::FilesDelete&) { return files_unavailable("files.delete"); }
  DispatchOutcome operator()(const r::FilesCopy&) { return files_unavailable("files.copy"); }
  DispatchOutcome operator()(const r::FilesMove&) { return files_unavailable("files.move"); }
  DispatchOutcome operator()(const r::FilesExists& m) {
    return r::ServerMessage(r::FilesExistence{m.request_id, sessions::paths_exist_answers(m.paths)});
  }
  // The new session's id travels with a snapshot built after the open succeeded, so the device
  // gets both in one message.
  DispatchOutcome operator()(const r::TerminalOpenAtPath& m) {
    auto opened = sessions::sessions_open_at_path(core, m.path, m.shell_id, size_of(m.cols, m.rows));
    if (!opened) return Failure{opened.error()};
    return r::ServerMessage(r::TerminalOpened{m.request_id, *opened, device_snapshot(core)});
  }
  DispatchOutcome operator()(const r::SessionCreate& m) {
    return snapshot_after(core, m.request_id,
                          sessions::sessions_create_in_project(core, m.project_id, m.shell_id,
                                                               size_of(m.cols, m.rows)));
  }
  // The close reports nothing back to this handler, so the reply is ok whatever it found.
  DispatchOutcome operator()(const r::SessionClose& m) {
    sessions::sessions_close(core, m.session_id);
    return ok_reply(m.request_id);
  }
  DispatchOutcome operator()(const r::SessionRename& m) {
    return snapshot_after(core, m.request_id, sessions::sessions_rename(core, m.session_id, m.title));
  }
  DispatchOutcome operator()(const r::SessionReorder& m) {
    return snapshot_after(core, m.request_id,
                          sessions::sessions_reorder(core, m.project_id, m.session_ids));
  }
  // The attach runs before the buffer is read, and its own outcome is not looked at here. Whether
  // the session exists is learned from the reply instead.
  DispatchOutcome operator()(const r::SessionAttach& m) {
    sessions::remote_session_attach(core, client_id, m.session_id, m.cols, m.rows, m.claim);
    r::SessionBuffer reply = sessions::session_attach_snapshot(
        core, m.request_id, m.session_id, m.from_offset, m.from_stream, m.history_tail);
    // An empty stream id is how the buffer reply says there is no such session, and it becomes a
    // failure rather than an empty terminal.
    if (reply.stream_id.empty()) return Failure{"Terminal session not found."};
    return r::ServerMessage(std::move(reply));
  }
  DispatchOutcome operator()(const r::SessionHistoryRequest& m) {
    auto reply = sessions::session_history_reply(core, m.request_id, m.session_id);
    if (!reply) return Failure{reply.error()};
    return r::ServerMessage(std::move(*reply));
  }
  DispatchOutcome operator()(const r::SessionDetach& m) {
    sessions::remote_release_viewport(core, client_id, m.session_id);
    return ok_reply(m.request_id);
  }
  DispatchOutcome operator()(const r::SessionViewportRelease& m) {
    sessions::remote_release_viewport(core, client_id, m.session_id);
    return ok_reply(m.request_id);
  }
  // Pasted text is first prepared for this session, while typed text is passed on unchanged. A
  // size is sent along only when the message has both cols and rows.
  DispatchOutcome operator()(const r::SessionInput& m) {
    std::string text = m.paste ? stream::terminal_input_prepare_paste(core, m.session_id, m.data)
                               : m.data;
    stream::remote_session_input(core, client_id, m.session_id, text, size_of(m.cols, m.rows));
    return NoReply{};
  }
  DispatchOutcome operator()(const r::SessionResize& m) {
    stream::remote_session_resize(core, client_id, m.session_id, m.cols, m.rows, m.claim);
    return NoReply{};
  }
  DispatchOutcome operator()(const r::SessionViewed& m) {
    sessions::notices_session_viewed(core, m.session_id);
    return NoReply{};
  }
  DispatchOutcome operator()(const r::Ping&) { return NoReply{}; }
  // The text is formatted only while sync debugging is on, so at other times a chatty device costs
  // just the check.
  DispatchOutcome operator()(const r::DebugDiagnostics& m) {
    if (state::sync_debug_enabled()) {
      state::debug_log("diagnostics", fmt::format("client={} {}", client_id, m.message));
    }
    return NoReply{};
  }
  DispatchOutcome operator()(const r::ShellDefault& m) {
    return snapshot_after(core, m.request_id, sessions::shells_set_default(core, m.shell_id));
  }
  DispatchOutcome operator()(const r::LauncherSave& m) {
    return snapshot_after(core, m.request_id, sessions::launchers_save(core, m.launcher));
  }
  DispatchOutcome operator()(const r::LauncherDelete& m) {
    return snapshot_after(core, m.request_id, sessions::launchers_delete(core, m.launcher_id));
  }
  DispatchOutcome operator()(const r::TerminalTheme& m) {
    return snapshot_after(core, m.request_id,
                          sessions::theme_set_terminal(core, m.dark_scheme_id, m.light_scheme_id,
                                                       m.high_contrast));
  }
  DispatchOutcome operator()(const r::NoticeThreshold& m) {
    return snapshot_after(core, m.request_id,
                          sessions::settings_set_completion_threshold(core, m.threshold_ms));
  }
  // The target must match exactly. "Desktop" matches neither branch, so no setting changes and the
  // device gets "Unknown completion notice target: Desktop."
  DispatchOutcome operator()(const r::NoticeEnabled& m) {
    if (m.target == "desktop") {
      return snapshot_after(core, m.request_id, sessions::settings_set_completion_notices(core, m.enabled));
    }
    if (m.target == "mobile") {
      return snapshot_after(core, m.request_id,
                            sessions::settings_set_mobile_completion_notices(core, m.enabled));
    }
    return Failure{fmt::format("Unknown completion notice target: {}.", m.target)};
  }
  DispatchOutcome operator()(const r::NoticeTerminal& m) {
    return snapshot_after(core, m.request_id,
                          sessions::settings_set_forward_terminal_notices(core, m.enabled));
  }
  DispatchOutcome operator()(const r::KeepDeviceAwake& m) {
    return snapshot_after(core, m.request_id, sessions::settings_set_keep_device_awake(core, m.enabled));
  }
  DispatchOutcome operator()(const r::KeepScreenOn& m) {
    return snapshot_after(core, m.request_id, sessions::settings_set_keep_screen_on(core, m.enabled));
  }
  DispatchOutcome operator()(const r::TerminalPathLinks& m) {
    return snapshot_after(core, m.request_id, sessions::settings_set_path_links(core, m.enabled));
  }
  DispatchOutcome operator()(const r::SessionConfirmClose& m) {
    if (m.target == "desktop") {
      return snapshot_after(core, m.request_id, sessions::settings_set_confirm_close(core, m.enabled));
    }
    if (m.target == "mobile") {
      return snapshot_after(core, m.request_id,
                            sessions::settings_set_confirm_close_mobile(core, m.enabled));
    }
    return Failure{fmt::format("Unknown close confirmation target: {}.", m.target)};
  }
  DispatchOutcome operator()(const r::SessionProcesses& m) {
    return r::ServerMessage(r::SessionProcessList{
        m.request_id, m.session_id, sessions::sessions_running_programs(core, m.session_id)});
  }
  // Replaces the stored port bridging settings of the device behind this client. A client with no
  // device gets no reply at all, while a device id missing from the store gets a failure.
  DispatchOutcome operator()(const r::BridgeSet& m) {
    auto device = r::remote_client_device_id(core, client_id);
    if (!device) return NoReply{};
    {
      // The braces end this lock before the broadcast and the snapshot below, so neither runs
      // while it is held. The iterator into the device list must not be used past that point
      // either.
      host::NamedGuard guard(core.desktop_state_lock);
      auto& store = core.desktop_state.store;
      auto it = std::find_if(store.state.devices.begin(), store.state.devices.end(),
                             [&](const state::StoredDevice& d) { return d.entry.id == *device; });
      if (it == store.state.devices.end()) return Failure{"Device not found."};
      // The tie names the field to restore if the save fails, so memory and disk keep agreeing. If
      // the lambda comes to change another field, that field belongs in the tie too.
      auto saved = state::save_or_roll_back(std::tie(it->entry.port_bridging), [&] {
        // The whole value is replaced, not merged, so the message must carry each setting the
        // device wants to keep.
        it->entry.port_bridging = state::DevicePortBridging{m.enabled, m.bridges,
                                                            m.auto_disable_minutes, m.keep_alive};
        return state::store_save_state(store);
      });
      if (!saved) return Failure{saved.error()};
    }
    // Reached only after a successful save, so other viewers are not told of a change that was
    // rolled back.
    core.road.broadcast_desktop_state(core);
    return snapshot_reply(core, m.request_id);
  }
  // The reload runs on its own thread and this call returns at once. NoReply therefore means "not
  // yet": the snapshot with the request id is sent to the client from that thread.
  DispatchOutcome operator()(const r::BridgeReload& m) {
    auto device = r::remote_client_device_id(core, client_id);
    if (!device) return NoReply{};
    // Keeps the core alive until the detached thread ends. The client and request ids are copied
    // for the same reason, as the references held here end with the call. The core must already be
    // owned by a shared_ptr.
    std::shared_ptr<HostCore> shared = core.shared_from_this();
    std::thread([shared, client = client_id, request_id = m.request_id] {
      const auto& reload = state::host_slots().bridge_reload;
      // The slot may be empty. Then nothing is reloaded, but the snapshot below still goes out and
      // the request is answered.
      if (reload) reload(shared);
      remote::send_to_remote_client(*shared, client,
                                    r::SnapshotPush{request_id, device_snapshot(*shared)});
    }).detach();
    return NoReply{};
  }
  DispatchOutcome operator()(const r::BridgeStatusReport& m) {
    auto device = r::remote_client_device_id(core, client_id);
    if (!device) return NoReply{};
    host::NamedGuard guard(core.device_bridge_reports_lock);
    // Keyed by device and not by client, and each report replaces the one before it. Two
    // connections of one device thus share an entry, and the later report wins.
    core.device_bridge_reports.by_device[*device] = m.statuses;
    return NoReply{};
  }
  // A client without a device still gets ok; its acknowledgement just has no effect.
  DispatchOutcome operator()(const r::NoticeAck& m) {
    if (auto device = r::remote_client_device_id(core, client_id)) {
      core.devices.notices_ack(core, *device, m.notice_ids);
    }
    return ok_reply(m.request_id);
  }
  DispatchOutcome operator()(const r::PushToken& m) {
    auto device = r::remote_client_device_id(core, client_id);
    if (!device) return ok_reply(m.request_id);
    std::optional<std::string> token = m.token;
    // A token of nothing but whitespace counts as no token. Other tokens are kept as sent, so "
    // abc " is not trimmed.
    if (token && token->find_first_not_of(" \t\r\n\v\f") == std::string::npos) token.reset();
    // A missing token is passed on whatever the provider. A present one is stored only for "fcm"
    // or an empty provider: "other" with a token is answered ok and stores nothing, "other"
    // without one does reach the store call.
    if (m.provider.empty() || m.provider == "fcm" || !token) {
      if (!core.devices.push_token_store(core, *device, token, m.seal_key, m.grant)) {
        // Sent as an error reply with its own code rather than as a plain Failure, so the device
        // can tell a refused grant from other errors.
        return r::ServerMessage(r::ErrorReply{m.request_id, "PUSH_GRANT_REFUSED",
                                              "That push grant no longer works. Send a new one.",
                                              std::nullopt});
      }
    }
    return ok_reply(m.request_id);
  }

  // The intake handles these itself.
  template <class T>
  DispatchOutcome operator()(const T&) {
    // Overload resolution prefers the exact handlers above, so only types without one land here. A
    // newly added message type compiles without a handler and is silently left unanswered.
    return NoReply{};
  }
};

}  // namespace

// Built anew on each call, and the ordered JSON keeps the fields in the order in which they were
// written.
remote::SnapshotJson device_snapshot(HostCore& core) {
  return host::to_ordered_json(host::state_build_snapshot(core));
}

// The message is owned by this call and handlers see it by const reference, so those references
// end when it returns. The client id must likewise stay valid until then.
DispatchOutcome dispatch_client_message(HostCore& core, const std::string& client_id,
                                        remote::ClientMessage message) {
  return std::visit(Dispatcher{core, client_id}, message);
}

}  // namespace pellora::devices
