// The host's part in terminal queries on chunks of output with a clock moved by hand: counting
// queries across chunk borders, one reply per query, 2 s expiry, the queries the host answers and
// when, the keyboard flags of the screen in use, and the reply texts.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/road/host_replies.h"
#include "host/stream/query_colors.h"

namespace pellora::stream {
namespace {

using namespace std::chrono_literals;
using host::ReplyClass;
using Clock = std::chrono::steady_clock;
using Kind = TerminalQuery::Kind;

// Every time these tests pass in is this fixed point or an offset from it, so expiry depends on
// the arithmetic in each test and never on how fast the machine runs.
const Clock::time_point kT0 = Clock::time_point{} + 1h;

// The state is taken by reference because classifying changes it: a reply that matches uses up one
// pending query, so the same bytes sent again can get another answer.
ReplyClass classify(HostReplyState& s, std::string_view bytes, Clock::time_point now = kT0,
                    bool reports = false) {
  return input_drop_stale_replies(s, reports, "s1", bytes, now);
}

TEST(HostRepliesTest, ClassifiesRepliesAgainstPendingQueries) {
  // One row sends the same reply twice; first and second are the two results, which shows whether
  // the first call used something up.
  struct Case {
    const char* name;
    std::string output;  // counted first
    std::string reply;
    ReplyClass first;
    ReplyClass second;
    // Stands for a program that has switched scheme reports on. A scheme report with no query
    // pending is then UnsolicitedReport both times, where it would otherwise be Stale.
    bool reports = false;
  };
  // A reply is matched by kind, not by exact form: the tertiary query is met by an ordinary
  // attributes reply. The reply must also be the whole input, so one with an x in front is
  // NotAReply, and a colour sequence still holding the question mark is a query, not an answer.
  const std::vector<Case> cases = {
      {"cursor report", "\x1b[6n", "\x1b[12;5R", ReplyClass::Answered, ReplyClass::Stale},
      {"extended cursor report", "\x1b[?6n", "\x1b[?12;5R", ReplyClass::Answered,
       ReplyClass::Stale},
      {"device attributes", "\x1b[c", "\x1b[?1;2c", ReplyClass::Answered, ReplyClass::Stale},
      {"secondary attributes", "\x1b[>0c", "\x1b[>0;276;0c", ReplyClass::Answered,
       ReplyClass::Stale},
      {"tertiary counted", "\x1b[=c", "\x1b[?62c", ReplyClass::Answered, ReplyClass::Stale},
      {"colour by BEL", "\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07", ReplyClass::Answered,
       ReplyClass::Stale},
      {"colour by ST", "\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\", ReplyClass::Answered,
       ReplyClass::Stale},
      {"scheme", "\x1b[?996n", "\x1b[?997;1n", ReplyClass::Answered, ReplyClass::Stale},
      {"scheme reports on", "", "\x1b[?997;2n", ReplyClass::UnsolicitedReport,
       ReplyClass::UnsolicitedReport, true},
      {"kitty flags", "\x1b[?u", "\x1b[?5u", ReplyClass::Answered, ReplyClass::Stale},
      {"nothing asked", "", "\x1b[?1;2c", ReplyClass::Stale, ReplyClass::Stale},
      {"typed text", "\x1b[c", "hello", ReplyClass::NotAReply, ReplyClass::NotAReply},
      {"reply with more around it", "\x1b[c", "x\x1b[?1;2c", ReplyClass::NotAReply,
       ReplyClass::NotAReply},
      {"colour query echoed", "\x1b]11;?\x07", "\x1b]11;?\x07", ReplyClass::NotAReply,
       ReplyClass::NotAReply},
      {"arrow key", "\x1b[6n", "\x1b[A", ReplyClass::NotAReply, ReplyClass::NotAReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each row keeps a query left unanswered by one row, such as the arrow
    // key's, from answering the next.
    HostReplyState s;
    pending_queries_note(s, "s1", c.output, kT0);
    EXPECT_EQ(classify(s, c.reply, kT0, c.reports), c.first);
    // Same time as the first call, so Stale here comes from the count being used up and not from
    // expiry.
    EXPECT_EQ(classify(s, c.reply, kT0, c.reports), c.second);
  }
}

TEST(HostRepliesTest, QueriesAreCountedOnceAcrossChunkBorders) {
  const std::string text = "ab\x1b[6ncd\x1b]11;?\x07\x1b[c\x1b[?996n";
  // Both ends are included, so one of the chunks may be empty. A cut at 4 leaves ESC [ in the
  // first chunk and 6n in the second; the query must still count once, neither lost nor doubled.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    HostReplyState s;
    pending_queries_note(s, "s1", text.substr(0, cut), kT0);
    pending_queries_note(s, "s1", text.substr(cut), kT0);
    // Four kinds are asked once each; the zero is for the keyboard flags, which the text never
    // queries.
    EXPECT_EQ(s.queries_pending, (std::array<std::uint64_t, kReplyKinds>{1, 1, 1, 1, 0}));
  }
}

TEST(HostRepliesTest, UnansweredQueriesAreForgottenAfterTwoSeconds) {
  HostReplyState s;
  pending_queries_note(s, "s1", "\x1b[c", kT0);
  // One millisecond short of the limit still counts. This reply also uses up the first query, so
  // the next part starts with nothing pending.
  EXPECT_EQ(classify(s, "\x1b[?1;2c", kT0 + 1999ms), ReplyClass::Answered);
  pending_queries_note(s, "s1", "\x1b[c", kT0 + 2s);
  // Asked at 2 s and answered at 4 s, the query is exactly two seconds old, which is already too
  // late.
  EXPECT_EQ(classify(s, "\x1b[?1;2c", kT0 + 4s), ReplyClass::Stale);
  EXPECT_FALSE(s.query_seen_at[static_cast<std::size_t>(ReplyKind::DeviceAttributes)]);
}

TEST(HostRepliesTest, TheHostAnswersQueriesWhileTheCursorIsAtHome) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // the queries of the last count
    std::vector<TerminalQuery> queries;
  };
  // A cursor query is answered only if nothing before it has moved the cursor: text after it is
  // harmless, and so are colours and a title, but a single x in an earlier chunk is enough to stop
  // the reply. The row marked not answered holds two queries that pending_queries_note does count,
  // so counting and answering cover different sets.
  const std::vector<Case> cases = {
      {"attributes", {"\x1b[c"}, {{Kind::PrimaryDeviceAttributes, 0}}},
      {"cursor before text", {"\x1b[6nhello"}, {{Kind::CursorPosition, 0}}},
      {"cursor after text", {"hello\x1b[6n"}, {}},
      {"cursor after a move", {"\x1b[5;5H\x1b[6n"}, {}},
      {"cursor after colours only", {"\x1b[0m\x1b]0;t\x07\x1b[6n"}, {{Kind::CursorPosition, 0}}},
      {"cursor after earlier output", {"x", "\x1b[6n"}, {}},
      {"split query", {"\x1b[", "6n"}, {{Kind::CursorPosition, 0}}},
      {"split colour", {"\x1b]1", "1;?\x07"}, {{Kind::Color, 11}}},
      {"not answered", {"\x1b[?6n\x1b[=c"}, {}},
      {"several in order",
       {"\x1b]10;?\x07\x1b[>c\x1b[?996n\x1b[?u"},
       {{Kind::Color, 10}, {Kind::SecondaryDeviceAttributes, 0}, {Kind::ColorScheme, 0},
        {Kind::KittyKeyboard, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostReplyState s;
    HostQueryScan scan;
    // The scan is overwritten on each pass, so only the last chunk's queries are compared, while
    // the state carries unfinished sequences and cursor movement between chunks.
    for (const auto& chunk : c.chunks) scan = host_replies_scan(s, chunk, false);
    EXPECT_EQ(scan.queries, c.queries);
  }
  HostReplyState replayed;
  // The same bytes gave a query in the first row above; with the last argument true they give
  // none.
  EXPECT_TRUE(host_replies_scan(replayed, "\x1b[c", true).queries.empty());
}

TEST(HostRepliesTest, KeyboardFlagsFollowTheScreenInUse) {
  HostReplyState s;
  // Flags 1 are pushed on the main screen, then 5 on the alternate one, so the query must see 5.
  auto scan = host_replies_scan(s, "\x1b[>1u\x1b[?1049h\x1b[>5u\x1b[?u", false);
  ASSERT_EQ(scan.queries.size(), 1u);
  EXPECT_EQ(scan.keyboard_flags, 5u);
  scan = host_replies_scan(s, "\x1b[?1049l\x1b[?u", false);
  // Leaving the alternate screen brings back the 1 pushed before it, in a separate chunk, so each
  // screen's flags have to survive in the state.
  EXPECT_EQ(scan.keyboard_flags, 1u);
  EXPECT_EQ(host_reply_text({Kind::KittyKeyboard, 0}, {}, true, 5), "\x1b[?5u");
}

TEST(HostRepliesTest, ReplyTexts) {
  // Mixed-case digits check that replies come out in lower case; the last colour cannot be parsed
  // on purpose.
  const QueryColors colors{"#C7C7C7", "#1e1e2E", "#zzzzzz"};
  EXPECT_EQ(host_reply_text({Kind::CursorPosition, 0}, colors, true, 0), "\x1b[1;1R");
  EXPECT_EQ(host_reply_text({Kind::PrimaryDeviceAttributes, 0}, colors, true, 0), "\x1b[?1;2c");
  EXPECT_EQ(host_reply_text({Kind::SecondaryDeviceAttributes, 0}, colors, true, 0),
            "\x1b[>0;276;0c");
  EXPECT_EQ(host_reply_text({Kind::ColorScheme, 0}, colors, true, 0), "\x1b[?997;1n");
  EXPECT_EQ(host_reply_text({Kind::ColorScheme, 0}, colors, false, 0), "\x1b[?997;2n");
  // Each two-digit channel is doubled to four digits: 1e becomes 1e1e and 2E becomes 2e2e.
  EXPECT_EQ(host_reply_text({Kind::Color, 11}, colors, true, 0),
            "\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\");
  EXPECT_EQ(host_reply_text({Kind::Color, 10}, colors, true, 0),
            "\x1b]10;rgb:c7c7/c7c7/c7c7\x1b\\");
  // Colour 12 is the cursor's, which is the unparsable one here, so there is no reply at all
  // rather than a made-up colour.
  EXPECT_FALSE(host_reply_text({Kind::Color, 12}, colors, true, 0));

  const auto& dark = scheme_query_colors("", true);
  EXPECT_EQ(dark.background, "#000000");
  const auto& light = scheme_query_colors("iterm2-solarized-light", false);
  EXPECT_EQ(host_reply_text({Kind::Color, 11}, {light.foreground, light.background, light.cursor},
                            false, 0),
            "\x1b]11;rgb:fdfd/f6f6/e3e3\x1b\\");
  // The dark flag wins over the id: a light scheme asked for as dark gives the dark default.
  EXPECT_EQ(scheme_query_colors("iterm2-light-background", true).id, "iterm2-dark-background");
  EXPECT_EQ(scheme_query_colors("Campbell", false).id, "iterm2-light-background");
  // Names must survive the trip to a query and back, including the colour number in brackets.
  for (const auto& name : {"CursorPosition", "Color(11)", "ColorScheme", "KittyKeyboard"}) {
    const auto q = terminal_query_from_name(name);
    ASSERT_TRUE(q);
    EXPECT_EQ(terminal_query_name(*q), name);
  }
}

}  // namespace
}  // namespace pellora::stream
