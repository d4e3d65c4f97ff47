/*
 * Turns a session's record, project, look-here mark and tab place into one compact JSON object and
 * back. Parsing walks the members in the order of the text and stops at the first error. Whether
 * the required ones were there is checked only after the walk.
 */
#include "host/consoles/hosted_meta.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/records/record_json.h"

namespace pellora::sessions {

namespace sj = wire::strict_json;

std::string hosted_meta_encode(const state::TerminalSession& session, const state::Project& project,
                               bool look_here, const TabPlace& place) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["session"] = state::to_ordered_json(session);
  meta["project"] = state::to_ordered_json(project);
  meta["look_here"] = look_here;
  // Left out, not written as null, when the session has no position.
  if (place.tab_index) meta["tab_index"] = *place.tab_index;
  meta["selected"] = place.selected;
  return state::dump_compact(meta);
}

Expected<HostedMeta> hosted_meta_parse(std::string_view text) {
  auto doc = state::parse_record_text(text);
  if (!doc) return unexpected(std::move(doc).error());
  state::SourceScope scope(*doc, text);
  const sj::Value root = doc->root();
  if (!root.is_object()) {
    return unexpected(fmt::format("the meta is {}, not an object", root.describe()));
  }
  HostedMeta meta;
  bool have_session = false;
  bool have_project = false;
  bool have_look_here = false;
  for (const auto& member : root.members()) {
    // Runs before the value is read, so a duplicate never overwrites the first one.
    auto once = [&](bool& seen) -> Status<> {
      if (seen) return unexpected(fmt::format("duplicate field `{}`", member.key));
      seen = true;
      return Ok{};
    };
    Status<> read = Ok{};
    if (member.key == "session") {
      read = once(have_session);
      if (read) read = sj::read_value(member.value, meta.session);
    } else if (member.key == "project") {
      read = once(have_project);
      if (read) read = sj::read_value(member.value, meta.project);
    } else if (member.key == "look_here") {
      read = once(have_look_here);
      if (read && !member.value.is_null()) read = sj::read_value(member.value, meta.look_here);
    } else if (member.key == "tab_index") {
      // A repeated `tab_index` is allowed: the reset drops the earlier one and the last counts.
      meta.place.tab_index.reset();
      read = sj::read_value(member.value, meta.place.tab_index);
    } else if (member.key == "selected") {
      // Reset first, so a null after an earlier true gives false again.
      meta.place.selected = false;
      if (!member.value.is_null()) read = sj::read_value(member.value, meta.place.selected);
    }
    // An unknown key gets here with `read` still Ok and is passed over.
    if (!read) return unexpected(fmt::format("{}: {}", member.key, read.error()));
  }
  if (!have_session) return unexpected(std::string("missing field `session`"));
  if (!have_project) return unexpected(std::string("missing field `project`"));
  return meta;
}

}  // namespace pellora::sessions
