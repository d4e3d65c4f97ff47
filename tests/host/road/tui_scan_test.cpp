// The full-screen scanner on chunks of output with a clock moved by hand: the level each kind of
// program reaches and how it ends, the shell-integration queues, the carried sequence and its
// bound, the resize hold, and that any split of the same output gives the same marks and titles.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/road/tui_scan.h"

namespace pellora::stream {
namespace {

using namespace std::chrono_literals;
using state::TuiMode;
using Clock = std::chrono::steady_clock;

struct Step {
  std::string text;
  std::chrono::milliseconds after{0};  // since the previous step
};

// With an empty reason the last step must give no verdict and the fields after it are not looked
// at. The offset counts bytes within the last step's chunk.
struct VerdictCase {
  const char* name;
  std::vector<Step> steps;
  // The verdict of the last step: reason (empty for none), offset, mode, via_alt, left_alt.
  std::string reason;
  std::size_t offset = 0;
  TuiMode mode = TuiMode::Canonical;
  bool via_alt = false;
  bool left_alt = false;
};

// Feeds the steps in turn and returns just the last verdict; an earlier alt-enter, for example, is
// discarded. Each call starts its clock at the same one hour, so a second call on one scanner does
// not continue the first one's time.
std::optional<TuiVerdict> play(TuiScanner& sc, const std::vector<Step>& steps,
                               std::uint16_t rows = 24) {
  Clock::time_point now{};
  now += 1h;
  std::optional<TuiVerdict> last;
  for (const auto& step : steps) {
    now += step.after;
    last = tui_scan(sc, step.text, now, rows);
  }
  return last;
}

// A scroll region raises the level once two rows are drawn, whichever comes last: with a and b
// drawn first the offset is that of the sequence, 4, and with b drawn afterwards it is that of b,
// 1.
TEST(TuiScanTest, VerdictsOfEachKindOfProgram) {
  // Ends by silence are settled when the next chunk arrives, so those cases need a third step and
  // report offset 0; ends by a mark report where the mark starts. For alt-exit 300 ms is enough
  // and 299 ms is not; for exit-quiet the pair is 500 and 499. When the exit chunk raises the
  // level again, 7 bytes of prompt and command precede the sequence, and that verdict at 7 is
  // returned instead of the exit.
  const std::vector<VerdictCase> cases = {
      {"alt screen entered", {{"ab\x1b[?1049h"}}, "alt-enter", 2, TuiMode::Fullscreen, true},
      {"alt-exit 300 ms later",
       {{"\x1b[?1049h"}, {"\x1b[?1049l"}, {"$ ", 300ms}}, "alt-exit", 0, TuiMode::Canonical,
       false, true},
      {"no alt-exit within 300 ms", {{"\x1b[?1049h"}, {"\x1b[?1049l"}, {"$ ", 299ms}}, ""},
      {"no alt-exit with the cursor hidden",
       {{"\x1b[?1049h"}, {"\x1b[?25l\x1b[?1049l"}, {"$ ", 400ms}}, ""},
      {"sync output", {{"\x1b[?2026h"}}, "sync-output", 0, TuiMode::Inline},
      {"mouse tracking", {{"x\x1b[?1000h"}}, "mouse-focus", 1, TuiMode::Inline},
      {"focus reports alone", {{"\x1b[?1004h"}}, ""},
      {"kitty push", {{"\x1b[>1u"}}, "kitty-keyboard", 0, TuiMode::Inline},
      {"kitty set", {{"\x1b[=1;1u"}}, "kitty-keyboard", 0, TuiMode::Inline},
      {"kitty flags query", {{"\x1b[?u"}}, "kitty-keyboard", 0, TuiMode::Inline},
      {"kitty pop", {{"\x1b[<u"}}, ""},
      {"modify other keys", {{"\x1b[>4;2m"}}, "kitty-keyboard", 0, TuiMode::Inline},
      {"underline red", {{"\x1b[4;31m"}}, ""},
      {"ESC[47l leaves the alt screen",
       {{"\x1b[?1049h"}, {"\x1b[47l"}, {"$", 300ms}}, "alt-exit", 0, TuiMode::Canonical, false,
       true},
      {"ESC[?47l does not", {{"\x1b[?1049h"}, {"\x1b[?47l"}, {"$", 300ms}}, ""},
      {"scroll region after two rows",
       {{"a\nb\n\x1b[1;20r"}}, "stbm-draw", 4, TuiMode::Fullscreen},
      {"scroll region then drawing",
       {{"a\n\x1b[1;20r"}, {"\nb"}}, "stbm-draw", 1, TuiMode::Fullscreen},
      {"stbm level stays through quiet",
       {{"a\nb\n\x1b[1;20r"}, {"x\n"}, {"y", 2s}}, ""},
      {"stbm ends by a mark",
       {{"a\nb\n\x1b[1;20r"}, {"\x1b]133;A\a"}}, "osc133", 0, TuiMode::Canonical},
      {"exit-quiet after a line",
       {{"\x1b[?2026h"}, {"\x1b[?2026lbye\n"}, {"$ ", 500ms}}, "exit-quiet", 0,
       TuiMode::Canonical},
      {"no exit-quiet within 500 ms",
       {{"\x1b[?2026h"}, {"\x1b[?2026lbye\n"}, {"$ ", 499ms}}, ""},
      {"no exit-quiet with shell integration",
       {{"\x1b]133;A\a\x1b[?2026h"}, {"\x1b[?2026lbye\n"}, {"$ ", 2s}}, ""},
      {"mark D with code ends", {{"\x1b[?1049h"}, {"x\x1b]133;D;2\a"}}, "osc133", 1,
       TuiMode::Canonical},
      {"marks ignored in sync output", {{"\x1b[?2026h"}, {"\x1b]133;A\a"}}, ""},
      {"split 1049", {{"\x1b[?104"}, {"9h"}}, "alt-enter", 0, TuiMode::Fullscreen, true},
      // A second ESC starts the sequence afresh; ESC and any other byte are passed over.
      {"doubled ESC", {{"\x1b\x1b[?1049h"}}, "alt-enter", 1, TuiMode::Fullscreen, true},
      {"ESC and a letter", {{"\x1bX[?1049h"}}, ""},
      // The chunk that ends a level is scanned: a new program in it raises again.
      {"exit chunk raises again",
       {{"\x1b[?1049h"}, {"\x1b[?1049l"}, {"$ vim\r\n\x1b[?1049h", 400ms}}, "alt-enter", 7,
       TuiMode::Fullscreen, true},
      {"exit chunk's mark is seen",
       {{"\x1b[?2026h"}, {"\x1b[?2026lbye\n"}, {"\x1b]133;D\a", 600ms}}, "exit-quiet", 0,
       TuiMode::Canonical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiScanner sc = tui_scanner_new(24);
    const auto v = play(sc, c.steps);
    if (c.reason.empty()) {
      // The streamed text is evaluated only when the check fails, and then v holds a verdict, so
      // v->reason is not read from an empty optional.
      EXPECT_FALSE(v.has_value()) << v->reason;
      continue;
    }
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->reason, c.reason);
    EXPECT_EQ(v->offset, c.offset);
    EXPECT_EQ(v->mode, c.mode);
    EXPECT_EQ(v->via_alt, c.via_alt);
    EXPECT_EQ(v->left_alt, c.left_alt);
    EXPECT_EQ(sc.level, c.mode);
  }
}

TEST(TuiScanTest, TheChunkThatEndsALevelIsScanned) {
  TuiScanner sc = tui_scanner_new(24);
  play(sc, {{"\x1b[?2026h"}, {"\x1b[?2026lbye\n"}});
  // Counted from the scanner's own time of last output, 600 ms is past the 500 ms of quiet.
  Clock::time_point later = *sc.output_at + 600ms;
  const auto v = tui_scan(sc, "\x1b]133;D;0\a\x1b]133;A\a\x1b]9;4;0\a", later, 24);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->reason, "exit-quiet");
  // Ending the level must not swallow the chunk: the queue holds both marks in order, as bare
  // letters without the exit code.
  EXPECT_EQ(sc.prompt_marks, (std::vector<char>{'D', 'A'}));
  EXPECT_EQ(sc.progress_reports.size(), 1u);
}

TEST(TuiScanTest, ModesTheInputSideReads) {
  TuiScanner sc = tui_scanner_new(24);
  play(sc, {{"\x1b[?2004h\x1b[?2031h"}});
  EXPECT_TRUE(sc.bracketed_paste);
  EXPECT_TRUE(sc.color_scheme_reports);
  // The generation counts changes from off to on: repeating the request leaves it at 1, and
  // turning reports off and on again within one chunk makes it 2.
  play(sc, {{"\x1b[?1004h"}, {"\x1b[?1004h"}});
  EXPECT_EQ(sc.focus_generation, 1u);
  play(sc, {{"\x1b[?1004l\x1b[?1004h\x1b[?2004l"}});
  EXPECT_EQ(sc.focus_generation, 2u);
  EXPECT_FALSE(sc.bracketed_paste);
}

TEST(TuiScanTest, ClearsProgressMarksAndTitles) {
  struct Case {
    const char* text;
    TuiMode level;
    std::optional<std::size_t> clear;
  };
  // clear_seen is the offset of the sequence, 2 after ab. In these cases ESC[2J sets it at the
  // canonical level alone, ESC[3J inline as well, and a plain ESC[J does not set it.
  const std::vector<Case> clears = {
      {"ab\x1b[2J", TuiMode::Canonical, 2},   {"\x1b[3J", TuiMode::Canonical, 0},
      {"\x1b[2J", TuiMode::Inline, std::nullopt}, {"\x1b[3J", TuiMode::Inline, 0},
      {"\x1b[2J", TuiMode::Fullscreen, std::nullopt}, {"\x1b[J", TuiMode::Canonical, std::nullopt},
  };
  for (const auto& c : clears) {
    SCOPED_TRACE(c.text);
    TuiScanner sc = tui_scanner_new(24);
    sc.level = c.level;
    tui_scan(sc, c.text, Clock::time_point{} + 1h, 24);
    EXPECT_EQ(sc.clear_seen, c.clear);
  }

  struct Progress {
    const char* body;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> reports;
  };
  // Missing numbers count as 0, a leading plus is accepted and a percentage above 100 is cut to
  // 100, so +2;+150 gives 2 and 100. State 5 or a field that is no number gives no report, and
  // 9;40 is not taken for 9;4.
  const std::vector<Progress> progress = {
      {"9;4", {{0, 0}}},         {"9;4;1;50", {{1, 50}}}, {"9;4;+2;+150", {{2, 100}}},
      {"9;4;3", {{3, 0}}},       {"9;4;5;1", {}},         {"9;4;x", {}},
      {"9;4;1;y", {}},           {"9;40", {}},
  };
  for (const auto& p : progress) {
    SCOPED_TRACE(p.body);
    TuiScanner sc = tui_scanner_new(24);
    tui_scan(sc, std::string("\x1b]") + p.body + "\x1b\\", Clock::time_point{} + 1h, 24);
    EXPECT_EQ(sc.progress_reports, p.reports);
  }

  TuiScanner sc = tui_scanner_new(24);
  const std::string long_title(70, 'x');
  // Titles count as running titles between mark B and mark D, so the ones before and after are
  // left out. The command line of 633;E is cleaned like a title, its two spaces folded to one.
  tui_scan(sc,
           "\x1b]0;before\a\x1b]133;B\a\x1b]2;  make\t\tall \a\x1b]633;E;ls  -l\a\x1b]0;" +
               long_title + "\a\x1b]133;D;2\a\x1b]2;after\a",
           Clock::time_point{} + 1h, 24);
  EXPECT_EQ(sc.running_titles,
            (std::vector<std::string>{"make all", std::string(59, 'x') + "\u2026"}));
  EXPECT_EQ(sc.command_lines, (std::vector<std::string>{"ls -l"}));
  EXPECT_EQ(sc.prompt_marks, (std::vector<char>{'B', 'D'}));
}

// Any split of the same output gives the same marks, titles, progress and level.
TEST(TuiScanTest, AnySplitGivesTheSameQueues) {
  const std::string text =
      "\x1b]133;A\a$ \x1b]133;B\amake\r\n\x1b]133;C\a\x1b]0;building\x1b\\\x1b]9;4;1;40\a"
      "\x1b]633;E;make\a\x1b[?1049h\x1b[?25l\x1b[5;1Hrow\x1b[?1049l\x1b]133;D;0\a";
  TuiScanner whole = tui_scanner_new(24);
  tui_scan(whole, text, Clock::time_point{} + 1h, 24);
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); cut2 += 7) {
      SCOPED_TRACE(testing::Message() << cut << "," << cut2);
      TuiScanner sc = tui_scanner_new(24);
      // One instant for all pieces, as for the whole text, keeps timed ends out of the comparison.
      // Verdicts are not compared, because their offsets depend on the chunk.
      const auto t = Clock::time_point{} + 1h;
      tui_scan(sc, text.substr(0, cut), t, 24);
      tui_scan(sc, text.substr(cut, cut2 - cut), t, 24);
      tui_scan(sc, text.substr(cut2), t, 24);
      EXPECT_EQ(sc.prompt_marks, whole.prompt_marks);
      EXPECT_EQ(sc.running_titles, whole.running_titles);
      EXPECT_EQ(sc.command_lines, whole.command_lines);
      EXPECT_EQ(sc.progress_reports, whole.progress_reports);
      EXPECT_EQ(sc.level, whole.level);
    }
  }
}

