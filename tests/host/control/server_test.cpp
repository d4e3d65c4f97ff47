// The server on real Unix sockets with a handler of the tests' own: line handling, ordering,
// concurrency between connections, follow-up actions and the refusals.

#include "host/control/control_server.h"

#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "control_support.h"

namespace pellora::control::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Got = RawClient::Got;

// The tests' operations:
//   echo    answers its args
//   slow    answers once `released` is set
//   events  sends "a" at once, waits until the test has read it, then sends "b" and "c" from
//           another thread and answers
//   leave   answers, with a follow-up that records when it ran
//   throw   throws
struct TestOps {
  std::atomic<int> slow_started{0};
  std::atomic<bool> released{false};
  std::atomic<bool> first_event_read{false};
  std::atomic<bool> follow_up_ran{false};
  std::atomic<std::int64_t> follow_up_at_ms{0};
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<OpOutcome> test_op(std::shared_ptr<TestOps> ops, Request request,
                                   ControlEventSink events) {
  if (request.op == "echo") co_return OpOutcome{request.args, {}};
  if (request.op == "slow") {
    ++ops->slow_started;
    // Named before the co_await: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<bool()> released = [ops] { return ops->released.load(); };
    co_await until(released);
    co_return OpOutcome{json{{"slow", true}}, {}};
  }
  if (request.op == "events") {
    EXPECT_TRUE(control_send_event(events, "a", json{{"n", 1}}));
    std::function<bool()> first_read = [ops] { return ops->first_event_read.load(); };
    co_await until(first_read);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      control_send_event(events, "b", json{{"n", 2}});
      control_send_event(events, "c", json{{"n", 3}});
      sent = true;
    });
    std::function<bool()> all_sent = [&] { return sent.load(); };
    co_await until(all_sent);
    sender.join();
    co_return OpOutcome{json{{"events", 3}}, {}};
  }
  if (request.op == "leave") {
    co_return OpOutcome{json{{"left", true}}, [ops] {
                          ops->follow_up_at_ms = now_ms();
                          ops->follow_up_ran = true;
                        }};
  }
  if (request.op == "throw") throw std::runtime_error("boom");
  co_return OpOutcome{unexpected(OpError{kErrUnknownOp, "no such test op"}), {}};
}

ControlHandler test_handler(std::shared_ptr<TestOps> ops) {
  return [ops](Request request, ControlCaller, ControlEventSink events) {
    return test_op(ops, std::move(request), std::move(events));
  };
}

struct ServerTest : ::testing::Test {
  std::shared_ptr<TestOps> ops = std::make_shared<TestOps>();
};

