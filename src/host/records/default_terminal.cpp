/*
 * Makes the program the user's default terminal by writing a desktop entry and putting its id
 * first in xdg-terminals.list, and undoes both. Setting writes the entry before the list, so the
 * list gains the id only once the entry is on disk; unsetting edits the list first and then
 * deletes the entry. The list is edited as whole lines, so the remaining lines, comments and
 * directives included, keep their bytes and order. The refresh only brings an already present
 * entry up to date.
 */
#include "host/records/default_terminal.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/folders.h"

namespace pellora::host {

namespace fs = std::filesystem;

namespace {

// Linux appends this to the target of /proc/self/exe once the running file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The list's lines, each with its own line feed (the last one may lack it).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The pieces are views into `text`, so its owner must outlive them. "a\nb" gives "a\n" and "b",
  // and joining the pieces restores the input exactly.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return out;
}

// The entry a line names: nothing for blanks, comments and directives ("/", "+", "-").
std::optional<std::string_view> entry_of(std::string_view line) {
  const auto t = trimmed(line.substr(0, line.find('\n')));
  if (t.empty() || t.front() == '#' || t.front() == '/' || t.front() == '+' || t.front() == '-') {
    return std::nullopt;
  }
  return t;
}

// Compares after trimming, so an indented line or one ending in "\r\n" still matches.
bool is_ours(std::string_view line) {
  const auto entry = entry_of(line);
  return entry && *entry == kTerminalEntryId;
}

// The first line that names an entry decides; blanks, comments and directives before it are passed
// over. A list without entries gives false.
bool first_entry_is_ours(std::string_view text) {
  for (const auto line : lines_of(text)) {
    if (auto entry = entry_of(line)) return *entry == kTerminalEntryId;
  }
  return false;
}

// Where writes of the list go: a symbolic link's target, so that a linked list stays linked.
fs::path write_target(const fs::path& list) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(list, ec))) return list;
  // The weak form also resolves a link whose target does not exist yet. If resolving fails, the
  // list's own path is used.
  auto target = fs::weakly_canonical(list, ec);
  return ec ? list : target;
}

Expected<std::string> running_executable() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(fmt::format("could not locate the executable: {}", ec.message()));
  const std::string text = exe.string();
  // An entry written with this path would start nothing, so a removed executable is an error here.
  if (text.size() >= kDeletedSuffix.size() &&
      text.compare(text.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0) {
    return unexpected(fmt::format("could not locate the executable: {} was removed", text));
  }
  return text;
}

// The text as a desktop entry's string value: backslashes, tabs and line breaks escaped.
std::string key_file_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Status<> write_entry(const fs::path& entry, const std::string& exe) {
  if (auto written = state::durable_write_in_users_folder(entry, terminal_entry_text(exe), 0644);
      !written) {
    return unexpected(fmt::format("could not write {}: {}", entry.string(), written.error()));
  }
  return Ok{};
}

}  // namespace

std::optional<fs::path> terminal_entry_path() {
  auto base = state::xdg_data_home();
  if (!base) return std::nullopt;
  return *base / "applications" / std::string(kTerminalEntryId);
}

std::optional<fs::path> terminal_list_path() {
  auto base = state::xdg_config_home();
  if (!base) return std::nullopt;
  return *base / "xdg-terminals.list";
}

// Quotes the path as one Exec argument. A percent sign is doubled because a single one starts a
// field code: /opt/a$b%c becomes "/opt/a\$b%%c", quotes included.
std::string desktop_exec_quote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Two layers of escaping apply, and their order matters because a reader undoes the key-file layer
// first. The path /opt/a$b is quoted as "/opt/a\$b" and then stored as "/opt/a\\$b".
std::string terminal_entry_text(std::string_view exe) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Pellora\n"
      "Exec={} --terminal-exec\n"
      "NoDisplay=true\n"
      "Categories=System;TerminalEmulator;\n"
      "X-TerminalArgExec=--\n"
      "X-TerminalArgTitle=--title=\n"
      "X-TerminalArgDir=--dir=\n",
      key_file_escape(desktop_exec_quote(exe)));
}

