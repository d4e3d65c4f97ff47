#pragma once
// The text the host hands the keeper with every session and gets back when it resumes them: one
// JSON object with snake-case keys holding the session's record, its project, its look-here mark
// and its place among the tabs. The keeper stores it as it is; only the host reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/records/workspace_records.h"
#include "platform/expected.h"

namespace pellora::sessions {

// A session's place among the tabs: its position in project and tab order (none when it has
// none) and whether it is its project's selected tab.
struct TabPlace {
  std::optional<std::uint64_t> tab_index;
  bool selected = false;
  bool operator==(const TabPlace&) const = default;
};

struct HostedMeta {
  state::TerminalSession session;
  state::Project project;
  bool look_here = false;
  TabPlace place;
  bool operator==(const HostedMeta&) const = default;
};

// {"session", "project", "look_here", "tab_index" (only with one), "selected"}. Never fails: text
// that is not UTF-8 has its bad bytes replaced.
std::string hosted_meta_encode(const state::TerminalSession& session, const state::Project& project,
                               bool look_here, const TabPlace& place);

// Reads the text back: one JSON object and nothing but white space after it; "session" and
// "project" required; a second "session", "project" or "look_here" is refused; "look_here" and
// "selected" false and "tab_index" none when absent or null; unknown keys are skipped.
Expected<HostedMeta> hosted_meta_parse(std::string_view text);

}  // namespace pellora::sessions
