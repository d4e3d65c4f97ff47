#pragma once
// Reads of a session's retained output for viewers: the whole history led by the modes in force
// where it begins, or only what follows an offset the viewer already has, cut into segments by the
// session's grid epochs. Everything here runs with "desktop state" held by the caller.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/pty_session.h"
#include "host/model/live_record.h"
#include "common/replay_segment.h"
#include "wire/control.h"

namespace pellora::sessions {

// The result of a read; `start_offset` is set only for an incremental read.
struct HistoryRead {
  bool incremental = false;
  std::uint64_t start_offset = 0;
  std::vector<stream::ReplaySegment> segments;
  std::string stream_id;
  std::uint64_t end_offset = 0;
};

// The attach record: {endOffset, segments [{cols, data, rows}], startOffset (incremental only),
// streamId}, keys sorted.
nlohmann::json history_read_json(const HistoryRead& read);

// The segments of the source, whole (no offset) or from an absolute offset inside it.
std::vector<stream::ReplaySegment> pty_session_history_segments(
    const LiveSession& session, const stream::ReplaySource& source,
    std::optional<std::uint64_t> from);

// Incremental when `from` is given and not 0, `stream_id` is the session's, the offset lies within
// the source and on a character boundary; otherwise a whole read.
HistoryRead pty_session_read_from(const LiveSession& session, const stream::ReplaySource& source,
                                  std::optional<std::uint64_t> from,
                                  const std::optional<std::string>& stream_id);

}  // namespace pellora::sessions
