// Reads of retained output on sessions held in memory: where a read may continue the viewer's copy,
// how grid epochs cut it, and the attach record's JSON form; and the size rules of new sessions.

#include <gtest/gtest.h>

#include "host/sessions/session_history.h"
#include "host/sessions/session_ops.h"
#include "common/mode_journal.h"

namespace pellora::session_ops_test {
namespace {

using sessions::HistoryRead;
using sessions::LiveSession;

// A session whose retained text is `text`, ending at absolute offset `end`.
LiveSession held_session(const std::string& text, std::uint64_t end,
                         std::vector<wire::GridEpoch> epochs = {}) {
  LiveSession s;
  s.stream_id = "stream-a";
  s.text.append(text);
  s.end_offset = end;
  s.grid_epochs = std::move(epochs);
  return s;
}

stream::ReplaySource source_of(const LiveSession& s) {
  stream::ReplaySource source;
  source.text = std::string(s.text.view());
  source.base_offset = s.end_offset - source.text.size();
  return source;
}

std::string joined(const HistoryRead& read) {
  std::string out;
  for (const auto& segment : read.segments) out += segment.text;
  return out;
}

TEST(HistoryRead, WhereAReadContinuesTheViewersCopy) {
  // "é" is two bytes: offsets 1003..1004 of a text that starts at 1000.
  const std::string text = "abc\xc3\xa9xyz";
  const auto s = held_session(text, 1000 + text.size());
  const auto source = source_of(s);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> from;
    std::optional<std::string> stream;
    bool incremental;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"same stream, inside", 1002, "stream-a", true, "c\xc3\xa9xyz"},
      {"same stream, after the character", 1005, "stream-a", true, "xyz"},
      {"at the end", 1008, "stream-a", true, ""},
      {"stale stream", 1002, "stream-b", false, text},
      {"no stream", 1002, std::nullopt, false, text},
      {"inside a character", 1004, "stream-a", false, text},
      {"before the retained text", 999, "stream-a", false, text},
      {"past the end", 1009, "stream-a", false, text},
      {"offset 0", 0, "stream-a", false, text},
      {"no offset", std::nullopt, "stream-a", false, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HistoryRead read = sessions::pty_session_read_from(s, source, c.from, c.stream);
    EXPECT_EQ(read.incremental, c.incremental);
    EXPECT_EQ(joined(read), c.data);
    EXPECT_EQ(read.stream_id, "stream-a");
    EXPECT_EQ(read.end_offset, 1008u);
    ASSERT_FALSE(read.segments.empty());
    const auto record = sessions::history_read_json(read);
    EXPECT_EQ(record.contains("startOffset"), c.incremental);
    if (c.incremental) {
      EXPECT_EQ(record["startOffset"], *c.from);
    }
    EXPECT_EQ(record["streamId"], "stream-a");
    EXPECT_EQ(record["endOffset"], 1008u);
  }
}

TEST(HistoryRead, GridEpochsCutTheSegmentsAndTheModesLeadAWholeRead) {
  // No epoch: one segment of the default grid.
  {
    const auto s = held_session("hello", 5);
    const auto read = sessions::pty_session_read_from(s, source_of(s), std::nullopt, std::nullopt);
    ASSERT_EQ(read.segments.size(), 1u);
    EXPECT_EQ(read.segments[0], (stream::ReplaySegment{"hello", 120, 30}));
  }
  // Epochs at 100 (80x24) and 105 (100x30) over a text of 10 bytes starting at 100; one more at the
  // very end gives a last empty segment with the new grid.
  const auto s = held_session("0123456789", 110,
                              {{100, 80, 24}, {105, 100, 30}, {110, 90, 20}});
  auto source = source_of(s);
  stream::mode_journal_feed(source.journal, "\x1b[?2004h");
  const auto whole = sessions::pty_session_read_from(s, source, std::nullopt, std::nullopt);
  const std::string prefix = stream::mode_journal_prefix(source.journal);
  ASSERT_FALSE(prefix.empty());
  ASSERT_EQ(whole.segments.size(), 4u);
  // The empty run at the start carries the modes; the first byte of text follows under 80x24.
  EXPECT_EQ(whole.segments[0], (stream::ReplaySegment{prefix, 120, 30}));
  EXPECT_EQ(whole.segments[1], (stream::ReplaySegment{"01234", 80, 24}));
  EXPECT_EQ(whole.segments[2], (stream::ReplaySegment{"56789", 100, 30}));
  EXPECT_EQ(whole.segments[3], (stream::ReplaySegment{"", 90, 20}));

  // From 107: the grid in force there, then the later epoch; no modes.
  const auto from = sessions::pty_session_read_from(s, source, 107, "stream-a");
  ASSERT_TRUE(from.incremental);
  ASSERT_EQ(from.segments.size(), 2u);
  EXPECT_EQ(from.segments[0], (stream::ReplaySegment{"789", 100, 30}));
  EXPECT_EQ(from.segments[1], (stream::ReplaySegment{"", 90, 20}));
  // At the end: one empty segment with the current grid.
  const auto at_end = sessions::pty_session_read_from(s, source, 110, "stream-a");
  ASSERT_EQ(at_end.segments.size(), 1u);
  EXPECT_EQ(at_end.segments[0], (stream::ReplaySegment{"", 90, 20}));
}

TEST(HistoryRead, AlternateScreenOutputIsCompacted) {
  const std::string home = "\x1b[1;1H";
  const std::string text = "$ top\r\n\x1b[?1049h" + home + "XXXX" + home + "YYYY" + home + "ZZZZ";
  const auto s = held_session(text, 500 + text.size());
  const auto source = source_of(s);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> from;
    std::string data;
  };
  const std::size_t z = text.find("ZZZZ") - home.size();
  const std::size_t y = text.find("YYYY") - home.size();
  const std::vector<Case> cases = {
      {"whole: the overwritten frames are left out", std::nullopt,
       "$ top\r\n\x1b[?1049h" + home + "ZZZZ"},
      // The viewer already has X: from Y on the model runs over everything, sends Z only.
      {"from the second frame", 500 + y, home + "ZZZZ"},
      {"from the last frame", 500 + z, home + "ZZZZ"},
  };
  for (const Case& c : cases) {
    const auto read = sessions::pty_session_read_from(s, source, c.from, "stream-a");
    EXPECT_EQ(read.incremental, c.from.has_value()) << c.what;
    EXPECT_EQ(joined(read), c.data) << c.what;
  }

