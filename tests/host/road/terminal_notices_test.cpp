// Notifications and clipboard writes in program output: the three notification forms, OSC 52,
// sequences split at every byte, the carry bounds, cleaning, the once-a-second gate and quiet
// replays.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/road/terminal_notices.h"

namespace pellora::stream {
namespace {

using namespace std::chrono_literals;
using Notices = std::vector<std::pair<std::string, std::string>>;

// Reduces notices to title and body pairs, so one vector comparison checks both content and order.
Notices pairs(const std::vector<host::TerminalNotice>& notices) {
  Notices out;
  for (const auto& n : notices) out.emplace_back(n.title, n.body);
  return out;
}

struct Case {
  const char* name;
  std::string text;
  Notices notices;
  std::vector<std::string> clipboard;
};

const std::vector<Case>& cases() {
  // Texts that begin alike separate the rules: after OSC 9, 4;1;50 is progress and gives nothing,
  // while 12a is a message. For OSC 99, d=0 holds the notice open and the later part with the same
  // i=1 completes it, so two sequences give one notice. The \x7f literal is split before d because
  // the hex escape would take d as a further digit.
  static const std::vector<Case> table = {
      {"osc 9 progress", "\x1b]9;4;1;50\x07", {}, {}},
      {"osc 9 text", "\x1b]9;Build done\x07", {{"", "Build done"}}, {}},
      {"osc 9 digits and letters", "\x1b]9;12a\x1b\\", {{"", "12a"}}, {}},
      {"osc 9 empty", "\x1b]9;\x07", {}, {}},
      {"osc 777", "\x1b]777;notify;Tests;3 failed;see log\x07", {{"Tests", "3 failed;see log"}},
       {}},
      {"osc 777 title only", "\x1b]777;notify;Only\x07", {{"", "Only"}}, {}},
      {"osc 777 other", "\x1b]777;notice;a;b\x07", {}, {}},
      {"osc 99 in two parts", "\x1b]99;i=1:d=0;Hello\x1b\\\x1b]99;i=1:p=body;World\x1b\\",
       {{"Hello", "World"}}, {}},
      {"osc 99 bad base64", "\x1b]99;e=1;!!!\x07", {}, {}},
      {"osc 99 base64", "\x1b]99;e=1;SGk=\x07", {{"", "Hi"}}, {}},
      {"osc 99 query", "\x1b]99;p=?;x\x07", {}, {}},
      {"osc 52", "\x1b]52;c;aGVsbG8=\x07", {}, {"hello"}},
      {"osc 52 read request", "\x1b]52;c;?\x07", {}, {}},
      {"osc 52 bad", "\x1b]52;c;a*b\x07", {}, {}},
      {"controls become spaces", "\x1b]777;notify;a\tb;c\x7f" "d\x07", {{"a b", "c d"}}, {}},
      {"abandoned by another ESC", "\x1b]9;x\x1b[m\x1b]9;y\x07", {{"", "y"}}, {}},
      {"two in a chunk", "\x1b]9;one\x07\x1b]9;two\x07", {{"", "one"}, {"", "two"}}, {}},
  };
  return table;
}

TEST(TerminalNoticesTest, NoticesAndClipboardWritesSplitAtEveryByte) {
  for (const auto& c : cases()) {
    // The cut runs from 0 to the full size inclusive, so each half is empty once and every byte
    // boundary is tried. Each cut needs a fresh scanner, since clipboard texts stay in it from one
    // call to the next.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.name << " cut " << cut);
      TerminalNoticeScanner sc;
      auto found = pairs(terminal_notices_scan(sc, c.text.substr(0, cut)));
      auto more = pairs(terminal_notices_scan(sc, c.text.substr(cut)));
      found.insert(found.end(), more.begin(), more.end());
      EXPECT_EQ(found, c.notices);
      EXPECT_EQ(sc.clipboard, c.clipboard);
      EXPECT_TRUE(sc.pending.empty());
    }
  }
}

TEST(TerminalNoticesTest, CarriesAreBounded) {
  TerminalNoticeScanner sc;
  // The introducer counts towards the bound: 4 bytes plus 8192 is 8196, over 8192, so the carry is
  // dropped; 4 plus 8188 is exactly 8192 and is kept.
  terminal_notices_scan(sc, "\x1b]9;" + std::string(8192, 'a'));
  EXPECT_TRUE(sc.pending.empty());
  terminal_notices_scan(sc, "\x1b]9;" + std::string(8188, 'a'));
  EXPECT_EQ(sc.pending.size(), 8192u);
  // The new ESC abandons the carried OSC 9, leaving the 7 byte introducer and 8192 letters. OSC 52
  // has a larger bound: the next chunk brings the carry to 1398167 bytes, which is still kept, and
  // one more letter empties it.
  terminal_notices_scan(sc, "\x1b]52;c;" + std::string(8192, 'A'));
  EXPECT_EQ(sc.pending.size(), 8192u + 7);
  terminal_notices_scan(sc, std::string(1398165 - 8192 - 5, 'A'));
  EXPECT_EQ(sc.pending.size(), 1398165u + 2);
  terminal_notices_scan(sc, "A");
  EXPECT_TRUE(sc.pending.empty());

  TerminalNoticeScanner esc;
  terminal_notices_scan(esc, "abc\x1b");
  EXPECT_EQ(esc.pending, "\x1b");
  EXPECT_EQ(pairs(terminal_notices_scan(esc, "]9;x\x07")), (Notices{{"", "x"}}));
}

TEST(TerminalNoticesTest, PartsAreCleanedAndBounded) {
  const auto long_title = terminal_notice_from_parts(std::string(300, 't'), "b");
  ASSERT_TRUE(long_title);
  EXPECT_EQ(long_title->title.size(), 256u);
  EXPECT_EQ(terminal_notice_from_parts("", std::string(2000, 'b'))->body.size(), 1024u);
  EXPECT_FALSE(terminal_notice_from_parts(" \t", "\x01"));
  EXPECT_EQ(base64_decode_strict("aGVsbG8", false), "hello");
  EXPECT_FALSE(base64_decode_strict("aGVsbG8", true));
  // Seven digits carry 42 bits for the 40 of hello, so the last two must be zero: 8 is 111100,
  // while 9 is 111101 and is refused.
  EXPECT_FALSE(base64_decode_strict("aGVsbG9=", true));  // not canonical
}

TEST(TerminalNoticesTest, OnceASecondAndQuietReplays) {
  TerminalNoticeScanner sc;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(rate_gate_once_per_second(sc, t0));
  EXPECT_FALSE(rate_gate_once_per_second(sc, t0 + 999ms));
  EXPECT_FALSE(rate_gate_once_per_second(sc, t0 - 1ms));
  // Refused calls leave the gate's start at t0; had the one at 999 ms moved it, this call would be
  // refused too.
  EXPECT_TRUE(rate_gate_once_per_second(sc, t0 + 1s));

  TerminalNoticeScanner quiet;
  quiet.quiet = true;
  EXPECT_TRUE(terminal_notices_scan(quiet, "\x1b]9;x\x07\x1b]52;c;aGVsbG8=\x07").empty());
  EXPECT_FALSE(pending_queue_take_last(quiet));
}

}  // namespace
}  // namespace pellora::stream
