// status.json: its exact form, the error records and the cleaning of the detail.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lumbrel/status_file.h"

namespace pellora::lumbrel {
namespace {

std::string json_of(const OverlayNodeStatus& s) {
  std::string out;
  node_status_json(s, out);
  return out;
}

// Whole strings are compared, so field order counts too, and a field without a value must be left
// out, not written as null.
TEST(StatusFile, Goldens) {
  OverlayNodeStatus start;
  start.endpointId = std::string(64, 'a');
  // Only backendMs is set. The three empty members must leave no trace in the startup object.
  start.startup = OverlayNodeStartup{12, {}, {}, {}};
  EXPECT_EQ(json_of(start), "{\"endpointId\":\"" + std::string(64, 'a') + "\",\"startup\":{\"backendMs\":12}}");

  // The copy keeps the id and the 12 ms, and its startup already has a value, which the arrow
  // accesses below need.
  OverlayNodeStatus dial = start;
  dial.homeRelay = "https://relay.test:8443/";
  dial.proxyAddress = "127.0.0.1:5000";
  dial.startup->remoteMs = 30;
  dial.startup->direct = true;
  EXPECT_EQ(json_of(dial), "{\"endpointId\":\"" + std::string(64, 'a') +
                               "\",\"homeRelay\":\"https://relay.test:8443/\",\"proxyAddress\":\"127.0.0.1:5000\","
                               "\"startup\":{\"backendMs\":12,\"remoteMs\":30,\"direct\":true}}");

  // The code selects a fixed message, while the caller's text becomes the detail. The message may
  // contain the word token, because the redaction applies to the detail.
  auto denied = status_error_fields("id", relay_denied,
                                    "relay https://relay.test:8443/ refused this node (HTTP 403)");
  EXPECT_EQ(json_of(denied),
            "{\"endpointId\":\"id\",\"errorCode\":\"relay_denied\",\"errorMessage\":\"The relay refused this "
            "device. Check the custom relay's address and token on the desktop.\",\"errorDetail\":\"relay "
            "https://relay.test:8443/ refused this node (HTTP 403)\"}");

  // Quotation mark, backslash and U+0001.
  auto escaped = status_error_fields("", invalid_remote, "\"\\\x01");
  // The three input characters become ten: two for the quotation mark, two for the backslash, six
  // for the control character. The closing brace in the searched text also pins errorDetail as the
  // last field.
  EXPECT_NE(json_of(escaped).find("\"errorDetail\":\"\\\"\\\\\\u0001\"}"), std::string::npos);
}

// Runs of whitespace, Unicode blanks included, shrink to one space and vanish at the ends. A
// credential word in any letter case replaces the entire detail.
TEST(StatusFile, DetailCleaningTable) {
  // These probe the limit of 180 from both sides: 181 letters are cut to 180 plus an ellipsis. The
  // wide string has 180 characters but 540 UTF-8 bytes and stays whole, so characters are counted,
  // not bytes.
  std::string long181(181, 'x'), long180(180, 'x'), wide;
  for (int i = 0; i < 180; ++i) wide += "\u20ac";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a  b\n\tc ", "a b c"},
      {"   ", ""},
      {"", ""},
      {"sent Bearer abc", "authentication detail was redacted"},
      {"bad TOKEN", "authentication detail was redacted"},
      {"Authorization header", "authentication detail was redacted"},
      {long181, long180 + "\u2026"},
      {long180, long180},
      {wide, wide},
      {"a\u00a0\u3000b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_error_detail(c.in), c.out) << c.in;
}

TEST(StatusFile, WriteReplacesAndAFailedWriteLeavesTheOldFile) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("lumbrel-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  OverlayNodeStatus s;
  s.endpointId = "one";
  write_status_file(dir, s);
  std::stringstream text;
  text << std::ifstream(dir / "status.json").rdbuf();
  EXPECT_EQ(text.str(), "{\"endpointId\":\"one\"}");
  // status.json.tmp cannot be created: a folder is in its place.
  std::filesystem::create_directory(dir / "status.json.tmp");
  // The new id must not reach the file, and the failed write must return normally, since an
  // exception here would fail the test.
  s.endpointId = "two";
  write_status_file(dir, s);
  std::stringstream again;
  again << std::ifstream(dir / "status.json").rdbuf();
  EXPECT_EQ(again.str(), "{\"endpointId\":\"one\"}");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pellora::lumbrel
