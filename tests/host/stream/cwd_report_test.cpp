// Working-directory reports found in a session's recent output.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/stream/cwd_report.h"

namespace pellora::stream {
namespace {

// These tests pin down two layers: one call judges a single payload and gives a path or nothing,
// the other scans raw terminal output and gives the path of the last payload that passes. The
// decoding rules sit in the payload table, while the second test covers sequence ends and the
// choice among several reports.
TEST(CwdReport, OnlyLocalAbsoluteFoldersCount) {
  struct Case {
    const char* payload;
    std::optional<std::string> path;
  } cases[] = {
      {"7;file:///home/u/a", "/home/u/a"},
      {"7;file://localhost/home/u/a", "/home/u/a"},
      {"7;file://thisbox/home/u/a", "/home/u/a"},
      {"7;FILE://ThisBox/srv", "/srv"},
      {"7;file://elsewhere/home/u/a", std::nullopt},
      {"7;http://thisbox/home", std::nullopt},
      {"7;file:///tmp/with%20space?x=1#frag", "/tmp/with space"},
      {"7;file:///tmp/%zz", std::nullopt},
      {"7;file:///tmp/%4", std::nullopt},
      {"7;file:///tmp/%FF", "/tmp/\xEF\xBF\xBD"},
      {"7;file:///tmp/a%00/../etc", std::nullopt},
      {"7;file:relative/dir", std::nullopt},
      {"9;9;\"/home/u/quoted\"", "/home/u/quoted"},
      {"9;9;  /home/u/b  ", "/home/u/b"},
      {"9;9;relative", std::nullopt},
      {"9;9;", std::nullopt},
      {"9;4;1;50", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cwd_report_of_payload(c.payload, "thisbox"), c.path) << c.payload;
  }
}

TEST(CwdReport, TheLastReportCountsNotTheLastSequence) {
  // The first report ends in BEL and the second in ESC backslash, so both endings must be
  // recognised to reach "/b".
  EXPECT_EQ(cwd_report_last("\x1b]7;file:///a\x07text\x1b]7;file:///b\x1b\\", "h"), "/b");
  // A later sequence that is no report leaves the earlier report the last one.
  EXPECT_EQ(cwd_report_last("\x1b]7;file:///a\x07\x1b]0;title\x07\x1b]7;ftp://x/y\x07", "h"), "/a");
  // An unterminated sequence ends the search.
  EXPECT_EQ(cwd_report_last("\x1b]7;file:///a\x07\x1b]7;file:///b", "h"), "/a");
  EXPECT_EQ(cwd_report_last("no sequences", "h"), std::nullopt);
}

}  // namespace
}  // namespace pellora::stream
