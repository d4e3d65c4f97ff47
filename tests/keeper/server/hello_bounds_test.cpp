// The first frame of a keeper connection, its hello, is bounded: at most 64 KiB, and within 10 s of
// the accept. A real keeper, clients on its socket.

#include <sys/socket.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace pellora::keeper_test {
namespace {

using wire::Control;

bool send_bytes(Client& client, const std::string& bytes) {
  return ::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string header(std::uint32_t length, char kind) {
  std::string out(4, '\0');
  wire::put_u32_le(reinterpret_cast<std::uint8_t*>(out.data()), length);
  return out + kind;
}

class KeeperHello : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keeper_.listening()) << keeper_.log(); }

  UserFolders folders_;
  Keeper keeper_{folders_};
};

TEST_F(KeeperHello, AFirstFrameOverSixtyFourKibibytesIsClosedAtItsHeader) {
  for (std::uint32_t length : {wire::kMaxHelloFrameLength + 1, wire::kMaxFrameLength}) {
    SCOPED_TRACE(length);
    Client client(folders_.socket_path());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(send_bytes(client, header(length, '\x01')));
    EXPECT_TRUE(client.wait_eof(5s));
    EXPECT_TRUE(client.frames.empty());
  }
  // A hello of a usual size is still welcomed.
  Client app(folders_.socket_path());
  auto first = app.hello(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(first) << keeper_.log();
  EXPECT_TRUE(std::holds_alternative<Control::Welcome>(first->msg));
}

TEST_F(KeeperHello, AConnectionWithoutAWholeHelloIsClosedAfterTenSeconds) {
  // An app linked first is served meanwhile and after; it also keeps the keeper from its own idle
  // exit, which comes 10 s after the start as well.
  Client app(folders_.socket_path());
  auto welcome = app.hello(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(welcome) << keeper_.log();
  EXPECT_TRUE(std::holds_alternative<Control::Welcome>(welcome->msg));

  const auto start = Clock::now();
  Client silent(folders_.socket_path());
  Client partial(folders_.socket_path());
  ASSERT_TRUE(silent.connected() && partial.connected());
  ASSERT_TRUE(send_bytes(partial, header(100, '\x01') + R"({"t":"hel)"));
  EXPECT_TRUE(silent.wait_eof(40s)) << keeper_.log();
  EXPECT_TRUE(partial.wait_eof(40s)) << keeper_.log();
  EXPECT_GE(Clock::now() - start, 9s);
  EXPECT_TRUE(silent.frames.empty() && partial.frames.empty());
  EXPECT_TRUE(keeper_.wait_log(fmt::format("no hello from pid {} within 10s", ::getpid()), 5s))
      << keeper_.log();
  auto spawned = app.spawn(spawn_of(1, "after", {"/bin/true"}, folders_));
  ASSERT_TRUE(spawned) << keeper_.log();
  EXPECT_TRUE(spawned->pid) << keeper_.log();
}

}  // namespace
}  // namespace pellora::keeper_test