TEST_F(ServerTest, AnswersRequestsInOrderAndKeepsTheConnectionAfterRefusals) {
  Served served(test_handler(ops));
  const std::string serving = fmt::format("serving pid={} on {}", ::getpid(), served.path());
  EXPECT_TRUE(wait_until([&] { return served.log().contains(serving); }));
  RawClient client(served.path());
  struct Case {
    std::string sent;
    std::string answer;  // exact, or the start of it when it ends in "…"
  } cases[] = {
      {"nope\n", "{\"id\":null,\"ok\":false,\"error\":{\"code\":\"malformed_request\",\"message\":\"not JSON: …"},
      {"{\"v\":2,\"id\":9,\"op\":\"echo\"}\n",
       "{\"id\":9,\"ok\":false,\"error\":{\"code\":\"unsupported_version\",\"message\":\"this host "
       "speaks version 1, not 2\"}}"},
      {"{\"v\":1,\"id\":6,\"id\":6,\"op\":\"echo\"}\n",
       "{\"id\":6,\"ok\":false,\"error\":{\"code\":\"malformed_request\",\"message\":\"not a request: …"},
      {"{\"v\":1,\"id\":7,\"op\":\"echo\",\"args\":{\"b\":1,\"a\":[true]}}\r\n",
       "{\"id\":7,\"ok\":true,\"result\":{\"a\":[true],\"b\":1}}"},
      {"[1,8,\"echo\"]\n", "{\"id\":8,\"ok\":true,\"result\":null}"},
      // Blank lines get no answer; the next request does.
      {"\n   \r\n" + request(10, "echo", "\"x\""), "{\"id\":10,\"ok\":true,\"result\":\"x\"}"},
      {request(11, "throw"), "{\"id\":11,\"ok\":false,\"error\":{\"code\":\"failed\",\"message\":\"boom\"}}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client.send(c.sent));
    const std::string answer = client.line();
    if (c.answer.ends_with("…")) {
      EXPECT_TRUE(answer.starts_with(c.answer.substr(0, c.answer.size() - std::strlen("…"))))
          << c.sent << " -> " << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.sent;
    }
  }

  // Three requests back to back come back in order.
  ASSERT_TRUE(client.send(request(21, "echo", "1") + request(22, "echo", "2") + request(23, "echo", "3")));
  EXPECT_EQ(client.line(), "{\"id\":21,\"ok\":true,\"result\":1}");
  EXPECT_EQ(client.line(), "{\"id\":22,\"ok\":true,\"result\":2}");
  EXPECT_EQ(client.line(), "{\"id\":23,\"ok\":true,\"result\":3}");
}

TEST_F(ServerTest, LineLimitIsOneMebibyteLineFeedIncludedAndLaterClientsAreServed) {
  Served served(test_handler(ops));
  // A request line of exactly `size` bytes, its line feed included.
  const std::string head = "{\"v\":1,\"id\":1,\"op\":\"echo\",\"args\":\"";
  const std::string tail = "\"}\n";
  auto line_of = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  {
    RawClient client(served.path());
    const std::string line = line_of(kControlLineLimit);
    ASSERT_EQ(line.size(), 1'048'576U);
    ASSERT_TRUE(client.send(line));
    const std::string echoed(line.size() - head.size() - tail.size(), 'x');
    EXPECT_EQ(client.line(), "{\"id\":1,\"ok\":true,\"result\":\"" + echoed + "\"}");
  }
  struct Closing {
    const char* what;
    std::string bytes;
  } closing[] = {
      {"1,048,577 bytes with the line feed", line_of(kControlLineLimit + 1)},
      {"1,048,577 bytes and no line feed", std::string(kControlLineLimit + 1, ' ')},
      {"a line that is not UTF-8", request(1, "echo", "\"\xFF\"")},
  };
  for (const auto& c : closing) {
    RawClient client(served.path());
    client.send(c.bytes);  // may fail once the server has closed
    EXPECT_EQ(client.read_line().got, Got::Closed) << c.what;
  }
  RawClient next(served.path());
  ASSERT_TRUE(next.send(request(2, "echo", "2")));
  EXPECT_EQ(next.line(), "{\"id\":2,\"ok\":true,\"result\":2}");
}

TEST_F(ServerTest, SlowOperationHoldsUpNeitherOtherConnectionsNorTheServerWhenItsClientLeaves) {
  Served served(test_handler(ops));
  RawClient slow(served.path());
  ASSERT_TRUE(slow.send(request(1, "slow")));
  ASSERT_TRUE(wait_until([&] { return ops->slow_started == 1; }));

  RawClient quick(served.path());
  ASSERT_TRUE(quick.send(request(1, "echo", "\"fast\"")));
  EXPECT_EQ(quick.line(), "{\"id\":1,\"ok\":true,\"result\":\"fast\"}");
  EXPECT_EQ(slow.read_line(50ms).got, Got::Silent);

  ops->released = true;
  EXPECT_EQ(slow.line(), "{\"id\":1,\"ok\":true,\"result\":{\"slow\":true}}");

  // A client that leaves while its operation runs: the operation ends unheard.
  ops->released = false;
  {
    RawClient leaving(served.path());
    ASSERT_TRUE(leaving.send(request(1, "slow")));
    ASSERT_TRUE(wait_until([&] { return ops->slow_started == 2; }));
  }
  ops->released = true;
  RawClient after(served.path());
  ASSERT_TRUE(after.send(request(3, "echo", "3")));
  EXPECT_EQ(after.line(), "{\"id\":3,\"ok\":true,\"result\":3}");
}

TEST_F(ServerTest, EventsGoOutAsTheyComeAndAllPrecedeTheirResponse) {
  Served served(test_handler(ops));
  RawClient client(served.path());
  ASSERT_TRUE(client.send(request(5, "events")));
  // The first event arrives while the operation is still running.
  EXPECT_EQ(client.line(), "{\"id\":5,\"event\":\"a\",\"data\":{\"n\":1}}");
  ops->first_event_read = true;
  EXPECT_EQ(client.line(), "{\"id\":5,\"event\":\"b\",\"data\":{\"n\":2}}");
  EXPECT_EQ(client.line(), "{\"id\":5,\"event\":\"c\",\"data\":{\"n\":3}}");
  EXPECT_EQ(client.line(), "{\"id\":5,\"ok\":true,\"result\":{\"events\":3}}");
}

TEST_F(ServerTest, FollowUpRunsAfterTheResponseOnceTheClientActsOrTheGraceEnds) {
  ControlServerOptions options;
  options.follow_up_grace = 200ms;
  Served served(test_handler(ops), options);

  // The client closes after reading: the action runs at once.
  {
    RawClient client(served.path());
    ASSERT_TRUE(client.send(request(1, "leave")));
    EXPECT_EQ(client.line(), "{\"id\":1,\"ok\":true,\"result\":{\"left\":true}}");
    EXPECT_FALSE(ops->follow_up_ran);
    client.close();
    EXPECT_TRUE(wait_until([&] { return ops->follow_up_ran.load(); }, 150ms));
  }

  // The client stays and says nothing: the action runs when the grace ends, and the server closes.
  ops->follow_up_ran = false;
  {
    RawClient client(served.path());
    ASSERT_TRUE(client.send(request(1, "leave")));
    const std::int64_t answered = (client.line(), now_ms());
    EXPECT_EQ(client.read_line(2s).got, Got::Closed);
    ASSERT_TRUE(wait_until([&] { return ops->follow_up_ran.load(); }));
    EXPECT_LE(ops->follow_up_at_ms - answered, 200 + 400);
  }

  // A line sent within the grace ends the wait and is dropped unanswered.
  ops->follow_up_ran = false;
  {
    RawClient client(served.path());
    ASSERT_TRUE(client.send(request(1, "leave")));
    client.line();
    ASSERT_TRUE(client.send(request(2, "echo", "2")));
    EXPECT_EQ(client.read_line().got, Got::Closed);
    EXPECT_TRUE(wait_until([&] { return ops->follow_up_ran.load(); }));
  }
}

TEST_F(ServerTest, AcceptWithoutDescriptorsIsLoggedAndRetriedUntilTheClientIsServed) {
  ControlServerOptions options;
  options.accept_retry = 20ms;
  Served served(test_handler(ops), options);

  // The client's socket exists before descriptors run out; connecting needs none.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, served.path().c_str(), served.path().size() + 1);
  const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const bool logged = wait_until(
      [&] { return served.log().contains("could not open the next instance: "); }, 2s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(logged);

  const std::string line = request(1, "echo", "1");
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[256] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
            "{\"id\":1,\"ok\":true,\"result\":1}\n");
}

TEST_F(ServerTest, ClientOfAnotherUidIsClosedUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  Served served(test_handler(ops));
  const std::string path = served.path();
  const std::string line = request(1, "echo", "1");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Runs as uid 65534; only the file-system uid stays 0 so that the private folder can be
    // reached. The socket reports the effective uid.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setresgid(65534, 65534, 0) != 0 || ::setresuid(65534, 65534, 0) != 0) ::_exit(10);
    ::setfsuid(0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
    // The server may have closed already, failing the send; either way nothing may come back.
    static_cast<void>(::send(fd, line.data(), line.size(), MSG_NOSIGNAL));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(13);
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(served.log().contains(fmt::format("refused pid {} of uid 65534", child)));

  RawClient same_user(path);
  ASSERT_TRUE(same_user.send(line));
  EXPECT_EQ(same_user.line(), "{\"id\":1,\"ok\":true,\"result\":1}");
}

TEST_F(ServerTest, SecondClaimIsHeldUntilTheServerStops) {
  Served served(test_handler(ops));
  auto second = control_pipe_create_first_instance();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<platform::Held>(*second));

  served.stop();
  auto after = control_pipe_create_first_instance();
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<ControlFirstInstance>(*after));
}

}  // namespace
}  // namespace pellora::control::test
