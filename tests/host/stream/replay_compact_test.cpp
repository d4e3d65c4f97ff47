// Drop-range tables for replay compaction and the segments built from them.
#include "host/stream/replay_compact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::stream {
namespace {

// Builds short terminal streams, asks for the byte ranges that can be dropped without changing the
// final screen, and compares the text left after cutting them out. The streams enter the alternate
// screen first, because main-screen output is kept whole. Later tests narrow what may go through a
// protected offset, grid changes and a prefix, and then check the copying and segment steps that
// use the ranges.
const std::string kAlt = "\x1b[?1049h";
// Gives the cursor a known place, so that a second run after it lands on the same cells as the
// first.
const std::string kHome = "\x1b[1;1H";

// Offsets below protect must survive; epochs name the grid size in force from a given offset.
std::string compacted(const std::string& text, std::size_t protect = 0,
                      std::vector<wire::GridEpoch> epochs = {}) {
  const auto ranges = replay_compact_drop_ranges(text, 0, protect, epochs, CompactStart{});
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // An empty range would cut nothing, so its start must lie strictly below its end.
    EXPECT_LT(ranges[i].start, ranges[i].end);
    if (i > 0) {
      // The strict comparison also refuses ranges that touch: [1,3) and [3,5) must arrive as
      // [1,5).
      EXPECT_LT(ranges[i - 1].end, ranges[i].start);
    }
  }
  return copy_without_ranges(text, 0, text.size(), ranges);
}

struct DropCase {
  const char* what;
  std::string text;
  std::string expect;
};

TEST(ReplayCompact, DropsMatchTheTable) {
  // In the overwritten row, YYY covers the same three cells as XXX, so XXX goes with one cursor
  // move. In "SGR with kept text between", bold stays although a reset follows, because X was
  // drawn with it. Where nothing is printed between the two, the bold goes.
  const std::vector<DropCase> cases = {
      {"main screen only", "\x1b[1mabc\r\n\x1b[?25l\x1b[?25h", "\x1b[1mabc\r\n\x1b[?25l\x1b[?25h"},
      {"alt drawing gone after exit", kAlt + kHome + "hello\x1b[?1049l", kAlt + "\x1b[?1049l"},
      {"overwritten text", kAlt + kHome + "XXX" + kHome + "YYY", kAlt + kHome + "YYY"},
      {"replaced SGR", kAlt + "\x1b[1m\x1b[0m", kAlt + "\x1b[0m"},
      {"SGR with kept text between", kAlt + kHome + "\x1b[1mX\x1b[0m",
       kAlt + kHome + "\x1b[1mX\x1b[0m"},
      {"SGR that touches nothing", kAlt + kHome + "X\x1b[6m", kAlt + kHome + "X"},
      {"replaced mode across drawing", kAlt + "\x1b[?25l" + kHome + "X\x1b[?25h",
       kAlt + kHome + "X\x1b[?25h"},
      {"mode kept across a save", kAlt + "\x1b[?25l\x1b" "7\x1b[?25h",
       kAlt + "\x1b[?25l\x1b" "7\x1b[?25h"},
      {"separation keeps runs apart", kAlt + kHome + "A\x1b[?25lB\x1b[?25h",
       kAlt + kHome + "A\x1b[?25lB\x1b[?25h"},
      {"a string closed by the next sequence",
       kAlt + "\x1b]0;t\x1b[?25l\r\nabc\x1b[?25h", kAlt + "\x1b]0;t\x1b[?25l\r\nabc\x1b[?25h"},
      // The erase that closes the title belongs to a drawing that is overwritten later; kept
      // alone it would run at the cursor the margins left (home) and erase XY.
      {"a drawing whose erase closes a string",
       kAlt + "\x1b[20l" + kHome + "XY\x1b[2;3r\x1b[5;1Habc\x1b]0;t\x1b[0J\x1b[r\x1b[5;1H\x1b[0Jz",
       kAlt + "\x1b[20l" + kHome + "XY\x1b[2;3r\x1b[5;1Habc\x1b]0;t\x1b[0J\x1b[r\x1b[5;1H\x1b[0Jz"},
      {"a string closed by BEL", kAlt + "\x1b]0;t\x07\x1b[?25l" + kHome + "abc\x1b[?25h",
       kAlt + "\x1b]0;t\x07" + kHome + "abc\x1b[?25h"},
      {"unended OSC at the end", kAlt + kHome + "XXX" + kHome + "YYY\x1b]0;never",
       kAlt + kHome + "YYY\x1b]0;never"},
      {"full reset leaves the alternate screen", kAlt + kHome + "XXX\x1b" "c" + "abc",
       kAlt + "\x1b" "cabc"},
  };
  for (const DropCase& c : cases) EXPECT_EQ(compacted(c.text), c.expect) << c.what;
}

