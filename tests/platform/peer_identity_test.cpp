#include "platform/peer_identity.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.h"

namespace pellora::platform {
namespace {

using test_support::Child;

TEST(PeerIdentity, SessionTextParsing) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"3", 3U},
      {"3\n", 3U},
      {"0", 0U},
      {"4294967295", kSessionUnset},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_session_id(c.text), c.expected) << "\"" << c.text << "\"";
  }
}

TEST(PeerIdentity, SameUserAndSessionFailsClosed) {
  const uid_t me = 1000;
  struct Case {
    const char* what;
    std::optional<uid_t> peer_uid;
    std::optional<std::uint32_t> peer_session;
    std::optional<std::uint32_t> own_session;
    bool expected;
  };
  const Case cases[] = {
      {"same uid, same session", me, 7U, 7U, true},
      {"same uid, both sessions unset", me, kSessionUnset, kSessionUnset, true},
      {"another uid", 1001U, 7U, 7U, false},
      {"uid unreadable", std::nullopt, 7U, 7U, false},
      {"another session", me, 8U, 7U, false},
      {"peer unset, own set", me, kSessionUnset, 7U, false},
      {"peer session unreadable", me, std::nullopt, 7U, false},
      {"own session unreadable", me, 7U, std::nullopt, false},
      {"both sessions unreadable", me, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    PeerIdentity peer;
    peer.pid = 1;
    peer.uid = c.peer_uid;
    peer.session = c.peer_session;
    EXPECT_EQ(peer_is_same_user_and_session(peer, me, c.own_session), c.expected) << c.what;
  }
}

TEST(PeerIdentity, OfThisProcessMatchesItself) {
  auto peer = peer_identity_of_pid(::getpid());
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_TRUE(peer.session.has_value());
  EXPECT_EQ(peer.session, process_session_id(::getpid()));
  ASSERT_TRUE(peer.pidfd.valid());
  EXPECT_EQ(peer.pidfd.pid(), ::getpid());
  EXPECT_TRUE(peer_is_same_user_and_session(peer));
}

TEST(PeerIdentity, OfAReapedProcessHasNothingToMatch) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  auto peer = peer_identity_of_pid(pid);
  EXPECT_EQ(peer.pid, pid);
  EXPECT_FALSE(peer.uid);
  EXPECT_FALSE(peer.session);
  EXPECT_FALSE(peer.pidfd.valid());
  EXPECT_FALSE(peer_is_same_user_and_session(peer));
}

TEST(PeerIdentity, AProcessOfAnotherUserIsNotTheSameUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  Child other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
               "echo ready; exec sleep 30"});
  ASSERT_EQ(other.read_line(), "ready");

  auto peer = peer_identity_of_pid(other.pid());
  EXPECT_EQ(peer.uid, 65534U);
  EXPECT_EQ(process_user(other.pid()), 65534U);
  EXPECT_EQ(process_user(peer.pidfd), 65534U);
  // Same login session (inherited), another user: refused.
  EXPECT_EQ(peer.session, process_session_id(::getpid()));
  EXPECT_FALSE(peer_is_same_user_and_session(peer));
}

// Whether this kernel hands out a pidfd of a socket's peer (SO_PEERPIDFD, Linux 6.5).
bool kernel_gives_peer_pidfd() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  int fd = -1;
  socklen_t len = sizeof fd;
  const bool given = ::getsockopt(sv[0], SOL_SOCKET, 77 /* SO_PEERPIDFD */, &fd, &len) == 0 && fd >= 0;
  if (fd >= 0) ::close(fd);
  ::close(sv[0]);
  ::close(sv[1]);
  return given;
}

TEST(PeerIdentity, TheSocketsOwnPidfdIsTakenWhereTheKernelGivesIt) {
  if (!kernel_gives_peer_pidfd()) GTEST_SKIP() << "this kernel gives no pidfd of a socket's peer";
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto peer = peer_identity_of_socket(sv[0]);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->pinned_by, PeerPin::Socket);
  EXPECT_EQ(peer->pidfd.pid(), ::getpid());
  EXPECT_TRUE(peer_is_pinned_same_user_and_session(*peer));
}

