// A real host with its keeper and a bash session, and a client of another login session of the same
// user (other_session_client, which moves itself into a new login session): it asks the host to take
// over, naming the host's own session, and asks the keeper for a handoff. Both refuse it, and the
// user's session runs on with its shell answering.

#include "platform/peer_identity.h"
#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

using keeper_test::read_file;
using keeper_test::wait_file_contains;

// Whether a child can be moved into a login session of its own here (root with CAP_AUDIT_CONTROL,
// and a login uid that may be set).
bool another_login_session_can_be_had(const HostFolders& folders) {
  Process probe({OTHER_SESSION_CLIENT, "probe"}, folders.env(), folders.base() + "/probe.out");
  return probe.started() && probe.wait(20s) == 0;
}

TEST_F(UiHostTest, AClientOfAnotherLoginSessionCannotTakeOverOrAskForAHandoff) {
  if (!another_login_session_can_be_had(folders_)) {
    GTEST_SKIP() << "no child can be moved into a login session of its own here: "
                 << read_file(folders_.base() + "/probe.out");
  }
  Process& host = start_host();
  AppProcess& app = link_app_shown("launch");
  const auto [session, next] = answering_session(app, "before");
  ASSERT_FALSE(session.empty());

  const auto host_session = platform::process_session_id(host.pid());
  ASSERT_TRUE(host_session);
  const std::string out = folders_.base() + "/other.out";
  Process other({OTHER_SESSION_CLIENT, folders_.control_socket(), folders_.socket_path(),
                 std::to_string(*host_session)},
                folders_.env(), out);
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.wait(30s), 0) << read_file(out);
  const std::string said = read_file(out);
  EXPECT_EQ(said.find(fmt::format("session {}\n", *host_session)), std::string::npos)
      << "the client must run in another login session: " << said;
  EXPECT_NE(said.find("takeover {\"id\":1,\"ok\":false,\"error\":{\"code\":\"unavailable\""),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("keeper closed\n"), std::string::npos) << said;

  const std::string log = folders_.log_path();
  EXPECT_TRUE(wait_file_contains(log, fmt::format("pid Some({}) in login session ", other.pid())))
      << read_file(log);
  EXPECT_TRUE(wait_file_contains(log, fmt::format("refused a side connection of pid={} ", other.pid())))
      << read_file(log);
  EXPECT_EQ(read_file(log).find("handoff requested by"), std::string::npos) << read_file(log);

  // The host stays, and its session with it: the shell still answers.
  EXPECT_TRUE(keeper_test::process_running(host.pid()));
  ASSERT_TRUE(app.send(call_line(std::nullopt, "write_session",
                                 {{"sessionId", session}, {"data", "echo after-$((7*7))\r"}})
                           .dump()));
  read_output_until(app, session, next, "after-49");
  EXPECT_TRUE(keeper_test::process_running(host.pid()));
}

}  // namespace
}  // namespace pellora::ui_test
