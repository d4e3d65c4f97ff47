// replay_case: runs the host's history reads over recorded output for the replay conformance
// harness. It reads one JSON case a line on stdin and writes one JSON answer a line on stdout:
//
//   case:   {"data": text, "epochs": [[offset, cols, rows], ...], "chunk"?: n, "trim"?: budget,
//            "from"?: offset}
//   answer: {"raw": [segment], "whole": [segment], "savedSegments": n,
//            "first"?: [segment], "next"?: [segment], "incremental"?: bool, "startOffset"?: n}
//
// A segment is {"cols", "rows", "data"}. `raw` is the recording cut by its grid epochs, nothing left
// out; `whole` is a whole read of a live session that took in the text chunk by chunk (trimmed to
// `trim` bytes after each chunk when given). With `from`, `first` is the whole read of a session
// that has seen the text up to that offset, and `next` its read from that offset (and the stream
// id) once the rest has arrived. A case that cannot be read is answered with {"error": text}.

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/model/history_segments.h"
#include "host/model/live_record.h"
#include "host/sessions/session_history.h"

namespace {

using pellora::sessions::HistoryRead;
using pellora::sessions::LiveSession;
using pellora::stream::ReplaySegment;

constexpr char kStreamId[] = "replay-case";

nlohmann::json segments_json(const std::vector<ReplaySegment>& segments) {
  nlohmann::json out = nlohmann::json::array();
  for (const ReplaySegment& s : segments) {
    out.push_back({{"cols", s.cols}, {"rows", s.rows}, {"data", s.text}});
  }
  return out;
}

// Appends text in chunks as the output pump does, trimming after each chunk when asked.
void feed(LiveSession& s, std::string_view text, std::size_t chunk, std::optional<std::size_t> trim) {
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::string_view piece = text.substr(at, chunk);
    s.text.append(piece);
    s.end_offset += piece.size();
    if (trim) pellora::stream::session_text_trim(s, *trim);
  }
}

// A whole read of everything the session retains, led by the modes where it begins.
HistoryRead whole_read(const LiveSession& s) {
  pellora::stream::ReplaySource source;
  source.text.assign(s.text.view());
  source.journal = s.base_journal;
  source.base_offset = s.end_offset - source.text.size();
  return pellora::sessions::pty_session_read_from(s, source, std::nullopt, std::nullopt);
}

HistoryRead read_from(const LiveSession& s, std::uint64_t from) {
  pellora::stream::ReplaySource source;
  source.text.assign(s.text.view());
  source.journal = s.base_journal;
  source.base_offset = s.end_offset - source.text.size();
  return pellora::sessions::pty_session_read_from(s, source, from, std::string(kStreamId));
}

nlohmann::json answer(const nlohmann::json& c) {
  const std::string data = c.at("data").get<std::string>();
  std::vector<pellora::wire::GridEpoch> epochs;
  for (const auto& e : c.value("epochs", nlohmann::json::array())) {
    epochs.push_back({e.at(0).get<std::uint64_t>(), e.at(1).get<std::uint16_t>(),
                      e.at(2).get<std::uint16_t>()});
  }
  const std::size_t chunk = std::max<std::size_t>(1, c.value("chunk", std::size_t{8192}));
  std::optional<std::size_t> trim;
  if (c.contains("trim")) trim = c.at("trim").get<std::size_t>();

  nlohmann::json out;
  std::vector<ReplaySegment> raw;
  for (const auto& run : pellora::stream::grid_epoch_runs_utf8(
           data.size(), epochs, 0, pellora::stream::kReplayDefaultCols,
           pellora::stream::kReplayDefaultRows, data)) {
    raw.push_back({data.substr(run.start, run.end - run.start), run.cols, run.rows});
  }
  out["raw"] = segments_json(raw);

  LiveSession s;
  s.stream_id = kStreamId;
  s.grid_epochs = epochs;
  if (c.contains("from")) {
    const std::size_t from = std::min(c.at("from").get<std::size_t>(), data.size());
    feed(s, std::string_view(data).substr(0, from), chunk, trim);
    out["first"] = segments_json(whole_read(s).segments);
    feed(s, std::string_view(data).substr(from), chunk, trim);
    const HistoryRead next = read_from(s, from);
    out["next"] = segments_json(next.segments);
    out["incremental"] = next.incremental;
    out["startOffset"] = next.start_offset;
  } else {
    feed(s, data, chunk, trim);
  }
  out["whole"] = segments_json(whole_read(s).segments);
  out["savedSegments"] = s.base_journal.savedSegments.size();
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string out;
    try {
      // dump() refuses a segment that is not valid UTF-8.
      out = answer(nlohmann::json::parse(line)).dump();
    } catch (const std::exception& e) {
      out = nlohmann::json{{"error", std::string("The case could not be read: ") + e.what()}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    std::cout << out << '\n' << std::flush;
  }
  return 0;
}
