/*
 * Checks drafts of saved launchers and stores or removes launchers in the settings part of the
 * desktop state. A save validates and stores within one hold of the lock, so the shell list the
 * draft was checked against cannot change before the launcher is written. Both changes go through
 * the rollback helper, and both close the lock's scope before calling the broadcast hook, whose
 * callers must not hold that lock.
 */
#include "host/desktop/desktop_launchers.h"

#include <algorithm>

#include <fmt/format.h>

#include "host/core/host_core.h"
#include "host/records/text_trim.h"
#include "host/store/save_rollback.h"
#include "host/store/state_mutations.h"
#include "wire/utf8.h"

namespace pellora::sessions {

using host::HostCore;
using host::NamedGuard;

namespace {

// Unicode scalar values of well-formed UTF-8; other bytes count one each.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    const auto len = wire::utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                                text.size() - i);
    // A length of 0 marks a byte that starts no well-formed sequence; stepping over it as one
    // character keeps the loop moving to the end.
    i += len == 0 ? 1 : len;
  }
  return n;
}

}  // namespace

Expected<state::Launcher> launcher_validate(const host::DesktopState& ds,
                                            const state::LauncherDraft& draft) {
  const std::string name(state::trim_white_space(draft.name, state::WhiteSpace::unicode));
  const std::string command(state::trim_white_space(draft.command, state::WhiteSpace::unicode));
  if (name.empty()) return unexpected("Give the launcher a name.");
  if (char_count(name) > kLauncherNameMaxChars) {
    return unexpected(fmt::format("Keep the name to {} characters.", kLauncherNameMaxChars));
  }
  if (command.empty()) return unexpected("Enter the command the launcher runs.");
  if (char_count(command) > kLauncherCommandMaxChars) {
    return unexpected(fmt::format("Keep the command to {} characters.", kLauncherCommandMaxChars));
  }
  if (command.find_first_of("\r\n") != std::string::npos) {
    return unexpected("Put the command on one line.");
  }
  // Entries of the shell list that stand for a launcher do not count, so a launcher cannot name
  // another launcher as its shell.
  const bool detected = std::any_of(ds.shells.begin(), ds.shells.end(), [&](const auto& shell) {
    return shell.id == draft.shell_id && !shell.launcher;
  });
  if (!detected) return unexpected("Pick a shell this computer has.");
  // An absent or empty id passes as a new launcher. rfind with position 0 matches only at the very
  // start, so "my-launcher-1" is refused.
  if (draft.id && !draft.id->empty() && draft.id->rfind("launcher-", 0) != 0) {
    return unexpected("That launcher no longer exists.");
  }
  return state::Launcher{draft.id.value_or(""), name, command, draft.shell_id};
}

Expected<std::string> launchers_save(HostCore& core, const state::LauncherDraft& draft) {
  std::string id;
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    auto checked = launcher_validate(ds, draft);
    if (!checked) return unexpected(checked.error());
    auto saved = state::save_or_roll_back(state::settings_parts(ds.store.state), [&] {
      return state::store_save_launcher(ds.store, std::move(*checked));
    });
    // A refused save returns from inside the locked scope, so no broadcast goes out for it.
    if (!saved) return unexpected(saved.error());
    id = saved->id;
  }
  core.road.broadcast_desktop_state(core);
  return id;
}

Status<> launchers_delete(HostCore& core, const std::string& launcher_id) {
  {
    NamedGuard guard(core.desktop_state_lock);
    auto& ds = core.desktop_state;
    if (auto deleted = state::save_or_roll_back(state::settings_parts(ds.store.state), [&] {
          return state::store_delete_launcher(ds.store, launcher_id);
        });
        !deleted) {
      return unexpected(deleted.error());
    }
  }
  core.road.broadcast_desktop_state(core);
  return Ok{};
}

}  // namespace pellora::sessions
