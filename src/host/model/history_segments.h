#pragma once
// Replay pieces cut from a session's retained output: the split of a byte range by the grid
// epochs that cover it, and the trim of the front of retained output, which folds the cut bytes
// into a mode journal and, while the alternate screen is on, keeps them in compacted form with the
// journal so that a later replay can still rebuild that screen.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/mode_journal.h"
#include "common/replay_segment.h"
#include "host/stream/replay_compact.h"
#include "wire/control.h"

namespace pellora::stream {

// The grid in force before a session's first epoch.
inline constexpr std::uint16_t kReplayDefaultCols = 120;
inline constexpr std::uint16_t kReplayDefaultRows = 30;
// Saved segments hold at most this many bytes of text in all; more, and they are dropped.
inline constexpr std::size_t kSavedSegmentsBudget = 2097152;
// A trim moves its cut forward to an ESC only when one lies this close after it.
inline constexpr std::size_t kTrimEscSearch = 4096;

// The first character boundary at or after pos (0, text.size() or the lead byte of a character),
// at most text.size().
std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t pos);

// Runs covering [0, n) of a text whose first byte lies at absolute offset `base`, one per stretch
// between grid epochs (sorted by offset), each with the grid in force there; the default grid
// holds before the first epoch. An epoch cuts a run even when its grid is unchanged; an epoch that
// adds no bytes gives an empty run only when the grid changes. The list always ends with the grid
// in force at n (an empty run [n, n) when needed).
std::vector<GridRun> grid_epoch_runs(std::uint64_t n, std::span<const wire::GridEpoch> epochs,
                                     std::uint64_t base, std::uint16_t default_cols,
                                     std::uint16_t default_rows);

// The same, with every cut strictly inside the text moved forward to a character boundary of text.
std::vector<GridRun> grid_epoch_runs_utf8(std::uint64_t n, std::span<const wire::GridEpoch> epochs,
                                          std::uint64_t base, std::uint16_t default_cols,
                                          std::uint16_t default_rows, std::string_view text);

struct TailCut {
  bool cut = false;
  std::size_t length = 0;  // bytes to drop from the front of the text

  friend bool operator==(const TailCut&, const TailCut&) = default;
};

// Trims a text that ends at absolute offset end_offset to about keep bytes (one eighth less while
// the journal has the alternate screen on). The cut moves forward to an ESC found within
// kTrimEscSearch bytes after it, then to a character boundary; the journal takes in the cut bytes,
// and its saved segments take the cut part while the alternate screen stays on (they are emptied
// otherwise). The saved segments are compacted again once they have grown by half since their
// last compaction, so a run of small trims never costs a pass over all of them each, or sooner when
// they would pass kSavedSegmentsBudget uncompacted; only a compaction whose result exceeds the
// budget empties them. The caller drops the first
// `length` bytes of its text.
TailCut replay_tail_segments(std::string_view text, std::uint64_t end_offset,
                             std::span<const wire::GridEpoch> epochs, ModeJournal& journal,
                             std::size_t keep);

}  // namespace pellora::stream
