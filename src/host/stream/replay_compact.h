#pragma once
// Replay compaction: the byte ranges of recorded output whose effect on the screen is overwritten
// later, so that a replay can leave them out. The result of a pass is always a subsequence of the
// recorded bytes; nothing is rewritten or added. A pass takes no lock and shares nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/replay_segment.h"
#include "wire/control.h"

namespace pellora::stream {

// Sorted by start, disjoint, never touching.
struct DropRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const DropRange&, const DropRange&) = default;
};

// How the receiver's terminal starts: GL is ASCII is 1 yes, 0 no, 2 unknown.
struct CompactStart {
  bool fresh_start = true;
  bool insert_mode = false;
  std::uint8_t gl_ascii = 1;
};

// Ranges of text to leave out. Tokens that start before prefix_end are barriers; tokens that
// start before protect_offset are never dropped. Epoch offsets are relative to the text; the first
// epoch gives the starting grid whatever its offset (80 x 24 without any).
std::vector<DropRange> replay_compact_drop_ranges(std::string_view text, std::size_t prefix_end,
                                                  std::size_t protect_offset,
                                                  std::span<const wire::GridEpoch> epochs,
                                                  const CompactStart& start);

// The bytes of [start, end) that no range covers, in order.
std::string copy_without_ranges(std::string_view text, std::size_t start, std::size_t end,
                                std::span<const DropRange> ranges);

// Compacted segments for the runs of a text on a fresh terminal, neighbouring runs of one grid
// merged; a run that changes the grid adds a segment even when its text is left out entirely.
std::vector<ReplaySegment> replay_compact_segments(std::string_view text, std::size_t prefix_end,
                                                   std::span<const GridRun> runs);

}  // namespace pellora::stream
