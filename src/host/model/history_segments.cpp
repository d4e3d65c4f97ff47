/*
 * Splits retained output into runs by grid epoch and trims its front without losing the state a
 * replay needs. A trim picks a cut, feeds the bytes before it to the mode journal and, if the
 * alternate screen is on afterwards, splits those bytes into grid runs and adds them to the
 * journal's saved segments. The saved segments are compacted now and then, not on each trim. The
 * text itself is not changed here: the caller gets a length and must drop that many bytes, since
 * the journal has already moved past them.
 */
#include "host/model/history_segments.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace pellora::stream {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

template <class MoveCut>
std::vector<GridRun> epoch_runs(std::uint64_t n, std::span<const wire::GridEpoch> epochs,
                                std::uint64_t base, std::uint16_t default_cols,
                                std::uint16_t default_rows, MoveCut move_cut) {
  std::vector<GridRun> runs;
  if (n == 0) return runs;
  std::uint16_t cols = default_cols;
  std::uint16_t rows = default_rows;
  std::uint64_t prev = 0;

  // Epochs before base only supply the grid in force at the first byte. One lying exactly at base
  // is left for the main loop, where it gets rel 0. Because epochs are sorted, the subtraction
  // below cannot wrap.
  std::size_t k = 0;
  while (k < epochs.size() && epochs[k].offset < base) ++k;
  if (k > 0) {
    cols = epochs[k - 1].cols;
    rows = epochs[k - 1].rows;
  }
  for (; k < epochs.size(); ++k) {
    const wire::GridEpoch& e = epochs[k];
    std::uint64_t rel = e.offset - base;
    // Cuts at 0 and n are already boundaries. Two epochs inside one character move to the same
    // place, so the second adds no bytes and is handled as an empty run.
    if (rel > 0 && rel < n) rel = move_cut(rel);
    // An epoch past the text ends the loop before its grid is taken over, so cols and rows still
    // describe position n. One at exactly n is let through.
    if (rel > n) break;
    const bool grid_changes = e.cols != cols || e.rows != rows;
    if (prev < rel) {
      runs.push_back({prev, rel, cols, rows});
    } else if (grid_changes) {
      // The empty run carries the grid being left, not the new one. With base 100, n 10, a 120x30
      // default and epochs 80x24 at 100 and 90x24 at 104, the runs are [0,0) 120x30, [0,4) 80x24
      // and [4,10) 90x24.
      runs.push_back({rel, rel, cols, rows});
    }
    cols = e.cols;
    rows = e.rows;
    prev = rel;
  }
  if (prev < n) runs.push_back({prev, n, cols, rows});
  // Needed when the grid changes exactly at n: for n 10 and a change to 80x24 at 10, the list ends
  // with [10,10) 80x24 after the run that covers the bytes.
  if (runs.empty() || runs.back().cols != cols || runs.back().rows != rows) {
    runs.push_back({n, n, cols, rows});
  }
  return runs;
}

std::size_t joined_size(const std::vector<ReplaySegment>& segments) {
  std::size_t total = 0;
  for (const ReplaySegment& s : segments) total += s.text.size();
  return total;
}

// Appends each run's text, merged into the last segment when it has the same grid.
void append_runs(std::vector<ReplaySegment>& segments, std::string_view text,
                 std::span<const GridRun> runs) {
  for (const GridRun& r : runs) {
    const std::string_view piece = text.substr(r.start, r.end - r.start);
    if (!segments.empty() && segments.back().cols == r.cols && segments.back().rows == r.rows) {
      segments.back().text.append(piece);
    } else {
      // An empty piece with a new grid still becomes a segment, so a resize with no output around
      // it is kept.
      segments.push_back({std::string(piece), r.cols, r.rows});
    }
  }
}