bool default_terminal_is_registered() {
  const auto entry = terminal_entry_path();
  const auto list = terminal_list_path();
  if (!entry || !list) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*entry, ec)) return false;
  auto text = state::read_whole_file(*list);
  // A failed read and a list without content both count as not registered.
  if (!text || !*text) return false;
  return first_entry_is_ours(**text);
}

Status<> default_terminal_apply(bool set) {
  const auto entry = terminal_entry_path();
  const auto list = terminal_list_path();
  if (set) {
    auto exe = running_executable();
    if (!exe) return unexpected(std::move(exe).error());
    if (!entry) return unexpected("could not write the terminal entry: HOME is not set");
    if (auto written = write_entry(*entry, *exe); !written) return written;
    if (!list) return unexpected("could not set xdg-terminals.list: HOME is not set");
    auto text = state::read_whole_file(*list);
    // A failed read must stop here: taken as an empty list, it would replace the user's other
    // entries with this one line.
    if (!text) return unexpected(fmt::format("could not set xdg-terminals.list: {}", text.error()));
    const std::string old = text->value_or("");
    // Already first, so the list stays untouched; the entry itself has been rewritten above.
    if (first_entry_is_ours(old)) return Ok{};
    // The id goes on top and its older lines are left out, so it appears once: a list of "a", the
    // id and "b" becomes the id, "a", "b". A last line without a line feed stays last, so nothing
    // gets joined to it.
    std::string updated = std::string(kTerminalEntryId) + "\n";
    for (const auto line : lines_of(old)) {
      if (!is_ours(line)) updated += line;
    }
    if (auto written = state::durable_write_in_users_folder(write_target(*list), updated, 0644);
        !written) {
      return unexpected(fmt::format("could not set xdg-terminals.list: {}", written.error()));
    }
    return Ok{};
  }
  if (list) {
    auto text = state::read_whole_file(*list);
    if (!text) {
      return unexpected(fmt::format("could not restore xdg-terminals.list: {}", text.error()));
    }
    if (*text) {
      std::string kept;
      bool removed = false;
      for (const auto line : lines_of(**text)) {
        if (is_ours(line)) {
          removed = true;
        } else {
          kept += line;
        }
      }
      const fs::path target = write_target(*list);
      // With nothing but white space left, the list is deleted rather than kept blank, even if no
      // line of ours was in it. A remaining comment or directive counts as content and keeps the
      // file.
      if (kept.find_first_not_of(" \t\r\n") == std::string::npos) {
        std::error_code ec;
        fs::remove(target, ec);
        // A file that is already gone sets no error code, so only a real failure to delete is
        // reported.
        if (ec) return unexpected(fmt::format("could not restore xdg-terminals.list: {}", ec.message()));
      } else if (removed) {
        if (auto written = state::durable_write_in_users_folder(target, kept, 0644); !written) {
          return unexpected(fmt::format("could not restore xdg-terminals.list: {}", written.error()));
        }
      }
    }
  }
  // A list failure above returns before this point, so the entry is not deleted while the list may
  // still name it.
  if (entry) {
    std::error_code ec;
    fs::remove(*entry, ec);
  }
  return Ok{};
}

void default_terminal_refresh_entry() {
  const auto entry = terminal_entry_path();
  if (!entry) return;
  std::error_code ec;
  // Without an existing entry nothing is written, so a refresh does not register the program by
  // itself.
  if (!fs::is_regular_file(*entry, ec)) return;
  auto exe = running_executable();
  // When the running executable has been removed or cannot be located, the old entry stays as it
  // is.
  if (!exe) return;
  auto text = state::read_whole_file(*entry);
  // Comparing the whole text skips needless writes; a moved executable or a changed template makes
  // it differ, and an unreadable entry is rewritten too.
  if (text && *text && **text == terminal_entry_text(*exe)) return;
  (void)write_entry(*entry, *exe);
}

}  // namespace pellora::host
