// Tables for the replay compaction model and its grid: token classes, draw groups, SGR bits,
// tracked modes and the grid's cell operations.
#include "host/stream/replay_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::stream {
namespace {

// Feeds terminal text token by token into the compaction model and checks both the effect reported
// for each token and the state left behind. Each draw effect carries a group id, the grid
// remembers which group owns a cell, and the book records which groups are visible and how they
// are linked. The later tests skip the tokenizer and drive the grid functions directly on small
// screens, with the book passed alongside to collect marks and links.
struct Fed {
  std::vector<TokenEffect> effects;
  CompactionModel model;
};

// Runs until the text ends or the model gives up, so there can be fewer effects than tokens. The
// loop moves on by token end, which relies on each token taking at least one byte.
Fed feed_all(const std::string& text, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  Fed fed{{}, compact_model_new(cols, rows, true, false, 1)};
  // Treats the whole text as lying behind the prefix, so that tokens are classed by their own
  // content.
  fed.model.before_prefix_end = false;
  std::size_t pos = 0;
  while (pos < text.size() && !fed.model.gave_up) {
    const ReplayToken t = compact_next_token(text, pos, text.size());
    fed.effects.push_back(compact_model_feed(fed.model, text, t));
    pos = static_cast<std::size_t>(t.end);
  }
  return fed;
}

const std::string kAlt = "\x1b[?1049h";

TEST(ReplayModel, TokenClassesMatchTheTable) {
  // The bits and all_known fields are compared for the modes class alone; other rows leave them at
  // zero.
  struct Case {
    const char* what;
    std::string before;  // fed first
    std::string token;   // the last token's class is checked
    EffectClass cls;
    std::uint16_t bits = 0;
    std::uint8_t all_known = 0;
  };
  // The bits cover the tracked modes of a sequence, while all_known tells whether it held nothing
  // else. "?25;1234h" therefore gives 0x01 with 0. Adding 1049 to a cursor mode moves the sequence
  // to the state class.
  const std::vector<Case> cases = {
      {"main screen SGR", "", "\x1b[1m", EffectClass::barrier},
      {"main screen text", "", "abc", EffectClass::barrier},
      {"alt entry itself", "", kAlt, EffectClass::barrier},
      {"alt exit itself", kAlt, "\x1b[?1049l", EffectClass::barrier},
      {"alt text", kAlt + "\x1b[1;1H", "abc", EffectClass::draw},
      {"alt SGR", kAlt, "\x1b[1m", EffectClass::attributes},
      {"cursor hide", kAlt, "\x1b[?25l", EffectClass::modes, 0x01, 1},
      {"cursor hide and unknown mode", kAlt, "\x1b[?25;1234h", EffectClass::modes, 0x01, 0},
      {"autowrap alone", kAlt, "\x1b[?7h", EffectClass::transparent},
      {"alt set again with cursor", kAlt, "\x1b[?1049;25h", EffectClass::state},
      {"modify other keys", kAlt, "\x1b[>4;2m", EffectClass::modes, 0x40, 1},
      {"other > m", kAlt, "\x1b[>1m", EffectClass::transparent},
      {"cursor save", kAlt, "\x1b" "7", EffectClass::state},
      {"mode request", kAlt, "\x1b[?25$p", EffectClass::state},
      {"OSC", kAlt, "\x1b]0;t\x07", EffectClass::transparent},
      {"bell", kAlt, "\x07", EffectClass::transparent},
      {"carriage return", kAlt, "\r", EffectClass::draw},
      {"selective erase", kAlt, "\x1b[?2J", EffectClass::draw},
      {"scroll left", kAlt, "\x1b[2 @", EffectClass::draw},
      {"soft reset", kAlt, "\x1b[!p", EffectClass::state},
      {"margins", kAlt, "\x1b[2;10r", EffectClass::transparent},
      {"invalid", kAlt, "\x1b[1\x18", EffectClass::barrier},
      {"sub-parameter in a cursor move", kAlt, "\x1b[1:2H", EffectClass::barrier},
  };
  for (const Case& c : cases) {
    const Fed fed = feed_all(c.before + c.token);
    ASSERT_FALSE(fed.effects.empty()) << c.what;
    const TokenEffect& e = fed.effects.back();
    EXPECT_EQ(e.cls, static_cast<std::uint8_t>(c.cls)) << c.what;
    if (c.cls == EffectClass::modes) {
      EXPECT_EQ(e.mode_bits, c.bits) << c.what;
      EXPECT_EQ(e.all_known, c.all_known) << c.what;
    }
  }
}

// The seven tokens are alternate entry, move, "hello", home, clear, move and "other". The first
// move shares the id of "hello", so positioning and text stay or go together.
TEST(ReplayModel, PositionedTextSharesOneDrawGroupAndAClearHidesIt) {
  const Fed fed = feed_all(kAlt + "\x1b[5;10Hhello\x1b[H\x1b[2J\x1b[1;1Hother");
  ASSERT_EQ(fed.effects.size(), 7u);
  EXPECT_EQ(fed.effects[1].value, fed.effects[2].value);
  const DrawId hello = fed.effects[2].value;
  // Finishing changes the model, so it works on a copy of the const result.
  CompactionModel model = fed.model;
  compact_model_finish(model);
  // Ids count from 1 and the visible table from 0, hence the minus one. The clear removed "hello"
  // before the end, so only "other" is still on the grid.
  EXPECT_EQ(model.book.visible[hello - 1], 0);
  EXPECT_EQ(model.book.visible[fed.effects[6].value - 1], 1);
}

TEST(ReplayModel, LosingTrackMarksEverythingDrawnVisible) {
  struct Case {
    const char* what;
    std::string prelude;
    std::string tail;
    bool flushed;
  };
  // The two LF rows differ only in the prelude: once newline mode is known to be off, the line
  // feed can be followed. In the last two rows, selecting the line drawing set does no harm by
  // itself, as going back to ASCII before x avoids the flush.
  const std::vector<Case> cases = {
      {"LF with newline mode unknown", "", "\r\nmore", true},
      {"LF with newline mode off", "\x1b[20l", "\r\nmore", false},
      {"U+0101 is not followed", "", "\xc4\x81", true},
      {"U+00E9 is followed", "", "\xc3\xa9", false},
      {"CJK is not followed", "", "\xe4\xb8\xad", true},
      {"line drawing set", "", "\x1b(0x", true},
      {"back to ASCII", "", "\x1b(0\x1b(Bx", false},
  };
  for (const Case& c : cases) {
    const std::string text = kAlt + c.prelude + "\x1b[1;1Hfirst" + c.tail;
    const Fed fed = feed_all(text);
    // Zero is no draw id, so it shows that no token started at "first".
    DrawId first = 0;
    for (const TokenEffect& e : fed.effects) {
      if (e.start == text.find("first")) first = e.value;
    }
    ASSERT_NE(first, 0u) << c.what;
    // Before the end nothing is visible unless a flush marked it.
    EXPECT_EQ(fed.model.book.visible[first - 1], c.flushed ? 1 : 0) << c.what;
    // A flush leaves the screen clean, so the two outcomes go together.
    EXPECT_EQ(fed.model.screen->clean, c.flushed) << c.what;
  }
}

TEST(ReplayModel, RepeatDrawsOnlyAfterAFollowedPrintRun) {
  // "ab" leaves the zero-based column at 2 and the repeat adds 3, giving 5. In the second stream
  // an SGR stands between them, so the repeat draws nothing and the column stays 2.
  Fed after_print = feed_all(kAlt + "\x1b[1;1Hab\x1b[3b");
  EXPECT_EQ(after_print.model.screen->col, 5);
  Fed after_other = feed_all(kAlt + "\x1b[1;1Hab\x1b[m\x1b[3b");
  EXPECT_EQ(after_other.model.screen->col, 2);
}

TEST(ReplayModel, RestoreWithoutSaveAndAfterScrollOffLeavesCursorUnknown) {
  Fed no_save = feed_all(kAlt + "\x1b[5;5H\x1b" "8");
  EXPECT_FALSE(no_save.model.screen->col_known);
  EXPECT_TRUE(no_save.model.book.links.empty());
  // The cursor is saved on the last row, and the line feed then scrolls the screen, so the saved
  // row no longer names the same line. Newline mode is switched off first so that the line feed
  // itself is followed.
  Fed scrolled = feed_all(kAlt + "\x1b[20l\x1b[24;1H\x1b" "7\n\x1b" "8", 80, 24);
  EXPECT_FALSE(scrolled.model.screen->row_known);
  // Nothing scrolls here, so the restore brings back row 3, column 4, which is 2 and 3 counted
  // from zero.
  Fed kept = feed_all(kAlt + "\x1b[20l\x1b[3;4H\x1b" "7\x1b[1;1H\x1b" "8", 80, 24);
  EXPECT_TRUE(kept.model.screen->row_known);
  EXPECT_EQ(kept.model.screen->row, 2);
  EXPECT_EQ(kept.model.screen->col, 3);
}

TEST(ReplayModel, ResizeUnsettlesEveryCell) {
  Fed fed = feed_all(kAlt + "\x1b[1;1Hx");
  // After a resize neither the cursor column nor the content of a cell can be relied on, so the
  // whole new grid is unsettled.
  compact_model_resize(fed.model, 100, 30);
  const ModelScreen& s = *fed.model.screen;
  EXPECT_FALSE(s.col_known);
  EXPECT_EQ(s.cols, 100);
  for (const auto u : s.unsettled) ASSERT_EQ(u, 1);
}

TEST(ReplayModel, SgrBitsMatchTheTable) {
  struct Case {
    std::string bytes;
    std::uint32_t set;
    std::uint32_t touched;
  };
  std::string many;
  // Joins 33 ones with semicolons, one more than the 32 parameters the parser takes.
  for (int i = 0; i < 33; ++i) many += i ? ";1" : "1";
  // In "38;2;1;2;3;1" the colour takes three values and gives 0x3, then the last 1 adds bold,
  // 0x40, for 0x43. An indexed colour sets just 0x1. The overlong list sets nothing for certain
  // but touches all sixteen bits.
  const std::vector<Case> cases = {
      {"38;5;1", 0x1, 0x1},
      {"38;2;1;2;3;1", 0x43, 0x43},
      {"38:2::1:2:3", 0x3, 0x3},
      {"", 0xFFFF, 0xFFFF},
      {"38;3;1;2;3;4;1", 0x40, 0x40},
      {"38;0;1;2;3;4;5;1", 0x40, 0x40},
      {"48;3;1", 0, 0},
      {"6", 0, 0},
      {"1;4;7", 0xA40, 0xA40},
      {"22", 0xC0, 0xC0},
      {"58;5;3", 0x10, 0x10},
      {"49", 0xC, 0xC},
      {many, 0, 0xFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sgr_effect_bits(c.bytes), std::make_pair(c.set, c.touched)) << c.bytes;
  }
}

TEST(ReplayModel, TrackedModesHaveBits) {
  // Modes that replace one another share a bit, such as 9 with 1003 and 1006 with 1016. Zero marks
  // a mode that is not tracked this way.
  const std::vector<std::pair<std::uint32_t, std::uint16_t>> cases = {
      {25, 0x01}, {2026, 0x02}, {9, 0x04},    {1003, 0x04}, {1006, 0x08},
      {1016, 0x08}, {1004, 0x10}, {2004, 0x20}, {1049, 0},   {7, 0}};
  for (const auto& [mode, bit] : cases) EXPECT_EQ(dec_private_mode_flag(mode), bit) << mode;
}

TEST(ReplayModelGrid, PrintAtTheLastColumnWaitsThenWraps) {
  DrawBook book;
  book.visible.assign(2, 0);
  ModelScreen s = screen_new(4, 3);
  cursor_set(s, true, 3, true, 0);
  ASSERT_TRUE(screen_print_cell(s, book, true, 1));
  // Column 4 is one past the last cell of a four-column row and stands for a pending wrap. The
  // next print goes to row 1, column 0, and leaves the cursor at 1.
  EXPECT_EQ(s.col, 4);
  ASSERT_TRUE(screen_print_cell(s, book, true, 1));
  EXPECT_EQ(s.row, 1);
  EXPECT_EQ(s.col, 1);
  EXPECT_EQ(s.row_owners[1], 1u);

  ModelScreen n = screen_new(4, 3);
  cursor_set(n, true, 3, true, 0);
  // With wrapping off, the second print lands on the last cell again, so group 2 takes it from
  // group 1 and the row stays 0.
  screen_print_cell(n, book, false, 1);
  screen_print_cell(n, book, false, 2);
  EXPECT_EQ(n.owners[3], 2u);
  EXPECT_EQ(n.row, 0);

  ModelScreen unknown = screen_new(4, 3);
  // With no known cursor there is no cell to claim, so the print is refused and the grid is left
  // untouched.
  EXPECT_FALSE(screen_print_cell(unknown, book, true, 1));
  EXPECT_TRUE(unknown.clean);
}

TEST(ReplayModelGrid, ClaimLinksOnlyUnsettledCells) {
  DrawBook book;
  // Ids index this table minus one, so it must reach the highest id used, here 9.
  book.visible.assign(9, 0);
  ModelScreen s = screen_new(4, 2);
  // Overwriting a settled cell needs nothing from its old owner, so no link arises.
  screen_set_cell(s, 0, 0, 5);
  screen_claim_cell(s, book, 0, 0, 9);
  EXPECT_TRUE(book.links.empty());
  s.unsettled[s.at(0, 0)] = 1;
  screen_claim_cell(s, book, 0, 0, 9);
  // The repeated claim must not add a second link from 9 to 5.
  screen_claim_cell(s, book, 0, 0, 9);
  ASSERT_EQ(book.links.size(), 1u);
  EXPECT_EQ(book.links[0], std::make_pair(DrawId{9}, DrawId{5}));
  EXPECT_EQ(s.owners[0], 9u);
}

TEST(ReplayModelGrid, ScrollingARegionMovesOwnersAndLinks) {
  DrawBook book;
  book.visible.assign(20, 0);
  ModelScreen s = screen_new(2, 8);
  for (std::int64_t r = 0; r < 8; ++r) {
    screen_set_cell(s, 0, r, static_cast<DrawId>(r + 1));
    screen_set_cell(s, 1, r, static_cast<DrawId>(r + 1));
  }
  s.unsettled[s.at(0, 3)] = 1;
  // Rows 2 to 5 move up by one. Row 3, owned by 4, lands on row 2 with its unsettled mark, and row
  // 5 becomes a fresh, settled blank.
  screen_scroll_region(s, book, 2, 5, -1, 10);
  EXPECT_EQ(s.unsettled[s.at(0, 2)], 1);
  EXPECT_EQ(s.owners[s.at(0, 2)], 10u);
  EXPECT_EQ(s.owners[s.at(0, 5)], 10u);
  EXPECT_EQ(s.unsettled[s.at(0, 5)], 0);
  std::vector<DrawId> targets;
  for (const auto& [from, to] : book.links) {
    EXPECT_EQ(from, 10u);
    targets.push_back(to);
  }
  // Group 10 now owns the moved cells and depends on the groups that drew them, 4, 5 and 6. Group
  // 3 left the region and gets no link, and the two cells of a row give one link between them.
  EXPECT_EQ(targets, (std::vector<DrawId>{4, 5, 6}));

  // A line feed at the bottom of a region starting at row 0 keeps the line that leaves.
  DrawBook top_book;
  top_book.visible.assign(3, 0);
  ModelScreen t = screen_new(2, 2);
  screen_set_cell(t, 0, 0, 1);
  screen_scroll_up_one(t, top_book, 2);
  EXPECT_EQ(top_book.visible[0], 1);
  EXPECT_TRUE(t.scrolled_off);
}

TEST(ReplayModelGrid, InsertingCellsPushesOffTheEnd) {
  DrawBook book;
  book.visible.assign(90, 0);
  ModelScreen s = screen_new(80, 1);
  for (std::int64_t c = 0; c < 80; ++c) screen_set_cell(s, c, 0, static_cast<DrawId>(c + 1));
  screen_shift_cells(s, book, 0, 5, 3, 85);
  // Inserting three cells pushes out columns 77 to 79, owned by groups 78 to 80, which sit at
  // indexes 77 to 79.
  EXPECT_EQ(book.visible[77], 0);
  ModelScreen touched = s;
  touched.touch = true;
  // The copy was already shifted, so its owners are set again before the second insertion. With
  // touch set, the groups pushed out are marked visible.
  for (std::int64_t c = 0; c < 80; ++c) screen_set_cell(touched, c, 0, static_cast<DrawId>(c + 1));
  screen_shift_cells(touched, book, 0, 5, 3, 85);
  EXPECT_EQ(book.visible[77], 1);
  EXPECT_EQ(book.visible[78], 1);
  EXPECT_EQ(book.visible[79], 1);
}

TEST(ReplayModelGrid, FlushOnACleanScreenOnlyMarksTheGroup) {
  DrawBook book;
  book.visible.assign(3, 0);
  ModelScreen s = screen_new(3, 3);
  // The grid is new and clean, so only group 2 is marked, at index 1, and no cell becomes
  // unsettled.
  screen_flush(s, book, 2);
  EXPECT_EQ(book.visible, (std::vector<std::uint8_t>{0, 1, 0}));
  EXPECT_EQ(s.unsettled[0], 0);
}

}  // namespace
}  // namespace pellora::stream