TEST(ReplayCompact, MalformedInputIsABarrierForEverythingAfterIt) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"CAN in a CSI", "\x1b[1\x18"},
      {"DEL", "\x7f"},
      {"C1 in UTF-8", "\xc2\x85"},
      {"33 parameters", "\x1b[" + std::string(32, ';') + "H"},
      {"sub-parameter", "\x1b[1:2H"},
      {"OSC cut by CAN", "\x1b]0;t\x18"},
  };
  // ZZZ covers both XXX and YYY, so a well-formed stream would lose them. One bad token in the
  // middle keeps even YYY, which comes after it.
  for (const auto& [what, token] : bad) {
    const std::string text = kAlt + kHome + "XXX" + token + kHome + "YYY" + kHome + "ZZZ";
    EXPECT_EQ(compacted(text), text) << what;
  }
}

TEST(ReplayCompact, ProtectedTokensStay) {
  const std::string text = kAlt + kHome + "XXX" + kHome + "YYY\x1b[1m\x1b[0m";
  // Stepping back by the length of kHome gives the offset of the second cursor move, so XXX lies
  // below the protected offset. The bold sequence lies above it and still goes.
  const std::size_t second = text.find("YYY") - kHome.size();
  EXPECT_EQ(compacted(text, second), kAlt + kHome + "XXX" + kHome + "YYY\x1b[0m");
  EXPECT_EQ(compacted(text, text.size()), text);
}

TEST(ReplayCompact, AGridChangeKeepsWhatWasDrawnBeforeIt) {
  const std::string text = kAlt + kHome + "XXXYYY" + kHome + "ZZZZZZ";
  // The cut falls inside one printed run, between XXX and YYY. ZZZZZZ covers all six cells, yet
  // nothing goes once the grid changes there.
  const std::size_t cut = text.find("YYY");
  EXPECT_EQ(compacted(text, 0, {{0, 80, 24}, {cut, 100, 30}}), text);
  EXPECT_EQ(compacted(text, 0, {{0, 80, 24}}), kAlt + kHome + "ZZZZZZ");
}

TEST(ReplayCompact, CopyClipsRangesToTheWindow) {
  const std::string text = "0123456789";
  // The last range runs past the ten characters, and [1,3) starts before the window 2 to 9. That
  // window loses 2, 5 and 8, which leaves "3467".
  const std::vector<DropRange> ranges = {{1, 3}, {5, 6}, {8, 12}};
  EXPECT_EQ(copy_without_ranges(text, 0, 10, ranges), "03467");
  EXPECT_EQ(copy_without_ranges(text, 2, 9, ranges), "3467");
  EXPECT_EQ(copy_without_ranges(text, 9, 10, ranges), "");
  EXPECT_EQ(copy_without_ranges(text, 4, 4, ranges), "");
}

TEST(ReplayCompact, SegmentsMergeNeighboursOfOneGrid) {
  const std::string text = kAlt + kHome + "XXX" + kHome + "YYY";
  const std::size_t mid = text.find("YYY") - kHome.size();
  // Two adjoining runs of equal size become one segment, and XXX is dropped although its
  // replacement lies in the other run.
  const std::vector<GridRun> same = {{0, mid, 80, 24}, {mid, text.size(), 80, 24}};
  const auto merged = replay_compact_segments(text, 0, same);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, kAlt + kHome + "YYY");

  // The third run holds just the final Y. Its size equals the first run's but not its direct
  // neighbour's, so three segments remain.
  const std::size_t third = text.size() - 1;
  const std::vector<GridRun> aba = {
      {0, mid, 80, 24}, {mid, third, 100, 30}, {third, text.size(), 80, 24}};
  const auto split = replay_compact_segments(text, 0, aba);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[2].cols, 80);

  // The second run has no bytes but a new size. It must still give a segment, or the final resize
  // would be lost.
  const std::vector<GridRun> empty_change = {{0, text.size(), 80, 24}, {text.size(), text.size(), 90, 20}};
  const auto tail = replay_compact_segments(text, 0, empty_change);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1], (ReplaySegment{"", 90, 20}));
}

TEST(ReplayCompact, PrefixTokensAreBarriers) {
  const std::string text = kAlt + kHome + "XXX" + kHome + "YYY";
  // The prefix ends just before YYY, so XXX lies inside it and gives no range although YYY
  // overwrites it.
  const std::size_t prefix_end = text.find("YYY");
  EXPECT_TRUE(replay_compact_drop_ranges(text, prefix_end, 0, {}, CompactStart{}).empty());
}

}  // namespace
}  // namespace pellora::stream
