/*
 * Turns a session's retained output into replay segments, each holding text for one grid size,
 * either whole or from an offset the requester has reached. pty_session_read_from chooses between
 * the two and falls back to a whole read when the offset cannot be continued;
 * pty_session_history_segments splits the text by grid epochs and applies replay compaction.
 * Stream offsets, positions in source.text and positions in the joined text differ by base_offset
 * and by what is put in front, so they must be converted. No lock is taken here, so the caller
 * must keep the session unchanged during a call.
 */
#include "host/sessions/session_history.h"

#include "host/model/history_segments.h"
#include "host/stream/replay_compact.h"
#include "common/mode_journal.h"
#include "keeper/grid_epochs.h"

namespace pellora::sessions {

namespace {

using stream::kReplayDefaultCols;
using stream::kReplayDefaultRows;
using stream::ReplaySegment;

// A character boundary: the start, the end, or a byte that is not a UTF-8 continuation byte.
bool char_boundary(std::string_view text, std::size_t pos) {
  // The end is accepted before indexing, since there is no byte to look at there. In "é" (C3 A9)
  // position 1 is refused: A9 & C0 is 80.
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// How the receiver's terminal stands where the replay starts: a fresh terminal for a whole read,
// the requester's own copy (the journal's insert mode and character set) for a read from an offset.
stream::CompactStart start_options(const stream::ReplaySource& source, bool from) {
  if (!from) return stream::CompactStart{};
  return stream::CompactStart{false, source.journal.insert_mode,
                              static_cast<std::uint8_t>(source.journal.charset_state)};
}

}  // namespace

nlohmann::json history_read_json(const HistoryRead& read) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& segment : read.segments) {
    segments.push_back({{"cols", segment.cols}, {"rows", segment.rows}, {"data", segment.text}});
  }
  nlohmann::json record = {{"segments", std::move(segments)},
                           {"endOffset", read.end_offset},
                           {"streamId", read.stream_id}};
  // Left out for a whole read, so its presence tells the receiver to append to its copy.
  if (read.incremental) record["startOffset"] = read.start_offset;
  return record;
}

std::vector<ReplaySegment> pty_session_history_segments(const LiveSession& session,
                                                        const stream::ReplaySource& source,
                                                        std::optional<std::uint64_t> from) {
  const std::string_view text = source.text;
  // `from` must lie between base_offset and the end of the text, as pty_session_read_from checks;
  // a smaller value would wrap.
  const std::size_t relative =
      from ? static_cast<std::size_t>(*from - source.base_offset) : std::size_t{0};
  if (from && relative == text.size()) return {};

  const auto& saved = source.journal.savedSegments;
  if (!from && !saved.empty()) {
    std::string joined;
    std::vector<stream::GridRun> runs;
    for (const auto& segment : saved) {
      runs.push_back({joined.size(), joined.size() + segment.text.size(), segment.cols, segment.rows});
      joined += segment.text;
    }
    // Runs of the text move behind the saved segments: after saved texts of 100 and 50 bytes, a
    // run 0..40 becomes 150..190.
    const std::size_t shift = joined.size();
    joined.append(text);
    for (auto run : stream::grid_epoch_runs_utf8(text.size(), session.grid_epochs, source.base_offset,
                                                 kReplayDefaultCols, kReplayDefaultRows, text)) {
      run.start += shift;
      run.end += shift;
      runs.push_back(run);
    }
    return stream::replay_compact_segments(joined, 0, runs);
  }

  // The prefix stands before the text during compaction, so every position in `combined` is a text
  // position plus p.
  const std::string prefix = stream::mode_journal_prefix(source.journal);
  const std::size_t p = prefix.size();
  const std::string combined = prefix + std::string(text);
  const auto runs = stream::grid_epoch_runs_utf8(text.size(), session.grid_epochs, source.base_offset,
                                                 kReplayDefaultCols, kReplayDefaultRows, text);
  std::vector<wire::GridEpoch> epochs;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // The first epoch starts at 0 to cover the prefix too. With p = 10, runs starting at 0 and 200
    // give epochs at 0 and 210.
    const std::uint64_t at = i == 0 ? 0 : runs[i].start + p;
    epochs.push_back(wire::GridEpoch{at, runs[i].cols, runs[i].rows});
  }
  // The requester's position in `combined`: base 1000, from 1300 and p = 10 give 310.
  const std::size_t protect = from ? p + relative : 0;
  const auto ranges = stream::replay_compact_drop_ranges(combined, p, protect, epochs,
                                                        start_options(source, from.has_value()));

  std::vector<ReplaySegment> segments;
  if (!from) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Starting at 0 puts the prefix into the first segment, where a fresh terminal needs it.
      const std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(runs[i].start) + p;
      segments.push_back({stream::copy_without_ranges(combined, start, static_cast<std::size_t>(runs[i].end) + p,
                                              ranges),
                          runs[i].cols, runs[i].rows});
    }
    return segments;
  }
  const auto lookup =
      keeper::span_list_lookup(session.grid_epochs, *from, kReplayDefaultCols, kReplayDefaultRows);
  const std::string_view rest = text.substr(relative);
  for (const auto& run : stream::grid_epoch_runs_utf8(rest.size(), lookup, *from, kReplayDefaultCols,
                                                      kReplayDefaultRows, rest)) {
    // These runs count from the start of `rest`, but the drop ranges count in `combined`. The
    // shift also skips the prefix, so a continued read does not return it.
    const std::size_t shift = p + relative;
    segments.push_back({stream::copy_without_ranges(combined, static_cast<std::size_t>(run.start) + shift,
                                            static_cast<std::size_t>(run.end) + shift, ranges),
                        run.cols, run.rows});
  }
  return segments;
}

HistoryRead pty_session_read_from(const LiveSession& session, const stream::ReplaySource& source,
                                  std::optional<std::uint64_t> from,
                                  const std::optional<std::string>& stream_id) {
  HistoryRead read;
  read.stream_id = session.stream_id;
  read.end_offset = session.end_offset;
  // The order matters: base_offset <= *from is tested before the subtractions, which would
  // otherwise wrap. With base 1000 and 500 bytes of text, 1000 to 1500 can continue, provided the
  // stream matches and no character is split; 900 leads to a whole read, and so does an offset of
  // 0.
  const bool incremental = from && *from != 0 && stream_id && *stream_id == session.stream_id &&
                           source.base_offset <= *from && *from <= session.end_offset &&
                           *from - source.base_offset <= source.text.size() &&
                           char_boundary(source.text, static_cast<std::size_t>(*from - source.base_offset));
  if (!incremental) {
    read.segments = pty_session_history_segments(session, source, std::nullopt);
    return read;
  }
  read.incremental = true;
  read.start_offset = *from;
  read.segments = pty_session_history_segments(session, source, from);
  // A requester already at the end still gets one segment with empty text, which carries the
  // latest grid size.
  if (read.segments.empty()) {
    const auto lookup = keeper::span_list_lookup(session.grid_epochs, *from, kReplayDefaultCols,
                                                 kReplayDefaultRows);
    const auto& last = lookup.back();
    read.segments.push_back({std::string(), last.cols, last.rows});
  }
  return read;
}

}  // namespace pellora::sessions
