#pragma once
// This program as the user's default terminal: a desktop entry "pellora-terminal.desktop" in the
// user's applications folder whose Exec runs `pellora --terminal-exec`, placed first among the
// entries of $XDG_CONFIG_HOME/xdg-terminals.list, which desktop terminal launchers read in order.
// Setting it keeps every other line of the list; unsetting removes only this program's lines, and
// the list itself when nothing but blank lines is left. The folders are the user's own: missing
// ones are created (0700), existing ones are used as they are (links and modes untouched).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace pellora::host {

inline constexpr std::string_view kTerminalEntryId = "pellora-terminal.desktop";

// $XDG_DATA_HOME/applications/pellora-terminal.desktop and $XDG_CONFIG_HOME/xdg-terminals.list;
// none without the folders.
std::optional<std::filesystem::path> terminal_entry_path();
std::optional<std::filesystem::path> terminal_list_path();

// A program path as one argument of a desktop entry's Exec: in double quotes, with `"`, `` ` ``,
// `$` and `\` escaped by a backslash and `%` doubled.
std::string desktop_exec_quote(std::string_view path);
// The whole desktop entry for an executable path.
std::string terminal_entry_text(std::string_view exe);

// True when this program's entry is the list's first entry and the entry file exists; any failure
// answers false.
bool default_terminal_is_registered();

// set: writes the entry ("could not write {path}: {reason}") and, unless already registered, puts
// this program's line first in the list, the other lines kept in order ("could not set
// xdg-terminals.list: {}"). unset: removes this program's lines from the list, deleting a list left
// blank ("could not restore xdg-terminals.list: {}"), then the entry file.
Status<> default_terminal_apply(bool set);

// Rewrites an existing entry's Exec for the running executable (after an update moved it); never
// creates the entry. Failures are ignored.
void default_terminal_refresh_entry();

}  // namespace pellora::host