// Folds the cut part of a trim into the journal's saved segments while the alternate screen is on.
// `prefix` is the journal's escape prefix from before it took in the cut bytes. The cut is appended
// as it is; the whole is compacted when the saved segments start over, whenever they have grown by
// half since their last compaction, and whenever they would pass the budget otherwise. Saved
// segments never hold more than the budget: only a compaction that leaves more empties them.
void save_cut_segments(ModeJournal& journal, std::string_view cut_text, std::uint64_t base,
                       std::span<const wire::GridEpoch> epochs, const std::string& prefix) {
  const std::vector<GridRun> cut_runs =
      grid_epoch_runs_utf8(cut_text.size(), epochs, base, kReplayDefaultCols, kReplayDefaultRows,
                           cut_text);
  if (cut_runs.empty()) return;

  // The journal's list is empty from here on, so a path that wants to keep the segments has to put
  // them back.
  std::vector<ReplaySegment> saved = std::exchange(journal.savedSegments, {});
  const bool starts_over = saved.empty();
  std::size_t prefix_end = 0;
  // A fresh list begins in mid-stream and needs the modes in force before the cut; an existing
  // list already begins further back. Using the first run's grid lets the cut text merge into the
  // prefix's segment.
  if (!prefix.empty() && starts_over) {
    saved.push_back({prefix, cut_runs.front().cols, cut_runs.front().rows});
    prefix_end = prefix.size();
  }
  append_runs(saved, cut_text, cut_runs);
  const std::size_t total = joined_size(saved);
  const std::size_t last = journal.saved_compacted_bytes;
  // With 1000 bytes after the last compaction, a total of 1499 is stored as it is and 1500 is
  // compacted. The starts_over test matters because other code empties the segments without
  // resetting the byte count.
  if (!starts_over && total < last + last / 2 && total <= kSavedSegmentsBudget) {
    journal.savedSegments = std::move(saved);
    return;
  }

  std::string joined;
  joined.reserve(total);
  std::vector<GridRun> runs;
  runs.reserve(saved.size());
  for (const ReplaySegment& s : saved) {
    runs.push_back({joined.size(), joined.size() + s.text.size(), s.cols, s.rows});
    joined += s.text;
  }
  saved.clear();
  std::vector<ReplaySegment> compacted = replay_compact_segments(joined, prefix_end, runs);
  const std::size_t size = joined_size(compacted);
  // The list stays empty, so the next trim on the alternate screen starts over with a new prefix.
  if (size > kSavedSegmentsBudget) {
    journal.saved_compacted_bytes = 0;
    return;
  }
  journal.saved_compacted_bytes = size;
  journal.savedSegments = std::move(compacted);
}

}  // namespace

std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_continuation(text[pos])) ++pos;
  return pos < text.size() ? pos : text.size();
}

std::vector<GridRun> grid_epoch_runs(std::uint64_t n, std::span<const wire::GridEpoch> epochs,
                                     std::uint64_t base, std::uint16_t default_cols,
                                     std::uint16_t default_rows) {
  return epoch_runs(n, epochs, base, default_cols, default_rows,
                    [](std::uint64_t rel) { return rel; });
}

std::vector<GridRun> grid_epoch_runs_utf8(std::uint64_t n, std::span<const wire::GridEpoch> epochs,
                                          std::uint64_t base, std::uint16_t default_cols,
                                          std::uint16_t default_rows, std::string_view text) {
  return epoch_runs(n, epochs, base, default_cols, default_rows, [&](std::uint64_t rel) {
    const std::uint64_t moved = utf8_boundary_at_or_after(text, static_cast<std::size_t>(rel));
    // The text may be longer than n, so the moved cut is held to n.
    return moved < n ? moved : n;
  });
}

TailCut replay_tail_segments(std::string_view text, std::uint64_t end_offset,
                             std::span<const wire::GridEpoch> epochs, ModeJournal& journal,
                             std::size_t keep) {
  const std::size_t len = text.size();
  if (len <= keep) return {};
  const bool alt = mode_journal_alt_screen(journal);
  // The spare eighth spaces out trims: with keep 8000 the text is cut to about 7000 and is left
  // alone until it passes 8000 again.
  const std::size_t kept = alt ? keep - keep / 8 : keep;
  // Must be read before the journal is fed below, or it would describe the modes after the cut
  // instead of those before it.
  const std::string prefix = mode_journal_prefix(journal);

  std::size_t cut = len - kept;
  if (cut < len && !is_continuation(text[cut])) {
    // A nearby ESC starts the kept part cleanly; one further on would throw away history.
    const std::size_t window = std::min(kTrimEscSearch, len - cut);
    if (const void* esc = std::memchr(text.data() + cut, 0x1B, window)) {
      cut = static_cast<std::size_t>(static_cast<const char*>(esc) - text.data());
    }
  }
  cut = utf8_boundary_at_or_after(text, cut);

  const std::string_view cut_text = text.substr(0, cut);
  mode_journal_feed(journal, cut_text);

  // Asked again because the cut bytes themselves may have switched the screen.
  if (!mode_journal_alt_screen(journal)) {
    journal.savedSegments.clear();
  } else {
    // The offset of the first byte: an end of 10000 and a length of 4000 give 6000. The cut part
    // starts at the same byte, so it shares this base.
    const std::uint64_t base = end_offset >= len ? end_offset - len : 0;
    save_cut_segments(journal, cut_text, base, epochs, prefix);
  }
  return {true, cut};
}

}  // namespace pellora::stream
