// What a real host writes into its logs: a refused hello whose reason holds a line feed and escape
// sequences stays one escaped line, and a session's journal log goes when the session closes.

#include <filesystem>
#include <sstream>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// The lines of a file holding `needle`.
std::vector<std::string> lines_with(const std::string& path, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream in(keeper_test::read_file(path));
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(UiHostTest, ARefusedHelloCannotForgeLogLines) {
  start_host();
  const std::string forged = "2026-01-01T00:00:00.000Z [ownership] (t=main) pid 1 owns the host";
  wire::Hello h = hello();
  h.identifier = "com.example.other";  // refused: another instance
  h.reason = "launch\n" + forged + "\x1b[1A\x1b[2K\r\xc2\x9b" "2J";
  UiClient client(socket_path());
  ASSERT_TRUE(client.connected());
  auto welcome = client.hello(h, 20s);
  ASSERT_TRUE(welcome) << host_log();
  ASSERT_FALSE(welcome->accepted);
  // The line is written before the welcome is sent.
  const std::string escaped = "launch\\n" + forged + "\\e[1A\\e[2K\\r\\u009b2J";
  const std::string needle = fmt::format("client pid {} (", ::getpid());
  for (const std::string& log : {folders_.headless_log(), folders_.log_path()}) {
    SCOPED_TRACE(log);
    const auto lines = lines_with(log, needle);
    ASSERT_EQ(lines.size(), 1u) << keeper_test::read_file(log);
    EXPECT_NE(lines[0].find(needle + escaped + ", build "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("refused: "), std::string::npos) << lines[0];
    // No line of the file begins with the forged text, and no escape byte reached it.
    EXPECT_EQ(keeper_test::read_file(log).find("\n" + forged), std::string::npos);
    EXPECT_EQ(keeper_test::read_file(log).find('\x1b'), std::string::npos);
  }
}

TEST_F(UiHostTest, ClosingASessionRemovesItsJournal) {
  hosts_.push_back(host_main_test::start_pellora(folders_, kHostArgs, {"PELLORA_SYNC_DEBUG=1"}));
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-ui-", 1, 30s))
      << host_log();
  AppProcess& app = link_app();
  const std::string session = answering_session(app, "journal").id;
  ASSERT_FALSE(session.empty());
  const std::string journal = fmt::format("{}/pellora-journal-{}.log", folders_.link_folder(), session);
  ASSERT_TRUE(keeper_test::wait_file_contains(journal, "journal-42", 20s));

  ASSERT_TRUE(app.send(call_line(4, "close_session", {{"sessionId", session}}).dump()));
  auto closed = app.reply(4);
  ASSERT_TRUE(closed) << host_log();
  EXPECT_TRUE((*closed)["err"].is_null()) << closed->dump();
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(journal + ".1"));
}

}  // namespace
}  // namespace pellora::ui_test
