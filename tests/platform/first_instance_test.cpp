/*
 * These tests drive the claim on a per-user link name, from taking it through serving connections
 * to giving it up. A claim made by pipe_create_first_instance comes with a listening Unix socket
 * in the link folder, and a later attempt on the same name gets Held until the holder dies or
 * drops it. Clients come in through link_connect or link_connect_blocking, and both ends then
 * check the peer identity they were given. Coroutine cases start their work with co_spawn and
 * depend on run_until to drive the io_context, while cases that need a second process start the
 * helper program and read its output lines.
 */
#include "platform/first_instance.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/link_folder.h"
#include "platform/process.h"
#include "test_support.h"

namespace pellora::platform {
namespace {

namespace asio = boost::asio;
using test_support::Child;
using test_support::helper_path;
using test_support::TempRuntimeDir;

// Symbolic links are resolved because the result is compared for equality with process_image_path,
// and the build tree may be reached through a link.
std::string helper_real_path() { return std::filesystem::canonical(helper_path()).string(); }

// Takes the claim or throws: "held" when the name is taken, otherwise the error text. A throw is
// used because ASSERT macros work just in functions returning void; gtest turns the exception into
// a failed test.
FirstInstanceClaim claim_or_fail(asio::io_context& io, const std::string& name) {
  auto outcome = pipe_create_first_instance(io, name);
  if (!outcome) throw std::runtime_error(outcome.error());
  if (!std::holds_alternative<FirstInstanceClaim>(*outcome)) throw std::runtime_error("held");
  return std::move(std::get<FirstInstanceClaim>(*outcome));
}

// Reads one byte at a time so that nothing after the newline is consumed. End of stream or a read
// error also ends the line, so a short or empty result can mean that the peer hung up.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Runs `io` until `done` holds, for at most 10 s.
void run_until(asio::io_context& io, const bool& done) {
  // `done` is a reference to a flag that handlers set while run_for executes them on this same
  // thread, so it needs no lock. Reaching the deadline is not reported here; the caller has to
  // check what it waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
    // run_for leaves the context stopped once it runs out of work, and a stopped context runs no
    // handlers until it is restarted.
    if (io.stopped()) io.restart();
  }
}

TEST(FirstInstance, HeldWhileAnotherProcessHoldsItAndFreeAfterThatProcessIsKilled) {
  TempRuntimeDir runtime;
  const std::string name = control_pipe_name();
  const std::string socket_path = runtime.link_folder() + "/" + name;

  Child holder({helper_path(), "claim", name});
  // The line arrives once the helper has its claim; without this wait the checks below could run
  // before the socket exists.
  ASSERT_EQ(holder.read_line(), "claimed");

  struct stat st{};
  ASSERT_EQ(::lstat(runtime.link_folder().c_str(), &st), 0);
  // The mask 07777 drops the file type bits and keeps the permissions with the set-id and sticky
  // bits, so a stray special bit would fail the comparison as well.
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  ASSERT_EQ(::lstat((socket_path + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  asio::io_context io;
  {
    auto outcome = pipe_create_first_instance(io, name);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<Held>(*outcome));
  }
  // The holder serves: it sees us as its client.
  {
    auto conn = link_connect_blocking(io, name);
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(conn->peer.pid, holder.pid());
    // The holder writes back the pid and uid it saw for its client, which must be ours.
    EXPECT_EQ(read_line(conn->socket.native_handle()),
              fmt::format("{} {}", ::getpid(), ::geteuid()));
  }

  // SIGKILL cannot be caught, so the holder gets no chance to remove its socket file.
  holder.kill(SIGKILL);
  // Waiting for the end matters: until the process is gone its descriptors may still be open, and
  // the name could still look held.
  auto status = holder.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));

  // The dead holder's socket file is still there, and nobody answers on it.
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  auto stale = link_connect_blocking(io, name);
  ASSERT_FALSE(stale);
  // A socket file without a listener counts as not running, the same as no file at all.
  EXPECT_TRUE(stale.error().not_running) << stale.error().message;

  // The leftover socket file must not block a new claim, which ends up with a working socket at
  // the same path.
  auto claim = claim_or_fail(io, name);
  EXPECT_EQ(claim.name(), name);
  EXPECT_EQ(claim.path(), socket_path);
  ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // No accept is pending here. The kernel completes a connect to a listening Unix socket through
  // its backlog, so the blocking call returns although this thread is also the server.
  auto conn = link_connect_blocking(io, name);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(conn->peer.pid, ::getpid());
}

TEST(FirstInstance, SecondClaimInTheSameProcessIsHeldAndDroppingFreesTheName) {
  TempRuntimeDir runtime;
  asio::io_context io;
  const std::string name = keeper_pipe_name();
  std::string path;
  {
    auto claim = claim_or_fail(io, name);
    // Kept outside the block because the claim is gone by the time the file is looked for.
    path = claim.path();
    auto second = pipe_create_first_instance(io, name);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(std::holds_alternative<Held>(*second));
    // A moved claim still owns the name.
    FirstInstanceClaim moved = std::move(claim);
    auto third = pipe_create_first_instance(io, name);
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(std::holds_alternative<Held>(*third));
  }
  // Both the moved-to claim and the emptied one have been destroyed by now; the socket file went
  // with them.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = pipe_create_first_instance(io, name);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(std::holds_alternative<FirstInstanceClaim>(*again));
}

TEST(FirstInstance, DroppingLeavesASocketFileThatIsNoLongerItsOwn) {
  TempRuntimeDir runtime;
  asio::io_context io;
  std::string path;
  {
    auto claim = claim_or_fail(io, desktop_pipe_name());
    path = claim.path();
    // Swaps the claim's socket for a regular file at the same path, so that a drop which removed
    // by path alone would delete the wrong file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    std::ofstream(path) << "someone else's";
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(FirstInstance, ConnectingWithNobodyServingSaysNotRunning) {
  TempRuntimeDir runtime;
  asio::io_context io;
  auto conn = link_connect_blocking(io, control_pipe_name());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().not_running);
  EXPECT_NE(conn.error().message.find(runtime.link_folder() + "/" + control_pipe_name()),
            std::string::npos)
      << conn.error().message;

  bool done = false;
  std::optional<LinkConnectError> error;
  // The coroutine path must give the same verdict as the blocking one above.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await link_connect(io, control_pipe_name());
        // Kept apart from `done`, so that a connect that wrongly succeeds (done, no error) can be
        // told from a time-out (not done).
        if (!r) error = r.error();
        done = true;
      },
      asio::detached);
  run_until(io, done);
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->not_running);
}