  // Saved segments lead a whole read and are compacted together with the live text.
  auto saved_source = source_of(held_session(home + "ZZZZ", 900));
  saved_source.journal.savedSegments = {{"\x1b[?1049h" + home + "XXXX", 120, 30}};
  const auto whole = sessions::pty_session_read_from(held_session(home + "ZZZZ", 900), saved_source,
                                                     std::nullopt, std::nullopt);
  EXPECT_EQ(joined(whole), "\x1b[?1049h" + home + "ZZZZ");
}

TEST(HistoryRead, AttachRecordKeysAreSorted) {
  HistoryRead read;
  read.incremental = true;
  read.start_offset = 4;
  read.stream_id = "s";
  read.end_offset = 9;
  read.segments = {{"abc", 80, 24}};
  EXPECT_EQ(sessions::history_read_json(read).dump(),
            R"({"endOffset":9,"segments":[{"cols":80,"data":"abc","rows":24}],"startOffset":4,"streamId":"s"})");
}

TEST(SessionGrid, GivenSizesAreClampedAndRemembered) {
  struct Case {
    sessions::SizeRequest size;
    sessions::SessionGrid grid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {120, 30, false}},
      {std::make_pair(std::uint16_t{0}, std::uint16_t{0}), {2, 1, true}},
      {std::make_pair(std::uint16_t{1}, std::uint16_t{1}), {2, 1, true}},
      {std::make_pair(std::uint16_t{100}, std::uint16_t{30}), {100, 30, true}},
      {std::make_pair(std::uint16_t{5000}, std::uint16_t{900}), {1600, 500, true}},
      {std::make_pair(std::uint16_t{1600}, std::uint16_t{500}), {1600, 500, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions::session_grid_for(c.size), c.grid);
}

TEST(ExitNote, RedLineAfterLeavingTheHostsAlternateScreen) {
  EXPECT_EQ(sessions::exit_note_text(3, false), "\r\n\x1b[31mTerminal exited with status 3\x1b[0m\r\n");
  EXPECT_EQ(sessions::exit_note_text(4294967295u, true),
            "\x1b[?1049l\r\n\x1b[31mTerminal exited with status 4294967295\x1b[0m\r\n");
}

}  // namespace
}  // namespace pellora::session_ops_test