TEST(TuiScanTest, AnUnendedSequenceIsCarriedWithinItsBound) {
  TuiScanner sc = tui_scanner_new(24);
  const auto t = Clock::time_point{} + 1h;
  tui_scan(sc, "\x1b]52;c;", t, 24);
  const std::string body(8192, 'A');
  // 128 chunks of 8192 bytes make 1 MiB with no terminator; the carry is checked after each one,
  // so it may not pass the bound even between chunks.
  for (int i = 0; i < 128; ++i) {
    tui_scan(sc, body, t, 24);
    ASSERT_LE(sc.pending.size(), kTuiPendingMax);
  }
  // The rest of the long sequence is passed over, never drawn; what follows is scanned.
  tui_scan(sc, "AAA\a\x1b]133;A\a", t, 24);
  EXPECT_EQ(sc.prompt_marks, (std::vector<char>{'A'}));
  EXPECT_EQ(tui_rows_drawn(sc, 24), 0u);

  TuiScanner csi = tui_scanner_new(24);
  // The unended CSI is too long to carry, so nothing stays pending, but the scanner must remember
  // it is inside one: otherwise the 111h of the next chunk would count as drawn text.
  tui_scan(csi, "\x1b[" + std::string(5000, '1'), t, 24);
  EXPECT_TRUE(csi.pending.empty());
  tui_scan(csi, "111h\x1b[?1049h", t, 24);
  EXPECT_EQ(csi.level, TuiMode::Fullscreen);
  EXPECT_EQ(tui_rows_drawn(csi, 24), 0u);
}

