// A live session's retained text: the front drop of a screen clear, the trim after every chunk, the
// inline views at each full-screen level, replay sources, the tail text and directory reports.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/model/pty_session.h"
#include "host/model/history_segments.h"
#include "host/model/live_record.h"

namespace pellora::stream {
namespace {

using sessions::LiveSession;
using state::TuiMode;

LiveSession new_session(std::uint16_t cols = 120, std::uint16_t rows = 30) {
  state::TerminalSession record;
  record.id = "s";
  record.status = "running";
  return sessions::pty_session_new(std::move(record), nullptr, {}, nullptr, cols, rows, std::nullopt);
}

// What the pump does with a chunk: append it at the end offset, trim, advance the views.
void journal_chunk(LiveSession& s, std::string_view chunk, std::size_t budget = kRetainedTextBudget) {
  s.text.append(chunk);
  s.end_offset += chunk.size();
  session_text_trim(s, budget);
  inline_views_advance(s);
}

void journal_in_chunks(LiveSession& s, std::string_view text, std::size_t chunk = 4096) {
  for (std::size_t at = 0; at < text.size(); at += chunk) journal_chunk(s, text.substr(at, chunk));
}

// Plain shell output, `seq 1 N` style, of exactly n bytes.
std::string plain_lines(std::size_t n) {
  std::string out;
  out.reserve(n + 16);
  for (std::uint64_t k = 1; out.size() < n; ++k) out += std::to_string(k) + "\n";
  out.resize(n);
  return out;
}

ModeJournal fed(std::string_view text) {
  ModeJournal j;
  mode_journal_feed(j, text);
  return j;
}

TEST(LiveRecord, NewRecordStartsEmpty) {
  const LiveSession s = new_session(100, 30);
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(s.end_offset, 0u);
  EXPECT_EQ(s.stream_id.size(), 36u);
  EXPECT_NE(s.stream_id, new_session().stream_id);
  EXPECT_EQ(s.grid_epochs, (std::vector<wire::GridEpoch>{{0, 100, 30}}));
  EXPECT_EQ(s.base_journal, ModeJournal{});
  EXPECT_EQ(s.history_view.journal, ModeJournal{});
  EXPECT_EQ(s.tail_view.journal, ModeJournal{});
  EXPECT_EQ(s.history_view.applied, 0u);
  EXPECT_EQ(s.tail_view.applied, 0u);
  EXPECT_TRUE(s.tail_text.empty());
  EXPECT_FALSE(s.host_alt_screen || s.grid_in_stream || s.notice_pending || s.replaying ||
               s.keeper_hosted || s.notices.quiet);
}

TEST(LiveRecord, DropFrontTable) {
  // "ab" "é" "cd": é is bytes 2-3.
  const std::string text = "ab\xC3\xA9" "cd";
  struct Case {
    const char* what;
    std::size_t n;
    bool dropped;
    std::string left;
  };
  const Case cases[] = {
      {"nothing asked", 0, false, text},
      {"a clear at the very end drops nothing", text.size(), false, text},
      {"past the end", text.size() + 5, false, text},
      {"on a boundary", 2, true, "\xC3\xA9" "cd"},
      {"inside a character: moved to its end", 3, true, "cd"},
      {"the last byte", 5, true, "d"},
  };
  for (const Case& c : cases) {
    LiveSession s = new_session();
    journal_chunk(s, text);
    EXPECT_EQ(session_text_drop_front(s, c.n), c.dropped) << c.what;
    EXPECT_EQ(s.text.view(), c.left) << c.what;
    EXPECT_EQ(s.end_offset, text.size()) << c.what;
  }
  // Inside the last character the cut reaches the end: nothing is dropped.
  LiveSession s = new_session();
  journal_chunk(s, "ab\xE2\x82\xAC");
  EXPECT_FALSE(session_text_drop_front(s, 3));
  EXPECT_EQ(s.text.size(), 5u);
}

TEST(LiveRecord, DropFrontCarriesModesIntoTheJournalsAndRebasesViews) {
  LiveSession s = new_session();
  const std::string before = "\x1b[?2004h" "prompt$ ";
  const std::string after = "\x1b[2J\x1b[Hfresh";
  journal_chunk(s, before);
  // Views lag behind a clear: both start at 0 with the empty journal.
  s.history_view = {};
  s.tail_view = {};
  journal_chunk(s, after);
  s.tail_view.applied = 0;
  s.tail_view.journal = {};
  s.history_view.journal.savedSegments = {{"gone", 80, 24}};

  ASSERT_TRUE(session_text_drop_front(s, before.size()));
  EXPECT_EQ(s.text.view(), after);
  EXPECT_EQ(s.base_journal, fed(before));
  EXPECT_EQ(s.history_view.applied, 0u);
  EXPECT_EQ(s.tail_view.applied, 0u);
  EXPECT_EQ(s.history_view.journal, s.base_journal);  // saved segments emptied on the way
  EXPECT_EQ(s.tail_view.journal, s.base_journal);

  // A view past the drop keeps its journal and moves back.
  LiveSession t = new_session();
  journal_chunk(t, before + after);
  t.tail_view.applied = before.size() + 4;
  t.tail_view.journal = fed(before + after.substr(0, 4));
  ASSERT_TRUE(session_text_drop_front(t, 3));
  EXPECT_EQ(t.tail_view.applied, before.size() + 1);
  EXPECT_EQ(t.tail_view.journal, fed(before + after.substr(0, 4)));
}

TEST(LiveRecord, RebaseRestartsAViewInsideTheDroppedPart) {
  ModeJournal base = fed("\x1b[?1h");
  base.savedSegments = {{"saved", 80, 24}};
  struct Case {
    std::uint64_t applied;
    std::size_t n;
    std::uint64_t applied_after;
    bool from_base;
  };
  const Case cases[] = {{5, 10, 0, true}, {10, 10, 0, false}, {25, 10, 15, false}, {0, 0, 0, false}};
  for (const Case& c : cases) {
    InlineView view{fed("\x1b[?2004h"), c.applied};
    journal_rebase(view, c.n, base);
    EXPECT_EQ(view.applied, c.applied_after) << c.applied << " by " << c.n;
    EXPECT_EQ(view.journal, c.from_base ? base : fed("\x1b[?2004h")) << c.applied << " by " << c.n;
  }
}

TEST(LiveRecord, AdvanceToMovesForwardOnlyAndToCharacterBoundaries) {
  const std::string text = "\x1b[?1h" "a\xC3\xA9" "b";  // é at 6-7
  struct Case {
    std::uint64_t from;
    std::size_t point;
    std::uint64_t to;
  };
  const Case cases[] = {{0, 7, 8}, {0, 6, 6}, {4, 2, 4}, {0, text.size(), 0}, {0, 100, 0}};
  for (const Case& c : cases) {
    InlineView view{{}, c.from};
    view.journal.savedSegments = {{"x", 1, 1}};
    journal_advance_to(view, text, c.point);
    EXPECT_EQ(view.applied, c.to) << c.from << " to " << c.point;
    EXPECT_EQ(view.journal.savedSegments.empty(), c.to != c.from) << c.from << " to " << c.point;
    if (c.from == 0 && c.to > 0) {
      EXPECT_EQ(mode_journal_prefix(view.journal), "\x1b[?1h");
    }
  }
}

TEST(LiveRecord, TrimKeepsTheHistoryWhenAPromptFollowsPlainOutput) {
  // After seq-style output past the cap, the next prompt starts with an escape sequence; the trim
  // must not pull its cut all the way to it.
  const std::string plain = plain_lines(2 * 1024 * 1024 + 512 * 1024);
  const std::string prompt = "\x1b]133;A\x07$ ";
  struct Case {
    const char* what;
    std::size_t chunk;
  };
  for (const Case c : {Case{"pumped in 4 KiB chunks", 4096}, Case{"in one piece", plain.size()}}) {
    LiveSession s = new_session();
    journal_in_chunks(s, plain, c.chunk);
    journal_chunk(s, prompt);
    EXPECT_GE(s.text.size(), kRetainedTextBudget - 4096) << c.what;
    EXPECT_LE(s.text.size(), kRetainedTextBudget) << c.what;
    const std::string all = plain + prompt;
    EXPECT_EQ(s.end_offset, all.size()) << c.what;
    EXPECT_TRUE(s.text.view() == std::string_view(all).substr(all.size() - s.text.size())) << c.what;
  }
}

TEST(LiveRecord, TrimPullsTheCutToAnEscCloseBehindIt) {
  LiveSession s = new_session();
  // An ESC 1,000 bytes into a full text; 300 more bytes put the cut 300 bytes in, and the ESC,
  // close behind it, pulls it there.
  const std::string head = std::string(1000, 'x') + "\x1b[1m";
  journal_chunk(s, head + plain_lines(kRetainedTextBudget - head.size()));
  ASSERT_EQ(s.text.size(), kRetainedTextBudget);
  journal_chunk(s, plain_lines(300));
  EXPECT_EQ(s.text.view().substr(0, 4), "\x1b[1m");
  EXPECT_EQ(s.text.size(), kRetainedTextBudget + 300 - 1000);
  EXPECT_EQ(s.end_offset, kRetainedTextBudget + 300);
}

TEST(LiveRecord, ViewBudgetsFollowTheGridAndTheLevel) {
  struct Case {
    const char* what;
    std::uint16_t cols, rows;
    TuiMode level;
    std::size_t history_span;  // bytes between each view's point and the end; 0: the whole text
    std::size_t tail_span;
  };
  const Case cases[] = {
      {"120x30 canonical: only the tail view moves", 120, 30, TuiMode::Canonical, 0, 21600},
      {"40x20 canonical: at least 8 KiB", 40, 20, TuiMode::Canonical, 0, 8192},
      {"120x30 inline: both move", 120, 30, TuiMode::Inline, 21600, 21600},
      {"40x20 inline", 40, 20, TuiMode::Inline, 8192, 8192},
      {"fullscreen: neither moves", 120, 30, TuiMode::Fullscreen, 0, 0},
  };
  const std::string plain = plain_lines(300000);
  for (const Case& c : cases) {
    LiveSession s = new_session(c.cols, c.rows);
    s.tui.level = c.level;
    journal_in_chunks(s, plain);
    const std::size_t len = s.text.size();
    ASSERT_EQ(len, plain.size()) << c.what;
    EXPECT_EQ(len - s.history_view.applied, c.history_span ? c.history_span : len) << c.what;
    EXPECT_EQ(len - s.tail_view.applied, c.tail_span ? c.tail_span : len) << c.what;
  }
}

TEST(LiveRecord, ViewsFoldWhatTheyPassIntoTheirJournals) {
  LiveSession s = new_session(40, 20);
  journal_chunk(s, "\x1b[?1h\x1b[?2004h");
  journal_in_chunks(s, plain_lines(20000));
  ASSERT_GT(s.tail_view.applied, 0u);
  EXPECT_EQ(mode_journal_prefix(s.tail_view.journal), "\x1b[?1h\x1b[?2004h");
  EXPECT_EQ(s.history_view.applied, 0u);
  EXPECT_EQ(s.history_view.journal, ModeJournal{});
}

TEST(LiveRecord, ReplaySourceTakesTheChosenView) {
  LiveSession s = new_session();
  const std::string modes = "\x1b[?1h";
  journal_chunk(s, modes);
  journal_in_chunks(s, plain_lines(kRetainedTextBudget + 50000));
  // The history view stays at the front through canonical output, the tail view near the end.
  ASSERT_EQ(s.history_view.applied, 0u);
  ASSERT_GT(s.tail_view.applied, 0u);
  const std::uint64_t end = s.end_offset;

  const ReplaySource earlier = replay_source_select(s, false);
  EXPECT_TRUE(earlier.text == s.text.view());
  EXPECT_EQ(earlier.base_offset, end - s.text.size());
  EXPECT_EQ(earlier.journal, s.base_journal);
  EXPECT_EQ(mode_journal_prefix(earlier.journal), modes);

  const ReplaySource later = replay_source_select(s, true);
  EXPECT_TRUE(later.text == s.text.view().substr(s.tail_view.applied));
  EXPECT_EQ(later.base_offset, end - later.text.size());
  EXPECT_EQ(later.journal, s.tail_view.journal);

  // Prefer-later falls back to the history view when that one is not behind.
  s.history_view = s.tail_view;
  s.history_view.journal.savedSegments = {{"marker", 1, 1}};
  EXPECT_EQ(replay_source_select(s, true).journal.savedSegments.size(), 1u);
}

TEST(LiveRecord, AlternateScreenTrimSavesTheCutWithTheBaseJournal) {
  LiveSession s = new_session();
  s.tui.level = TuiMode::Fullscreen;
  journal_chunk(s, "\x1b[?1049h");
  const std::string screen = plain_lines(3000000);
  journal_in_chunks(s, screen, 64 * 1024);
  EXPECT_LE(s.text.size(), kRetainedTextBudget);
  ASSERT_FALSE(s.base_journal.savedSegments.empty());
  EXPECT_EQ(s.base_journal.savedSegments.front().text.rfind("\x1b[?1049h", 0), 0u);
  // The first cut took in the switch itself (the journal had no modes to prefix yet): the saved
  // part and the retained text together are the whole stream.
  std::string whole;
  for (const ReplaySegment& seg : s.base_journal.savedSegments) whole += seg.text;
  whole += s.text.view();
  EXPECT_TRUE(whole == "\x1b[?1049h" + screen);
  EXPECT_TRUE(replay_source_select(s, false).journal.savedSegments == s.base_journal.savedSegments);

  // Leaving the alternate screen in the cut part empties them.
  journal_chunk(s, "\x1b[?1049l");
  journal_in_chunks(s, plain_lines(kRetainedTextBudget), 64 * 1024);
  EXPECT_TRUE(s.base_journal.savedSegments.empty());
}

// A long mixed stream with clears and level changes: after every step the text is the stream's
// tail, and each journal equals one fed the whole stream up to its point.
TEST(LiveRecord, InvariantsHoldThroughAMixedStream) {
  std::mt19937 rng(7);
  const char* const pieces[] = {"\x1b[?1h", "\x1b[?1l", "\x1b[?2004h", "\x1b[?2004l", "\x1b[31m",
                                "\x1b[>1u", "\x1b[<u", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x99\x82"};
  std::string stream;
  LiveSession s = new_session(40, 20);
  constexpr std::size_t kBudget = 64 * 1024;
  for (int step = 0; step < 200; ++step) {
    std::string chunk;
    const std::size_t target = 200 + rng() % 2000;
    while (chunk.size() < target) {
      chunk += pieces[rng() % std::size(pieces)];
      chunk.append(rng() % 300, static_cast<char>('a' + rng() % 26));
    }
    if (step % 50 == 10) s.tui.level = static_cast<TuiMode>(rng() % 3);
    stream += chunk;
    journal_chunk(s, chunk, kBudget);
    if (step % 37 == 5) {
      // A screen clear at an escape sequence somewhere in the text.
      const std::size_t esc = s.text.view().find('\x1b', s.text.size() / 2);
      if (esc != std::string_view::npos) (void)session_text_drop_front(s, esc);
    }

    const std::string_view text = s.text.view();
    ASSERT_LE(text.size(), kBudget);
    ASSERT_EQ(s.end_offset, stream.size());
    const std::size_t front = stream.size() - text.size();
    ASSERT_TRUE(text == std::string_view(stream).substr(front)) << step;
    EXPECT_EQ(s.base_journal, fed(std::string_view(stream).substr(0, front))) << step;
    for (const InlineView* view : {&s.history_view, &s.tail_view}) {
      ASSERT_LE(view->applied, text.size());
      ASSERT_EQ(utf8_boundary_at_or_after(text, view->applied), view->applied);
      EXPECT_EQ(view->journal, fed(std::string_view(stream).substr(0, front + view->applied)))
          << step;
    }
  }
}

TEST(LiveRecord, KeepTailTable) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string left;
  };
  const Case cases[] = {
      {"abcdef", 10, "abcdef"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 2, "ef"},
      {"a\xC3\xA9" "bc", 4, "\xC3\xA9" "bc"},
      {"a\xC3\xA9" "bc", 3, "bc"},  // the cut inside é moves forward
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    text_keep_tail(text, c.n);
    EXPECT_EQ(text, c.left) << c.text << " to " << c.n;
  }
}

TEST(LiveRecord, PathFromOutputTextTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/home/ann/work", "/home/ann/work"},
      {"  \"/home/ann/work\"  ", "/home/ann/work"},
      {"/home/ann/work/", "/home/ann/work"},
      {"/home/ann/work///", "/home/ann/work"},
      {"/", "/"},
      {"///", "/"},
      {" \"/\" ", "/"},
      {"\t/srv/data\r\n", "/srv/data"},
      {"\xC2\xA0/opt\xE3\x80\x80", "/opt"},          // no-break and ideographic spaces
      {"\"\"/tmp/x\"\"", "/tmp/x"},                    // every quote at each end
      {"\" /tmp/x \"", " /tmp/x "},                    // white space inside the quotes stays
      {"C:\\Work\\", "C:\\Work\\"},                    // no slash conversion
      {"/tmp/a\"b", "/tmp/a\"b"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(path_from_output_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pellora::stream
