#pragma once
// The host's part in terminal queries: it counts the queries a session's output asks, so that
// exactly one reply per query reaches the program (the first, whether a viewer's or its own), and
// it answers the common ones itself while nobody views the session.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/road_seams.h"
#include "host/model/session_stream.h"

namespace pellora::stream {

// The most bytes of an answered query's start, and of an escape sequence held back from the mode
// journal, that are carried from one chunk to the next.
inline constexpr std::size_t kQueryTailMax = 6;
inline constexpr std::size_t kJournalTailMax = 64;

// A query the host answers; `color` is 10, 11 or 12 for a colour query.
struct TerminalQuery {
  enum class Kind : std::uint8_t {
    CursorPosition,
    PrimaryDeviceAttributes,
    SecondaryDeviceAttributes,
    KittyKeyboard,
    Color,
    ColorScheme,
  };
  Kind kind = Kind::CursorPosition;
  int color = 0;
  bool operator==(const TerminalQuery&) const = default;
};

// The query's debug name: "CursorPosition", ..., "Color(11)", "ColorScheme".
std::string terminal_query_name(const TerminalQuery& query);
// The query of a debug name; none for another text.
std::optional<TerminalQuery> terminal_query_from_name(std::string_view name);

// What one scan found: the queries the host may answer, in order, with the keyboard flags.
struct HostQueryScan {
  std::vector<TerminalQuery> queries;
  std::uint32_t keyboard_flags = 0;
};

// Forgets the queries of each category last seen 2 s ago or more.
void pending_queries_expire(HostReplyState& state, std::string_view session_id,
                            std::chrono::steady_clock::time_point now);

// Counts the queries of one chunk of output, carried tails included.
void pending_queries_note(HostReplyState& state, std::string_view session_id, std::string_view text,
                          std::chrono::steady_clock::time_point now);

// Whether input is a reply to a pending query (taking it), an unprompted colour-scheme report the
// program asked for, a stale reply to drop, or no reply at all.
host::ReplyClass input_drop_stale_replies(HostReplyState& state, bool color_scheme_reports,
                                          std::string_view session_id, std::string_view bytes,
                                          std::chrono::steady_clock::time_point now);

// The queries of one chunk the host may answer; none while kept output is replayed.
HostQueryScan host_replies_scan(HostReplyState& state, std::string_view text, bool replaying);

// The colours the host answers colour queries with.
struct QueryColors {
  std::string foreground;
  std::string background;
  std::string cursor;
};

// The reply to one query; none when it cannot be built (a colour not in #rrggbb form).
std::optional<std::string> host_reply_text(const TerminalQuery& query, const QueryColors& colors,
                                           bool dark, std::uint32_t keyboard_flags);

}  // namespace pellora::stream

namespace pellora::host {

// Puts the query scan, the reply texts and the stale-reply classification in the road's hooks.
void host_replies_road_install(RoadSeams& road);

}  // namespace pellora::host
