// Who may use the keeper: one attached app at a time (busy while it lives, unless it is handing
// off), a second keeper that leaves the first alone, clients of other users, and the log line that
// says where the keeper listens.

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

class KeeperAttachRule : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keeper_.listening()) << keeper_.log(); }

  // A helper that attaches as the app with this test's (living) pid in its hello and leaves its
  // connection to a child that outlives it; that child is killed when the test ends.
  void start_holder() {
    const std::string out = folders_.base() + "/holder.out";
    holder_.emplace(
        std::vector<std::string>{self_exe(), "--hold-client", folders_.socket_path(), std::to_string(own_pid())},
        folders_.keeper_env(), out);
    ASSERT_TRUE(holder_->started());
    ASSERT_TRUE(wait_file_contains(out, "ready ")) << read_file(out);
    std::istringstream(read_file(out).substr(read_file(out).find("ready ") + 6)) >> socket_keeper_;
    ASSERT_GT(socket_keeper_, 0);
    socket_keeper_guard_.emplace(socket_keeper_, folders_.base());
  }

  UserFolders folders_;
  Keeper keeper_{folders_};
  std::optional<Process> holder_;
  pid_t socket_keeper_ = 0;  // the child that holds the helper's connection
  std::optional<KillOnExit> socket_keeper_guard_;
};

TEST_F(KeeperAttachRule, SecondAppWhileTheFirstLivesGetsBusyThenEndOfStream) {
  auto a = connect_app(folders_);
  ASSERT_TRUE(a);
  Client b(folders_.socket_path());
  ASSERT_TRUE(b.connected());
  auto first = b.hello(own_pid());
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<Control::Busy>(first->msg));
  EXPECT_TRUE(b.wait_eof(30s));
  EXPECT_EQ(b.frames.size(), 1u);
  // The attached app is unaffected.
  auto s = a->spawn(spawn_of(1, "s", {"sh", "-c", "echo still-here-$((1+1))"}, folders_));
  ASSERT_TRUE(s && s->pid);
  EXPECT_TRUE(a->wait_output("s", "still-here-2"));
}

TEST_F(KeeperAttachRule, AfterHandoffReadyTheNextAppTakesOverAndTheOldOneHearsNothing) {
  const std::uint32_t a_pid = own_pid();
  auto a = connect_app(folders_);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->send(Control{Control::HandoffReady{}}));
  ASSERT_TRUE(keeper_.wait_log("app is handing off for an update"));

  Control::Welcome welcome;
  Client c(folders_.socket_path());
  auto first = c.hello(own_pid());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Control::Welcome>(first->msg));
  EXPECT_EQ(std::get<Control::Welcome>(first->msg).app_pid, a_pid);

  auto s = c.spawn(spawn_of(1, "s", {"sh", "-c", "echo out-$((2+3))"}, folders_));
  ASSERT_TRUE(s && s->pid);
  EXPECT_TRUE(c.wait_output("s", "out-5"));
  EXPECT_TRUE(c.saw_or_waits_control<Control::Exited>([](const Control::Exited& e) { return e.id == "s"; }));
  // The old app stays connected but gets nothing more.
  const std::size_t a_frames = a->frames.size();
  EXPECT_FALSE(a->read_until([](const wire::KeeperFrame&) { return true; }, 300ms));
  EXPECT_EQ(a->frames.size(), a_frames);
}

TEST_F(KeeperAttachRule, AnAppWhoseProcessDiedIsReplacedEvenWhileItsSocketStaysOpen) {
  // The helper attaches with this test's (living) pid in its hello, and leaves its connection to
  // a child that outlives it: only the process pinned at accept tells the keeper it is gone.
  ASSERT_NO_FATAL_FAILURE(start_holder());
  Process& holder = *holder_;
  const pid_t socket_keeper = socket_keeper_;

  {
    Client b(folders_.socket_path());
    auto first = b.hello(own_pid());
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<Control::Busy>(first->msg));
  }

  const pid_t holder_pid = holder.pid();
  holder.kill();
  Client c(folders_.socket_path());
  auto first = c.hello(own_pid());
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Control::Welcome>(first->msg))
      << wire::control_to_json(*first);
  // The welcome names the app it replaces as its socket showed it, not as its hello said.
  EXPECT_EQ(std::get<Control::Welcome>(first->msg).app_pid, static_cast<std::uint32_t>(holder_pid));
  EXPECT_TRUE(process_running(socket_keeper)) << "the socket's holder must live on";
  EXPECT_FALSE(process_running(holder_pid));
}

