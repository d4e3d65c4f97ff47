#pragma once
// The settings setters of windows and devices. Each writes its key (or couple of keys) under
// "desktop state" and saves; a failed save puts the settings back and is returned, with no effect
// and no broadcast. After a good save the setting's effect runs and the state is broadcast. These are
// the only setters: the desktop operations and the device requests both call them.

#include <cstdint>
#include <optional>
#include <string>

#include "host/records/workspace_records.h"
#include "host/store/state_mutations.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::sessions {

// The eleven completion-notice thresholds, in ms.
inline constexpr std::uint64_t kCompletionThresholdSteps[] = {
    5000, 8000, 15000, 30000, 60000, 120000, 240000, 480000, 900000, 1800000, 3600000};
// The nearest step; a tie goes to the smaller one.
std::uint64_t completion_threshold_snap(std::uint64_t requested_ms);

Status<> settings_set_completion_notices(host::HostCore& core, bool enabled);
// Turning it off withdraws the completion notices queued for devices.
Status<> settings_set_mobile_completion_notices(host::HostCore& core, bool enabled);
Status<> settings_set_path_links(host::HostCore& core, bool enabled);
Status<> settings_set_confirm_close(host::HostCore& core, bool enabled);
// Programs' own notifications; turning it off withdraws those queued for devices.
Status<> settings_set_forward_terminal_notices(host::HostCore& core, bool enabled);
Status<> settings_set_confirm_close_mobile(host::HostCore& core, bool enabled);
Status<> settings_set_follow_cwd(host::HostCore& core, bool enabled);
Status<> settings_set_crash_reports(host::HostCore& core, bool enabled);
Status<> settings_set_sync_debug(host::HostCore& core, bool enabled);
Status<> settings_set_keep_device_awake(host::HostCore& core, bool enabled);
Status<> settings_set_keep_screen_on(host::HostCore& core, bool enabled);
Status<> settings_set_completion_threshold(host::HostCore& core, std::uint64_t threshold_ms);
// The dark and light scheme ids, each resolved in the built-in table for its mode (an unknown one
// gives the mode's default), and the high-contrast switch when given (absent keeps the stored one).
Status<> theme_set_terminal(host::HostCore& core, const std::string& dark_id,
                            const std::string& light_id, std::optional<bool> high_contrast);
// "Shell profile not found." unless the id is one of the listed shells (launchers included).
Status<> shells_set_default(host::HostCore& core, const std::string& shell_id);

// Puts a scope back to its defaults and saves (a failed save restores everything and is returned,
// with no effect and no broadcast). For "settings" and "all" the process-wide switches then follow
// the defaults: sync debug, crash reports and the two keep-awake flags. Broadcasts the state.
Status<> reset_settings_scope(host::HostCore& core, state::ResetScope scope);

// Pushes the stored keepScreenOn to the screen switch; a change wakes the keep-awake worker.
void keep_awake_wake(host::HostCore& core);

// Makes the shell the default and, for a session not on it yet, opens a session on it in the same
// project at the same size; the old one closes when nothing was submitted in it. The new session,
// or none when nothing had to change.
Expected<std::optional<state::TerminalSession>> sessions_select_shell(
    host::HostCore& core, const std::optional<std::string>& session_id, const std::string& shell_id);

}  // namespace pellora::sessions