// Where the pidfd is opened from the pid, it is kept only for a process that started no later than
// the check: a process that started after it holds a pid its peer gave up.
TEST(PeerIdentity, APidfdOpenedFromThePidIsCheckedAgainstTheStart) {
  Child child({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_EQ(child.read_line(), "ready");
  const auto start = process_start_ticks(child.pid());
  ASSERT_TRUE(start);
  EXPECT_LE(*start, boot_ticks_now());
  EXPECT_GE(*start, process_start_ticks(::getpid()).value_or(0));

  struct Case {
    const char* what;
    std::optional<std::uint64_t> read_start;  // what the start reader gives
    std::uint64_t started_by;
    bool kept;
  };
  const std::uint64_t at = 1'000'000;
  const Case cases[] = {
      {"started before the check", at - 1, at, true},
      {"started in the check's tick", at, at, true},
      {"started after the check", at + 1, at, false},
      {"start unreadable", std::nullopt, at, false},
  };
  for (const auto& c : cases) {
    const auto fd = pidfd_of_process_started_by(child.pid(), c.started_by,
                                                [&](pid_t) { return c.read_start; });
    EXPECT_EQ(fd.valid(), c.kept) << c.what;
    if (fd.valid()) {
      EXPECT_EQ(fd.pid(), child.pid()) << c.what;
    }
  }
  // The same with the process's real start.
  EXPECT_TRUE(pidfd_of_process_started_by(child.pid(), boot_ticks_now()).valid());
  EXPECT_FALSE(pidfd_of_process_started_by(child.pid(), *start - 1).valid());
  child.kill(SIGKILL);
  ASSERT_TRUE(child.wait());
  EXPECT_FALSE(pidfd_of_process_started_by(child.pid(), boot_ticks_now()).valid());
}

// A listener that has ended and been reaped while its socket lives on (in a child that kept it):
// its pid is given to another process on purpose, in a PID namespace, before a client connects. The
// client's peer identity never pins that other process: it pins nothing, or (where the kernel gives
// a reaped peer's pidfd, 6.16 on) the ended listener itself, which names no pid any more.
TEST(PeerIdentity, OfASocketWhoseListenerWasReapedPinsNoProcessThatTookItsPid) {
  if (!kernel_gives_peer_pidfd()) GTEST_SKIP() << "this kernel gives no pidfd of a socket's peer";
  std::string why;
  if (!test_support::pid_reuse_can_be_arranged(&why)) GTEST_SKIP() << why;
  test_support::TempDir dir;
  const std::string path = dir.path() + "/listener";
  const int code = test_support::run_in_pid_namespace([&path] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int ready[2];
    if (::pipe(ready) != 0) return 10;
    const pid_t listener = ::fork();
    if (listener == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 4) != 0) {
        ::_exit(1);
      }
      // The socket lives on in a child; the listener itself ends.
      if (::fork() == 0) {
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
      }
      ::_exit(0);
    }
    char byte = 0;
    int status = 0;
    if (::read(ready[0], &byte, 1) != 1 || ::waitpid(listener, &status, 0) != listener ||
        status != 0) {
      return 11;
    }
    if (!test_support::next_pid_will_be(listener)) return 12;
    const pid_t taker = ::fork();
    if (taker == 0) {
      for (;;) ::pause();
    }
    if (taker != listener) return 13;
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      return 14;
    }
    auto peer = peer_identity_of_socket(client);
    ::kill(taker, SIGKILL);
    ::waitpid(taker, nullptr, 0);
    if (!peer) return 15;
    if (peer->pid != listener) return 16;
    if (peer->pidfd.valid() && peer->pidfd.pid()) return peer->pidfd.pid() == taker ? 1 : 2;
    return peer->session ? 3 : 0;
  });
  // Everything in the namespace (the socket's keeper too) went with its first process.
  EXPECT_EQ(code, 0) << "1: the process that took the pid was pinned; 2: another running process "
                        "was pinned; 3: a session was read; 10 and up: the arrangement failed";
}

}  // namespace
}  // namespace pellora::platform