// A side connection (a host taking over) waits for the app it is told of and ends it if it lingers:
// it is told of an attached app only while the app's process runs, never of one that died with its
// socket held open by a child, whose pid may have gone to another process since.
TEST_F(KeeperAttachRule, ASideConnectionIsToldOfTheAttachedAppOnlyWhileItsProcessRuns) {
  ASSERT_NO_FATAL_FAILURE(start_holder());
  Process& holder = *holder_;
  const pid_t socket_keeper = socket_keeper_;
  const auto side_welcome = [this]() -> std::optional<Control::Welcome> {
    Client side(folders_.socket_path());
    auto first = side.hello(own_pid(), wire::KeeperRole::Replace);
    if (!first || !std::holds_alternative<Control::Welcome>(first->msg)) return std::nullopt;
    return std::get<Control::Welcome>(first->msg);
  };

  auto running = side_welcome();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->app_pid, static_cast<std::uint32_t>(holder.pid()));

  holder.kill();
  auto ended = side_welcome();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->app_pid, std::nullopt);
  EXPECT_TRUE(process_running(socket_keeper)) << "the socket's holder must live on";
}

TEST_F(KeeperAttachRule, SecondKeeperLeavesTheFirstAloneAndExitsZero) {
  Process second({pellora_exe(), "--terminal-keeper"}, folders_.keeper_env(),
                 folders_.base() + "/second.out");
  ASSERT_TRUE(second.started());
  auto code = second.wait(30s);
  ASSERT_TRUE(code) << "the second keeper still runs";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(keeper_.log().find(
                fmt::format("another host owns {}: the socket is held", folders_.socket_path())),
            std::string::npos)
      << keeper_.log();
  EXPECT_TRUE(connect_app(folders_));
}

TEST_F(KeeperAttachRule, ListeningLineHasTheLogFormatAndTheLogIsPrivate) {
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[terminal-keeper\] \(t=terminal-keeper\) listening pid=(\d+) on (.+)$)");
  std::istringstream in(keeper_.log());
  bool found = false;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    found = true;
    EXPECT_EQ(m[1].str(), std::to_string(keeper_.pid()));
    EXPECT_EQ(m[2].str(), folders_.socket_path());
  }
  EXPECT_TRUE(found) << keeper_.log();
  struct stat st {};
  ASSERT_EQ(::stat(folders_.log_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// What a client of uid 65534 saw.
enum class Foreign {
  EndWithoutFrame = 0,
  GotBytes = 1,
  ConnectRefused = 2,
  NoAnswer = 3,
  Other = 4
};

// Forks a child that takes uid and gid 65534, connects, sends `hello` and reads.
Foreign connect_as_nobody(const std::string& socket_path, const wire::Bytes& hello) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(4);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) ::_exit(4);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) ::_exit(3);
    char byte;
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 1 : 4);
  }
  if (pid < 0) return Foreign::Other;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? static_cast<Foreign>(WEXITSTATUS(status)) : Foreign::Other;
}

TEST_F(KeeperAttachRule, ClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as uid 65534";
  Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.pid = 1;
  auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame{Control{hello}});
  ASSERT_TRUE(bytes);
  for (const std::string& dir : {folders_.base(), folders_.run(), folders_.link_folder()}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0) << dir;
  }
  // The socket itself is the owner's only: another user cannot even connect.
  EXPECT_EQ(connect_as_nobody(folders_.socket_path(), *bytes), Foreign::ConnectRefused);

  // Opened up by hand, the keeper's own check refuses the client without a frame.
  ASSERT_EQ(::chmod(folders_.socket_path().c_str(), 0666), 0);
  EXPECT_EQ(connect_as_nobody(folders_.socket_path(), *bytes), Foreign::EndWithoutFrame);
  EXPECT_TRUE(keeper_.wait_log("refused a client of uid 65534", 30s)) << keeper_.log();
  EXPECT_EQ(keeper_.log().find("app connected"), std::string::npos);
  // The owner is still served.
  EXPECT_TRUE(connect_app(folders_));
}

}  // namespace
}  // namespace pellora::keeper_test
