// A real host with its keeper and a bash session, and a client of another login session of the same
// user (other_session_client, which moves itself into a new login session). It asks the host to take
// over, naming the host's own session, and asks the keeper for a handoff; it hands the host a console
// of its own; and, while the keeper has no app, it says hello to the keeper as the app and tries to
// replay and type into the session. Each is refused, nothing of the session reaches it, and the
// user's session runs on with its shell answering. A keeper of another login session, met by a
// host, is left alone.

#include <filesystem>

#include "keeper/host_files.h"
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

// The other session's client, run to its end: what it printed.
std::string run_other(const HostFolders& folders, const std::vector<std::string>& args,
                      const std::string& name) {
  std::vector<std::string> argv{OTHER_SESSION_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = folders.base() + "/" + name + ".out";
  Process other(argv, folders.env(), out);
  EXPECT_TRUE(other.started());
  EXPECT_EQ(other.wait(60s), std::optional<int>(0)) << read_file(out);
  return read_file(out);
}

// A keeper of another login session holds the socket when a host starts: the host asks it, as it
// asks every keeper of another session, to end its terminals; the keeper answers busy, as it answers
// every app of another session, and is left as it is. The host then keeps its sessions in consoles
// of its own, and they answer.
TEST_F(UiHostTest, AKeeperOfAnotherLoginSessionIsLeftAloneAndTheHostKeepsItsSessionsItself) {
  if (!another_login_session_can_be_had(folders_)) {
    GTEST_SKIP() << "no child can be moved into a login session of its own here: "
                 << read_file(folders_.base() + "/probe.out");
  }
  std::string copy;
  {
    host_main_test::EnvOverride env(folders_);
    // Where a host would put its copy of this build.
    auto installed = keeper::host_copy_install(keeper_test::pellora_exe());
    ASSERT_TRUE(installed) << installed.error();
    copy = installed->path.string();
  }
  std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
  std::filesystem::copy_file(keeper_test::pellora_exe(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  // The keeper holds a session of its own login session, whose app left it handing over: it waits
  // a minute for the next host of that session.
  const std::string started = run_other(folders_, {"keeper", copy, folders_.home()}, "keeper");
  const auto at = started.find("keeper ");
  ASSERT_NE(at, std::string::npos) << started;
  const pid_t keeper = std::stoi(started.substr(at + 7));
  keeper_test::KillOnExit end_keeper(keeper, folders_.base());
  const std::string log = folders_.log_path();
  ASSERT_TRUE(wait_file_contains(log, "left (handoff)")) << read_file(log);
  const auto keeper_session = platform::process_session_id(keeper);
  ASSERT_TRUE(keeper_session);
  EXPECT_NE(keeper_session, platform::process_session_id(::getpid()));
  const auto kept = keeper_test::process_children(keeper);
  ASSERT_EQ(kept.size(), 1u);

  Process& host = start_host();
  AppProcess& app = link_app_shown("launch");
  const auto [session, next] = answering_session(app, "own");
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(wait_file_contains(
      log, fmt::format("the terminal keeper pid={} runs in login session Some({}), not this one",
                       keeper, *keeper_session)))
      << read_file(log);
  EXPECT_TRUE(wait_file_contains(log, fmt::format("refused the app hello of pid={} ", host.pid())))
      << read_file(log);
  EXPECT_TRUE(wait_file_contains(log, fmt::format("the terminal keeper pid={} answered busy", keeper)))
      << read_file(log);
  // Nobody but its own session's app attached to it, and its session lives on.
  EXPECT_EQ(host_main_test::count_of(read_file(log), "app connected pid="), 1u) << read_file(log);
  EXPECT_EQ(host_main_test::count_of(read_file(log), "exiting: the app exited"), 0u) << read_file(log);
  EXPECT_TRUE(keeper_test::process_running(keeper));
  EXPECT_EQ(keeper_test::process_children(keeper), kept);
}

TEST_F(UiHostTest, AConsoleOrAnAppOfAnotherLoginSessionIsRefusedEvenWhileTheKeeperHasNoApp) {
  if (!another_login_session_can_be_had(folders_)) {
    GTEST_SKIP() << "no child can be moved into a login session of its own here: "
                 << read_file(folders_.base() + "/probe.out");
  }
  Process& host = start_host();
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "serving pellora-handoff-", 1, 60s))
      << host_log();
  AppProcess& app = link_app_shown("launch");
  const auto [session, next] = answering_session(app, "before");
  ASSERT_FALSE(session.empty());
  const auto host_session = platform::process_session_id(host.pid());
  ASSERT_TRUE(host_session);

  // A console handed from the other session is refused, and becomes no session.
  const std::string handoff_socket =
      fmt::format("{}/pellora-handoff-{}", folders_.link_folder(), ::geteuid());
  const std::string handed = run_other(folders_, {"handoff", handoff_socket}, "handoff");
  EXPECT_EQ(handed.find(fmt::format("session {}\n", *host_session)), std::string::npos) << handed;
  EXPECT_NE(handed.find("handoff the console comes from another login session\n"), std::string::npos)
      << handed;
  EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(), "a handoff of pid ", 1, 30s))
      << host_log();
  // (An adopted console is logged before its answer goes out.)
  EXPECT_EQ(host_main_test::count_of(host_log(), "hosted a console handoff session"), 0u) << host_log();
  EXPECT_EQ(host_main_test::count_of(read_file(folders_.log_path()), "adopted a default-terminal console"),
            0u);

  // The host hands its sessions over, as for an update: until the next host links, the keeper has
  // no app, and an app hello of this session would be taken.
  keeper_test::Client side(folders_.socket_path());
  auto welcome = side.hello(keeper_test::own_pid(), wire::KeeperRole::Replace);
  ASSERT_TRUE(welcome && std::holds_alternative<wire::Control::Welcome>(welcome->msg));
  ASSERT_TRUE(side.send(wire::Control{wire::Control::BeginHandoff{}}));
  ASSERT_TRUE(side.wait_control<wire::Control::HandoffStarted>());
  ASSERT_TRUE(host.wait(60s)) << host_log();
  const std::string log = folders_.log_path();
  ASSERT_TRUE(wait_file_contains(log, fmt::format("app pid={} left (handoff)", host.pid()))) << read_file(log);

  // The other session's app: busy, and nothing of the session.
  const std::string acted = run_other(folders_, {"keeper-app", folders_.socket_path(), session}, "app");
  EXPECT_NE(acted.find("keeper-app busy\nkeeper-app-output 0\n"), std::string::npos) << acted;
  EXPECT_TRUE(wait_file_contains(log, "refused the app hello of pid=")) << read_file(log);
  EXPECT_EQ(host_main_test::count_of(read_file(log), "app connected pid="), 1u) << read_file(log);

  // The next host of this session takes the session back; what the other session typed never
  // reached the shell, which still answers.
  start_host(2);
  AppProcess& again = link_app_shown("launch");
  const json attached = attach(again, session, 80);
  ASSERT_TRUE(attached.is_object());
  std::string all;
  for (const auto& seg : attached["segments"]) all += seg["data"].get<std::string>();
  ASSERT_TRUE(again.send(call_line(std::nullopt, "write_session",
                                   {{"sessionId", session}, {"data", "echo after-$((7*7))\r"}})
                             .dump()));
  std::string more;
  read_output_until(again, session, attached["endOffset"], "after-49", &more);
  all += more;
  EXPECT_NE(all.find("before-42"), std::string::npos) << all;
  EXPECT_EQ(all.find("foreign"), std::string::npos) << all;
}

}  // namespace
}  // namespace pellora::ui_test