// Both ends as coroutines on one io_context: each sees the other's identity (here, this
// process), and bytes flow both ways.
TEST(FirstInstance, CoroutineAcceptAndConnectCarryBytesAndIdentities) {
  TempRuntimeDir runtime;
  asio::io_context io;
  auto claim = claim_or_fail(io, desktop_pipe_name());

  std::string server_got;
  std::string client_got;
  std::optional<PeerIdentity> server_saw;
  std::optional<PeerIdentity> client_saw;
  int finished = 0;
  bool done = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await claim.accept();
        if (conn) {
          // Just the identity is moved out; the socket stays in `conn` and is used below.
          server_saw = std::move(conn->peer);
          asio::streambuf buf;
          co_await asio::async_read_until(conn->socket, buf, '\n', asio::use_awaitable);
          // Takes the whole buffer, newline included. async_read_until may read past the
          // delimiter, so an extra byte from the peer would show up in the comparison.
          server_got.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          // Named, not a temporary: g++ 12 may destroy temporaries of a co_await twice.
          const std::string reply = "welcome\n";
          co_await asio::async_write(conn->socket, asio::buffer(reply), asio::use_awaitable);
        }
        // The first end to finish makes the count 1 and leaves `done` false; the second makes it 2
        // and sets it. The count also rises after a failed connection, so a failure need not wait
        // out the 10 s.
        done = ++finished == 2;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await link_connect(io, desktop_pipe_name());
        if (conn) {
          client_saw = std::move(conn->peer);
          const std::string greeting = "hello\n";
          co_await asio::async_write(conn->socket, asio::buffer(greeting), asio::use_awaitable);
          asio::streambuf buf;
          co_await asio::async_read_until(conn->socket, buf, '\n', asio::use_awaitable);
          client_got.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        }
        done = ++finished == 2;
      },
      asio::detached);
  run_until(io, done);

  EXPECT_EQ(server_got, "hello\n");
  EXPECT_EQ(client_got, "welcome\n");
  for (const auto* seen : {&server_saw, &client_saw}) {
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((*seen)->pid, ::getpid());
    EXPECT_EQ((*seen)->uid, ::geteuid());
    ASSERT_TRUE((*seen)->pidfd.valid());
    EXPECT_EQ((*seen)->pidfd.pid(), ::getpid());
    EXPECT_TRUE(peer_is_same_user_and_session(**seen));
  }
}

