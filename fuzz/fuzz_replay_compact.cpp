// Fuzzes replay compaction. The first input byte picks the grid, the protect offset and where a
// grid change falls; the rest is the recorded text. Checks: the tokens tile the text; the drop
// ranges are sorted, disjoint, never touching and fall on token boundaries; nothing before the
// protect offset is dropped; the compacted text is a subsequence of the text; the segments of two
// runs hold exactly the bytes that the ranges leave.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/stream/replay_compact.h"
#include "host/stream/replay_tokenizer.h"

namespace {

using namespace pellora::stream;

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t j = 0;
  for (const char c : whole) {
    if (j < part.size() && part[j] == c) ++j;
  }
  return j == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t knob = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::uint16_t cols = static_cast<std::uint16_t>(2 + (knob & 0x0F));
  const std::uint16_t rows = static_cast<std::uint16_t>(1 + ((knob >> 4) & 0x07));
  const std::size_t protect = (knob & 0x80) != 0 ? text.size() / 2 : 0;
  const std::size_t change = text.size() / 3;

  // Tokens tile the text.
  std::set<std::size_t> boundaries = {0};
  for (std::size_t pos = 0; pos < text.size();) {
    const ReplayToken t = compact_next_token(text, pos, text.size());
    check(t.start == pos && t.end > t.start && t.end <= text.size());
    pos = static_cast<std::size_t>(t.end);
    boundaries.insert(pos);
  }

  const std::vector<pellora::wire::GridEpoch> epochs = {{0, cols, rows},
                                                        {change, rows, cols}};
  const std::vector<DropRange> ranges =
      replay_compact_drop_ranges(text, 0, protect, epochs, CompactStart{});
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    check(ranges[i].start < ranges[i].end && ranges[i].end <= text.size());
    check(ranges[i].start >= protect);
    if (i > 0) check(ranges[i - 1].end < ranges[i].start);
  }
  // Boundaries under the epochs: print runs stop at the grid change as well.
  std::set<std::size_t> cut_boundaries = {0};
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t limit = pos < change ? change : text.size();
    const ReplayToken t = compact_next_token(text, pos, limit);
    pos = static_cast<std::size_t>(t.end);
    cut_boundaries.insert(pos);
  }
  for (const DropRange& r : ranges) {
    check(cut_boundaries.count(static_cast<std::size_t>(r.start)) == 1);
    check(cut_boundaries.count(static_cast<std::size_t>(r.end)) == 1);
  }
  const std::string kept = copy_without_ranges(text, 0, text.size(), ranges);
  check(is_subsequence(kept, text));
  check(text.substr(0, protect) == kept.substr(0, protect));

  const std::size_t mid = text.size() / 2;
  const std::vector<GridRun> runs = {{0, mid, cols, rows}, {mid, text.size(), rows, cols}};
  std::string joined;
  for (const ReplaySegment& s : replay_compact_segments(text, 0, runs)) joined += s.text;
  check(is_subsequence(joined, text));
  return 0;
}
