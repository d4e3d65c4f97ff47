#include "platform/peer_identity.h"

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace pellora::platform
