#pragma once
// Toasts: notices shown by the desktop's notification server (org.freedesktop.Notifications) when
// no Pellora window is open. A newer toast of a session replaces the one it showed before.

#include <cstdint>
#include <optional>
#include <string>

namespace pellora::host {

// Shows the toast on the blocking pool (the caller never waits for the server): app name
// "Pellora", the heading as summary, the line as body, the "desktop-entry" hint
// "com.pellora.desktop", replacing the session's last toast. With no session bus the toast is a
// debug line "toast: {}" (tag "completion"); a server that fails or does not answer within 5 s is
// logged under "completion".
void toast_show_completion(const std::string& notice_id, const std::string& session_id,
                           const std::string& project_id, const std::string& heading,
                           const std::string& line);

// The server's id of the session's last toast; none before the first.
std::optional<std::uint32_t> toast_last_id(const std::string& session_id);

}  // namespace pellora::host
