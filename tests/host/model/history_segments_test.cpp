// Splitting retained output by grid epochs, the merge of replay runs, and the trim of the front of
// retained output with what it leaves in the mode journal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/model/history_segments.h"

namespace pellora::stream {
namespace {

using wire::GridEpoch;

std::string joined(const std::vector<ReplaySegment>& segments) {
  std::string out;
  for (const ReplaySegment& s : segments) out += s.text;
  return out;
}

ModeJournal fed(std::string_view text) {
  ModeJournal j;
  mode_journal_feed(j, text);
  return j;
}

TEST(GridEpochRuns, SplitsByEpochs) {
  struct Case {
    const char* what;
    std::uint64_t n;
    std::vector<GridEpoch> epochs;
    std::uint64_t base;
    std::vector<GridRun> runs;
  };
  const Case cases[] = {
      {"nothing to cover", 0, {{0, 80, 24}}, 0, {}},
      {"no epoch: the default grid", 10, {}, 0, {{0, 10, 120, 30}}},
      {"the worked example", 10, {{100, 80, 24}, {105, 100, 30}}, 100,
       {{0, 0, 120, 30}, {0, 5, 80, 24}, {5, 10, 100, 30}}},
      {"first epoch with the default grid adds no empty run", 5, {{0, 120, 30}}, 0, {{0, 5, 120, 30}}},
      {"an unchanged grid still cuts", 10, {{0, 80, 24}, {4, 80, 24}}, 0,
       {{0, 0, 120, 30}, {0, 4, 80, 24}, {4, 10, 80, 24}}},
      {"an epoch at the very end gives a final empty run", 10, {{0, 80, 24}, {10, 100, 30}}, 0,
       {{0, 0, 120, 30}, {0, 10, 80, 24}, {10, 10, 100, 30}}},
      {"an unchanged epoch at the end adds nothing", 10, {{0, 80, 24}, {10, 80, 24}}, 0,
       {{0, 0, 120, 30}, {0, 10, 80, 24}}},
      {"epochs before the base give the starting grid", 30,
       {{0, 80, 24}, {50, 90, 20}, {120, 100, 30}}, 100, {{0, 20, 90, 20}, {20, 30, 100, 30}}},
      {"epochs past the end are not reached", 10, {{0, 80, 24}, {50, 100, 30}}, 0,
       {{0, 0, 120, 30}, {0, 10, 80, 24}}},
      {"two changes at one offset", 10, {{0, 80, 24}, {3, 90, 20}, {3, 100, 30}}, 0,
       {{0, 0, 120, 30}, {0, 3, 80, 24}, {3, 3, 90, 20}, {3, 10, 100, 30}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grid_epoch_runs(c.n, c.epochs, c.base, 120, 30), c.runs) << c.what;
  }
}

TEST(GridEpochRuns, Utf8FormMovesCutsToCharacterBoundaries) {
  // "a" "é" (bytes 1-2) " " "€" (bytes 4-6)
  const std::string text = "a\xC3\xA9 \xE2\x82\xAC";
  struct Case {
    const char* what;
    std::vector<GridEpoch> epochs;
    std::vector<GridRun> runs;
  };
  const Case cases[] = {
      {"inside é: moved to its end", {{0, 80, 24}, {2, 90, 20}},
       {{0, 0, 120, 30}, {0, 3, 80, 24}, {3, 7, 90, 20}}},
      {"on a boundary: kept", {{0, 80, 24}, {3, 90, 20}},
       {{0, 0, 120, 30}, {0, 3, 80, 24}, {3, 7, 90, 20}}},
      {"inside the last character: moved to the end", {{0, 80, 24}, {6, 90, 20}},
       {{0, 0, 120, 30}, {0, 7, 80, 24}, {7, 7, 90, 20}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grid_epoch_runs_utf8(text.size(), c.epochs, 0, 120, 30, text), c.runs) << c.what;
  }
  // The byte form cuts where the epoch says.
  EXPECT_EQ(grid_epoch_runs(text.size(), cases[0].epochs, 0, 120, 30),
            (std::vector<GridRun>{{0, 0, 120, 30}, {0, 2, 80, 24}, {2, 7, 90, 20}}));
}

TEST(ReplayCompactSegments, KeepsEveryByteAndMergesRunsOfOneGrid) {
  const std::string text = "abcdefgh";
  struct Case {
    const char* what;
    std::vector<GridRun> runs;
    std::vector<ReplaySegment> segments;
  };
  const Case cases[] = {
      {"two runs of one grid", {{0, 3, 80, 24}, {3, 8, 80, 24}}, {{"abcdefgh", 80, 24}}},
      {"grids A, B, A", {{0, 2, 80, 24}, {2, 5, 90, 20}, {5, 8, 80, 24}},
       {{"ab", 80, 24}, {"cde", 90, 20}, {"fgh", 80, 24}}},
      {"an empty run still carries its grid", {{0, 0, 120, 30}, {0, 8, 80, 24}, {8, 8, 90, 20}},
       {{"", 120, 30}, {"abcdefgh", 80, 24}, {"", 90, 20}}},
      {"an empty run of the same grid adds nothing", {{0, 4, 80, 24}, {4, 4, 80, 24}, {4, 8, 80, 24}},
       {{"abcdefgh", 80, 24}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(replay_compact_segments(text, 0, c.runs), c.segments) << c.what;
  }
}

TEST(ReplayTailSegments, CutLandsOnANearbyEscOrStaysPut) {
  // 20,000 plain bytes, keep 10,000: the plain cut is at 10,000.
  constexpr std::size_t kLen = 20000;
  constexpr std::size_t kKeep = 10000;
  struct Case {
    const char* what;
    std::ptrdiff_t esc_at;  // -1: no ESC
    std::size_t cut;
  };
  const Case cases[] = {
      {"no ESC", -1, 10000},
      {"ESC right at the cut", 10000, 10000},
      {"ESC shortly after", 10100, 10100},
      {"ESC at the last byte of the window", 10000 + 4095, 14095},
      {"ESC just past the window", 10000 + 4096, 10000},
      {"ESC far on (the next prompt)", 19990, 10000},
      {"ESC before the cut is not looked for", 9000, 10000},
  };
  for (const Case& c : cases) {
    std::string text(kLen, 'x');
    if (c.esc_at >= 0) text.replace(static_cast<std::size_t>(c.esc_at), 3, "\x1b[m");
    ModeJournal journal;
    EXPECT_EQ(replay_tail_segments(text, kLen, {}, journal, kKeep), (TailCut{true, c.cut})) << c.what;
  }
}

TEST(ReplayTailSegments, CharactersAndJournal) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t keep;
    TailCut cut;
    std::string prefix_after;
  };
  // "é" is two bytes: 4 of them make 8 bytes.
  const std::string e4 = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const Case cases[] = {
      {"short enough: no cut", "abc", 3, {false, 0}, ""},
      {"cut inside a character moves to its end", e4, 5, {true, 4}, ""},
      {"inside a character no ESC is searched", e4 + "\x1b[?1h", 10, {true, 4}, ""},
      {"the journal takes in the cut bytes", "\x1b[?2004h" + std::string(100, 'x') + "\x1b[?1h", 50,
       {true, 108}, "\x1b[?2004h"},
      {"a cut inside a sequence stays put with no ESC after it",
       "ab\x1b[?2004h" + std::string(20, 'x'), 26, {true, 4}, ""},
      {"keep 0 drops everything", "abc", 0, {true, 3}, ""},
  };
  for (const Case& c : cases) {
    ModeJournal journal;
    EXPECT_EQ(replay_tail_segments(c.text, c.text.size(), {}, journal, c.keep), c.cut) << c.what;
    EXPECT_EQ(mode_journal_prefix(journal), c.prefix_after) << c.what;
  }
}

TEST(ReplayTailSegments, MainScreenDiscardsTheCutAndSavedSegments) {
  ModeJournal journal;
  journal.savedSegments = {{"old", 80, 24}};
  const std::string text = "\x1b[?1049h" + std::string(1000, 'a') + "\x1b[?1049l" + std::string(1000, 'b');
  // The cut part enters and leaves the alternate screen: nothing is saved.
  const TailCut cut = replay_tail_segments(text, text.size(), {}, journal, 500);
  EXPECT_TRUE(cut.cut);
  EXPECT_FALSE(mode_journal_alt_screen(journal));
  EXPECT_TRUE(journal.savedSegments.empty());
}

TEST(ReplayTailSegments, AlternateScreenKeepsSevenEighthsAndSavesTheCut) {
  constexpr std::size_t kBudget = 2097152;
  const std::string enter = "\x1b[?1049h";
  ModeJournal journal = fed(enter);
  const std::string prefix = mode_journal_prefix(journal);
  ASSERT_EQ(prefix, enter);

  std::string text(3000000, 'x');
  const std::vector<GridEpoch> epochs = {{0, 120, 30}, {500000, 100, 30}};
  const TailCut cut = replay_tail_segments(text, text.size(), epochs, journal, kBudget);
  ASSERT_TRUE(cut.cut);
  EXPECT_EQ(text.size() - cut.length, 1835008u);
  // The saved part starts with the modes in force before it, then the cut bytes split by grid.
  ASSERT_EQ(journal.savedSegments.size(), 2u);
  EXPECT_TRUE(journal.savedSegments[0] == (ReplaySegment{prefix + std::string(500000, 'x'), 120, 30}));
  EXPECT_EQ(journal.savedSegments[1].cols, 100);
  EXPECT_EQ(journal.savedSegments[1].text.size(), cut.length - 500000);
  EXPECT_EQ(mode_journal_prefix(journal), enter);

  // A second cut appends without a second prefix, while the total stays within 2 MiB.
  const std::string more(700000, 'y');
  text = text.substr(cut.length) + more;
  const TailCut second = replay_tail_segments(text, 3000000 + more.size(), epochs, journal, kBudget);
  ASSERT_TRUE(second.cut);
  EXPECT_EQ(second.length, 700000u);
  EXPECT_EQ(journal.savedSegments.size(), 2u);
  EXPECT_EQ(joined(journal.savedSegments).size(), prefix.size() + 1164992u + 700000u);
  EXPECT_EQ(joined(journal.savedSegments).rfind(enter, 0), 0u);

  // The third pushes the saved part past 2 MiB: it is dropped entirely.
  text = text.substr(second.length) + more;
  ASSERT_TRUE(replay_tail_segments(text, 3000000 + 2 * more.size(), epochs, journal, kBudget).cut);
  EXPECT_TRUE(journal.savedSegments.empty());

  // And the next starts over with the prefix.
  text = text.substr(700000) + std::string(300000, 'z');
  ASSERT_TRUE(replay_tail_segments(text, 3000000 + 2 * more.size() + 300000, epochs, journal, kBudget).cut);
  ASSERT_EQ(journal.savedSegments.size(), 1u);
  EXPECT_EQ(journal.savedSegments[0].text.size(), prefix.size() + 300000u);
  EXPECT_EQ(journal.savedSegments[0].text.rfind(enter, 0), 0u);
  EXPECT_EQ(journal.savedSegments[0].cols, 100);
}

// Full-screen frames at 120 x 30: every row positioned and redrawn, the cursor hidden and shown.
std::string frames(std::size_t bytes, const std::string& cell) {
  std::string text;
  for (int frame = 0; text.size() < bytes; ++frame) {
    text += "\x1b[?25l";
    for (int row = 1; row <= 30; ++row) {
      text += "\x1b[" + std::to_string(row) + ";1H";
      for (int c = 0; c < 40; ++c) text += cell;
      text += std::to_string(frame % 10);
    }
    text += "\x1b[?25h";
  }
  return text;
}

TEST(ReplayTailSegments, TrimmedFramesAreCompactedOrDroppedPastTheBudget) {
  struct Case {
    const char* what;
    std::string cell;
    bool kept;
  };
  const Case cases[] = {
      {"ASCII frames compact to about one frame", "ab", true},
      {"CJK frames cannot be followed and overflow the budget", "\xe4\xb8\xad", false},
  };
  for (const Case& c : cases) {
    ModeJournal journal = fed("\x1b[?1049h");
    const std::string text = frames(3000000, c.cell);
    const TailCut cut = replay_tail_segments(text, text.size(), {}, journal, 65536);
    ASSERT_TRUE(cut.cut) << c.what;
    EXPECT_EQ(journal.savedSegments.empty(), !c.kept) << c.what;
    if (!c.kept) continue;
    const std::string saved = joined(journal.savedSegments);
    EXPECT_LE(saved.size(), kSavedSegmentsBudget) << c.what;
    EXPECT_LT(saved.size(), 20000u) << c.what;
    EXPECT_EQ(saved.rfind("\x1b[?1049h", 0), 0u) << c.what;
    EXPECT_EQ(journal.saved_compacted_bytes, saved.size()) << c.what;
  }
}

TEST(ReplayTailSegments, SmallTrimsAppendUntilTheSavedTextGrowsByHalf) {
  ModeJournal journal = fed("\x1b[?1049h");
  // Frames the model cannot follow stay whole, so the saved text is large next to each trim.
  const std::string all = frames(200000, "\xe4\xb8\xad") + frames(400000, "ab");
  constexpr std::size_t kKeep = 65536;
  std::size_t front = 0;
  std::size_t end = 260000;
  const TailCut first =
      replay_tail_segments(std::string_view(all).substr(front, end - front), end, {}, journal, kKeep);
  ASSERT_TRUE(first.cut);
  front += first.length;
  std::size_t compactions = 0;
  std::size_t appends = 0;
  std::size_t folds = 0;
  std::size_t last = journal.saved_compacted_bytes;
  ASSERT_GT(last, 0u);
  while (end + 2200 <= all.size()) {
    end += 2200;
    const std::string_view view = std::string_view(all).substr(front, end - front);
    const TailCut cut = replay_tail_segments(view, end, {}, journal, kKeep);
    if (!cut.cut) continue;
    front += cut.length;
    ++folds;
    const std::size_t total = joined(journal.savedSegments).size();
    last = journal.saved_compacted_bytes;
    if (total == last) {
      ++compactions;
    } else {
      ++appends;
      EXPECT_GT(total, last);
      EXPECT_LT(total, last + last / 2);
    }
  }
  EXPECT_GT(compactions, 0u);
  EXPECT_GT(appends, 0u);
  EXPECT_LT(compactions, folds);
  // Whatever was left uncompacted still replays: the whole is a subsequence led by the prefix.
  EXPECT_EQ(joined(journal.savedSegments).rfind("\x1b[?1049h", 0), 0u);
}

// Uncompacted growth that would pass the budget before the saved text has grown by half is
// compacted first: only what is still too large after compaction is dropped.
TEST(ReplayTailSegments, GrowthPastTheBudgetIsCompactedBeforeAnythingIsDropped) {
  ModeJournal journal = fed("\x1b[?1049h");
  // Frames the model cannot follow stay whole; the frames after them compact to about one.
  const std::string unfollowed = frames(1600000, "\xe4\xb8\xad");
  const std::string all = unfollowed + frames(800000, "ab");
  constexpr std::size_t kKeep = 65536;
  const std::size_t first_end = 1500000;
  const TailCut first = replay_tail_segments(std::string_view(all).substr(0, first_end), first_end,
                                             {}, journal, kKeep);
  ASSERT_TRUE(first.cut);
  const std::size_t last = journal.saved_compacted_bytes;
  ASSERT_EQ(joined(journal.savedSegments).size(), last);

  const std::size_t second_end = first_end + 680000;
  const TailCut second = replay_tail_segments(
      std::string_view(all).substr(first.length, second_end - first.length), second_end, {},
      journal, kKeep);
  ASSERT_TRUE(second.cut);
  // Appended as it came, the saved text would pass the budget without having grown by half.
  ASSERT_GT(last + second.length, kSavedSegmentsBudget);
  ASSERT_LT(last + second.length, last + last / 2);

  const std::string saved = joined(journal.savedSegments);
  ASSERT_FALSE(saved.empty());
  EXPECT_LE(saved.size(), kSavedSegmentsBudget);
  EXPECT_EQ(journal.saved_compacted_bytes, saved.size());
  EXPECT_EQ(saved.rfind("\x1b[?1049h", 0), 0u);
  // The frames the model could not follow stay; those it could compacted to about one.
  EXPECT_GT(saved.size(), last);
  EXPECT_LT(saved.size(), unfollowed.size() + 20000);
}

}  // namespace
}  // namespace pellora::stream