TEST(TuiScanTest, ResizeHoldFollowsTheProgramsFirstRows) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool held;
  };
  // A resize is held from entering the alternate screen until the program draws below the first
  // row with the cursor hidden, turns on the mouse or sets a scroll region. Leaving the screen
  // holds it again, although row 5 was drawn.
  const std::vector<Case> cases = {
      {"shell", {"$ "}, false},
      {"just entered", {"\x1b[?1049h"}, true},
      {"first row drawn hidden", {"\x1b[?1049h\x1b[?25l\x1b[1;1Htitle"}, true},
      {"row 5 drawn hidden", {"\x1b[?1049h\x1b[?25l\x1b[5;1Hrow"}, false},
      // A single parameter is the row.
      {"ESC[5H is row 5", {"\x1b[?1049h\x1b[?25l\x1b[5Hrow"}, false},
      {"ESC[H is row 1", {"\x1b[?1049h\x1b[?25l\x1b[Hrow"}, true},
      {"row 5 drawn with the cursor shown", {"\x1b[?1049h\x1b[5;1Hrow"}, true},
      {"left the alt screen", {"\x1b[?1049h\x1b[?25l\x1b[5;1Hx\x1b[?1049l"}, true},
      {"mouse in alt", {"\x1b[?1049h\x1b[?1000h"}, false},
      {"scroll region", {"\x1b[?1049h\x1b[1;10r"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiScanner sc = tui_scanner_new(24);
    // All chunks share one instant, so the 300 ms after leaving the alternate screen never pass
    // and the level has not yet ended.
    for (const auto& chunk : c.chunks) tui_scan(sc, chunk, Clock::time_point{} + 1h, 24);
    EXPECT_EQ(tui_hold_resize(sc), c.held);
  }
}

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(TuiScanTest, CleanText) {
  // The limit is 60 characters, not bytes: 61 two-byte letters, 122 bytes, become 59 of them and
  // an ellipsis, while 60 letters stay whole. Control characters act as white space: they fold
  // inside the text and vanish at its ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a\tb\x7f" "c  ", "a b c"},
      {"\xc2\x85x", "x"},
      {" \t ", ""},
      {std::string(60, 'y'), std::string(60, 'y')},
      {std::string(61, 'y'), std::string(59, 'y') + "\u2026"},
      {repeat("\xc3\xa9", 61), repeat("\xc3\xa9", 59) + "\u2026"},
      // Unicode white space folds and trims like the rest.
      {"\xc2\xa0make\xe3\x80\x80\xe2\x80\x83test\xe2\x80\xa8", "make test"},
  };
  for (const auto& [raw, clean] : cases) EXPECT_EQ(tui_clean_text(raw), clean) << raw;
}

}  // namespace
}  // namespace pellora::stream
