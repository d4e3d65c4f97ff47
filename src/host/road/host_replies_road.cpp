// The host replies in the road's hooks: the session's query counts and scan, the reply texts from
// the colour-scheme table and the classification of viewer input.

#include "host/road/host_replies.h"

#include "host/core/host_core.h"
#include "host/model/pty_session.h"
#include "host/stream/query_colors.h"

namespace pellora::host {

// Queries cross the hooks as debug names: a Color query with color 11 leaves the scan as
// "Color(11)", and the reply hook parses that text back before it builds the answer.
void host_replies_road_install(RoadSeams& road) {
  road.host_replies_scan = [](HostCore&, sessions::LiveSession& s, std::string_view chunk,
                              std::string_view sent, std::chrono::steady_clock::time_point now) {
    // Counting reads the chunk as the program wrote it, the scan below reads the text as sent to
    // viewers. Both work on the session's one reply state, counting first.
    stream::pending_queries_note(s.host_replies, s.session.id, chunk, now);
    const auto scan = stream::host_replies_scan(s.host_replies, sent, s.replaying);
    PumpHostQueries out;
    out.keyboard_flags = scan.keyboard_flags;
    for (const auto& q : scan.queries) out.queries.push_back(stream::terminal_query_name(q));
    return out;
  };
  road.host_reply_text = [](const std::string& name, const std::string& scheme_id, bool dark,
                            std::uint32_t flags) -> std::optional<std::string> {
    const auto query = stream::terminal_query_from_name(name);
    // A name that does not parse gives no reply, and the pump moves on to its next query.
    if (!query) return std::nullopt;
    const auto& scheme = stream::scheme_query_colors(scheme_id, dark);
    return stream::host_reply_text(
        *query, stream::QueryColors{scheme.foreground, scheme.background, scheme.cursor}, dark,
        flags);
  };
  road.input_classify_reply = [](HostCore& core, const std::string& session_id,
                                 std::string_view bytes) {
    auto found = core.desktop_state.sessions.find(session_id);
    // Without a live session there are no pending counts to match, so no reply is taken or
    // dropped.
    if (found == core.desktop_state.sessions.end()) return ReplyClass::NotAReply;
    auto& s = found->second;
    return stream::input_drop_stale_replies(s.host_replies, s.tui.color_scheme_reports, session_id,
                                            bytes, core.monotonic_now());
  };
}

}  // namespace pellora::host