// A real client process: the server's view of it names its pid, uid and executable, and the
// client's view of the server names this process.
TEST(FirstInstance, ServerSeesTheConnectingProcess) {
  TempRuntimeDir runtime;
  asio::io_context io;
  auto claim = claim_or_fail(io, control_pipe_name());

  Child client({helper_path(), "connect", control_pipe_name()});
  // Empty until the accept completes, which separates a time-out from an accept that returned an
  // error.
  std::optional<Expected<LinkConnection>> accepted;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        accepted.emplace(co_await claim.accept());
        done = true;
      },
      asio::detached);
  run_until(io, done);
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(*accepted) << accepted->error();
  LinkConnection& conn = **accepted;

  EXPECT_EQ(client.read_line(), fmt::format("connected {} {}", ::getpid(), ::geteuid()));
  EXPECT_EQ(conn.peer.pid, client.pid());
  EXPECT_EQ(conn.peer.uid, ::geteuid());
  EXPECT_EQ(conn.peer.session, process_session_id(::getpid()));
  EXPECT_TRUE(peer_is_same_user_and_session(conn.peer));
  EXPECT_EQ(process_image_path(conn.peer.pid), helper_real_path());
  // The executable is looked up both by pid number and by pidfd, and the two must agree.
  EXPECT_EQ(process_image_path(conn.peer.pidfd), helper_real_path());
  EXPECT_TRUE(process_is_alive(conn.peer.pidfd));

  // Hanging up ends the client; its pinned pidfd then reports the end.
  conn.socket.close();
  // The client is waited for first, so the checks below look at a process that has surely ended.
  auto status = client.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(process_is_alive(conn.peer.pidfd));
  EXPECT_FALSE(process_image_path(conn.peer.pidfd));
}

// Another user cannot reach the socket at all: the folder and the socket are this user's alone.
TEST(FirstInstance, AnotherUserCannotConnect) {
  // Changing to another uid takes root, so an ordinary run skips the whole test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  TempRuntimeDir runtime;
  asio::io_context io;
  auto claim = claim_or_fail(io, control_pipe_name());

  // The helper must be reachable by uid 65534, wherever the build tree lies.
  test_support::TempDir shared;
  // Mode 0755 lets the other uid pass through the folder; the copy below needs the same to be
  // executable for it.
  ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
  const std::string helper_copy = shared.path() + "/link_helper";
  std::filesystem::copy_file(helper_path(), helper_copy);
  ASSERT_EQ(::chmod(helper_copy.c_str(), 0755), 0);

  // The runtime folder itself opened to everyone, so only our own folder and socket stand in
  // the way.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0755), 0);
  // Uid and gid are both changed and the supplementary groups cleared, so no group right of root
  // is left to open the way.
  Child other({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper_copy,
               "connect-path", claim.path()});
  // EACCES shows that permissions stopped the connect; a missing listener would have given
  // ECONNREFUSED.
  EXPECT_EQ(other.read_line(), fmt::format("errno {}", EACCES));

  // Root itself (same uid as the claim) gets through with the same plain connect.
  Child same({helper_path(), "connect-path", claim.path()});
  EXPECT_EQ(same.read_line(), "connected");
}

}  // namespace
}  // namespace pellora::platform
