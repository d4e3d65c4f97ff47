// The client against scripted hosts on real sockets, against a listener that accepts nothing,
// against a server of another uid, and against the real server.

#include "host/control/control_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "control_support.h"
#include "host/control/control_ops.h"
#include "platform/link_folder.h"

namespace pellora::control::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = ControlClientError::Kind;

// The same path the client derives from the pipe name, so a socket bound here is the one
// control_client_connect finds.
std::string control_path() { return *platform::link_socket_path(platform::control_pipe_name()); }

// A host that answers each request line with the next scripted reply: bytes to write, kClose to
// close the connection, or kSilent to answer nothing.
class ScriptedHost {
 public:
  // Replies are compared with the two markers by value, so a marker is never sent as bytes.
  static constexpr const char* kClose = "<close>";
  static constexpr const char* kSilent = "<silent>";

  // The listener is up before the thread starts, so a client can connect as soon as the
  // constructor returns, even if accept_one has not been reached yet.
  explicit ScriptedHost(std::vector<std::string> replies)
      : listener_(control_path(), 4), thread_([this, replies = std::move(replies)] { run(replies); }) {}
  // Waits for run, which ends on kClose, when the client hangs up, or after ten seconds without a
  // line.
  ~ScriptedHost() { thread_.join(); }

  // Returns a copy made under the lock, since the host thread may still be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run(const std::vector<std::string>& replies) {
    const int fd = listener_.accept_one();
    if (fd < 0) return;
    std::string pending;
    // The next line, or none once the client has gone.
    auto next_line = [&]() -> std::optional<std::string> {
      for (;;) {
        // Bytes behind the line feed stay in pending for the next call, so two requests that
        // arrive in one read are still answered one by one.
        if (auto lf = pending.find('\n'); lf != std::string::npos) {
          std::string line = pending.substr(0, lf);
          pending.erase(0, lf + 1);
          return line;
        }
        pollfd p{fd, POLLIN, 0};
        // The ten seconds start anew with each wait. A hangup also makes the descriptor readable,
        // and the read below then returns 0.
        if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending.append(buf, static_cast<std::size_t>(n));
      }
    };
    for (const std::string& reply : replies) {
      auto line = next_line();
      if (!line) break;
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so a test whose call has been answered finds its
        // request in requests().
        requests_.push_back(*line);
      }
      if (reply == kClose) break;
      // The script still advances: the next request gets the reply after this one.
      if (reply == kSilent) continue;
      // With MSG_NOSIGNAL a client that has gone gives an error here instead of a SIGPIPE that
      // would end the test process.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Unless the script ended in kClose, the connection is held open and further lines are read
    // and discarded, unrecorded. Closing right after a final kSilent would show the client a
    // closed pipe instead of a time-out.
    if (replies.empty() || replies.back() != kClose) {
      while (next_line()) {
      }
    }
    ::close(fd);
  }

  Listener listener_;
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last: members are built in this order, and the thread uses the listener, the mutex
  // and the vector from its first moment.
  std::thread thread_;
};

// Throws because ASSERT macros need a function returning void; GoogleTest reports the exception as
// a failure of the running test.
ControlClient connect_or_fail() {
  auto client = control_client_connect(platform::control_pipe_name(), 5s);
  if (!client) throw std::runtime_error(control_client_error_text(client.error()));
  return std::move(*client);
}

// All cases share one connection, so the position of a case is the id of its request. The first
// skips two events carrying its own id before the result. The fifth answers request 5 with id 9,
// and the sixth answers request 6 with an event for id 5; both are errors, yet the connection goes
// on to serve the next call. The closing case has to stay last.
TEST(ControlClient, CallsNumberTheirRequestsAndReadWhatTheHostAnswers) {
  TempRuntimeDir runtime;
  struct Case {
    std::string reply;
    Expected<json, ControlClientError> expected;
    std::string text;  // of the error, when one is expected
  } cases[] = {
      {"{\"id\":1,\"event\":\"e\",\"data\":1}\n{\"id\":1,\"event\":\"f\",\"data\":2}\n"
       "{\"id\":1,\"ok\":true,\"result\":{\"a\":1}}\n",
       json{{"a", 1}}, ""},
      {"{\"id\":2,\"ok\":true}\r\n", json(), ""},
      {"{\"id\":3,\"ok\":false}\n",
       unexpected(ControlClientError::host_error({"failed", "the host gave no reason"})),
       "the host gave no reason"},
      {"{\"id\":4,\"ok\":false,\"error\":{\"code\":\"invalid_args\",\"message\":\"bad\"}}\n",
       unexpected(ControlClientError::host_error({"invalid_args", "bad"})), "bad"},
      {"{\"id\":9,\"ok\":true}\n",
       unexpected(ControlClientError::unexpected_answer(
           "a line for another request: Response { id: Some(9), ok: true, result: None, error: None }")),
       "unexpected answer: a line for another request: Response { id: Some(9), ok: true, result: "
       "None, error: None }"},
      {"{\"id\":5,\"event\":\"e\",\"data\":null}\n",
       unexpected(ControlClientError::unexpected_answer(
           "a line for another request: Event { id: 5, event: \"e\", data: null }")),
       "unexpected answer: a line for another request: Event { id: 5, event: \"e\", data: null }"},
      {ScriptedHost::kClose,
       unexpected(ControlClientError::io("the host closed the pipe before answering")),
       "the control pipe failed: the host closed the pipe before answering"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.reply);
  ScriptedHost host(replies);
  ControlClient client = connect_or_fail();
  // The scripted host listens inside this process, so the peer's pid is the test's own.
  EXPECT_EQ(client.server_pid(), ::getpid());

  for (const auto& c : cases) {
    auto got = control_client_call(client, "status", nullptr, 5s);
    // Stops the test on a mismatch, as the branches below read the value or the error of both
    // sides.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.reply;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.reply;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.reply;
      EXPECT_EQ(control_client_error_text(got.error()), c.text);
    }
  }
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Ids start at 1 and rise by one, also after a failed call, and a nullptr argument is written
    // as null. Doubled braces are fmt's escape for single ones.
    EXPECT_EQ(requests[i], fmt::format("{{\"v\":1,\"id\":{},\"op\":\"status\",\"args\":null}}", i + 1));
  }
}

TEST(ControlClient, UnreadableReplyIsAnUnexpectedAnswer) {
  TempRuntimeDir runtime;
  ScriptedHost host({"nope\n"});
  ControlClient client = connect_or_fail();
  auto got = control_client_call(client, "hello", json::object(), 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::UnexpectedAnswer);
  // Only the prefix is compared, because the words after it describe the parse failure.
  EXPECT_TRUE(control_client_error_text(got.error()).starts_with("unexpected answer: unreadable reply: "))
      << control_client_error_text(got.error());
}

TEST(ControlClient, CallThatRunsOutOfTimeSpendsTheConnection) {
  TempRuntimeDir runtime;
  ScriptedHost host({ScriptedHost::kSilent});
  ControlClient client = connect_or_fail();
  // The host reads the request but keeps the connection open, so only the 100ms limit can end this
  // call.
  auto first = control_client_call(client, "status", nullptr, 100ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ControlClientError::timed_out());
  EXPECT_EQ(control_client_error_text(first.error()), "the Pellora host did not answer in time");

  // A late answer to the first request could still arrive and be taken for this one's, so the
  // client refuses the call although it has five seconds of its own.
  auto second = control_client_call(client, "status", nullptr, 5s);
  ASSERT_FALSE(second);
  EXPECT_EQ(control_client_error_text(second.error()),
            "unexpected answer: an earlier call on this connection timed out");
  EXPECT_EQ(host.requests().size(), 1U);
}

TEST(ControlClient, NothingServingIsNotRunningAtOnce) {
  TempRuntimeDir runtime;
  auto not_running_at_once = [] {
    const auto start = std::chrono::steady_clock::now();
    auto client = control_client_connect(platform::control_pipe_name(), 10s);
    // The limit passed is ten seconds, so returning within one shows that an absent host is not
    // waited for, unlike a full backlog.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), ControlClientError::not_running());
    EXPECT_EQ(control_client_error_text(client.error()), "the Pellora host is not running");
  };
  not_running_at_once();  // no socket file
  { Listener gone(control_path(), 4); }
  // The Listener's destructor closes its descriptor but leaves the socket file, so this connect
  // meets a file with no listener behind it.
  not_running_at_once();  // a socket file that nobody listens on
}

TEST(ControlClient, FullBacklogIsWaitedForUntilTheLimit) {
  TempRuntimeDir runtime;
  // On Linux a backlog of 0 still lets one connection wait to be accepted, so a single queued
  // client fills it.
  Listener listener(control_path(), 0);
  RawClient queued(control_path());  // fills the backlog

  std::thread accepter([&] {
    std::this_thread::sleep_for(200ms);
    // Takes the queued client, the oldest in line, which frees the one place for the connection
    // being tried below.
    const int fd = listener.accept_one();
    if (fd >= 0) ::close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  auto client = control_client_connect(platform::control_pipe_name(), 30s);
  const auto waited = std::chrono::steady_clock::now() - start;
  accepter.join();
  ASSERT_TRUE(client) << control_client_error_text(client.error());
  // The accepter's 200ms may begin a little before start is read, so the bound leaves 50ms of
  // slack.
  EXPECT_GE(waited, 150ms);
  // Nobody has accepted this connection, yet the pid is known: the kernel reports the credentials
  // of the listening process.
  EXPECT_EQ(client->server_pid(), ::getpid());

  // The connection just made waits in the backlog now, filling it again.
  auto busy = control_client_connect(platform::control_pipe_name(), 300ms);
  ASSERT_FALSE(busy);
  // A listener exists, so this is a time-out and not the not-running error.
  EXPECT_EQ(busy.error(), ControlClientError::timed_out());
}

TEST(ControlClient, ServerOfAnotherUidIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another uid";
  TempRuntimeDir runtime;
  const std::string path = control_path();
  // The child writes one byte here once it listens, so the parent does not connect too early.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Binds in the private folder as root, then listens as uid 65534: the socket reports the
    // credentials of the listening process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(10);
    // The group goes first: once the uid is no longer root, the process may not change its gid.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
    if (::listen(fd, 4) != 0) ::_exit(12);
    if (::write(ready[1], "r", 1) != 1) ::_exit(13);
    // Keeps the socket listening until the parent kills the child.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, the last write end closes with it and this read returns 0, failing
  // the test instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto client = control_client_connect(platform::control_pipe_name(), 2s);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child was killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Kind::NotTrusted);
  EXPECT_EQ(control_client_error_text(client.error()),
            fmt::format("the control pipe is not trusted: pid {} runs as uid 65534", child));
}

TEST(ControlClient, TalksToTheRealServer) {
  // Served runs the real server in this process, hence the test's own pid in the hello answer.
  Served served(control_ops_handler(std::make_shared<ControlOps>()));
  ControlClient client = connect_or_fail();
  auto hello = control_client_call(client, "hello", json::object(), 5s);
  ASSERT_TRUE(hello) << control_client_error_text(hello.error());
  EXPECT_EQ((*hello)["pid"], ::getpid());
  EXPECT_EQ((*hello)["protocol"], 1);

  // Op names are case-sensitive: "hello" was answered above, while "Hello" is unknown.
  auto unknown = control_client_call(client, "Hello", nullptr, 5s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            ControlClientError::host_error({"unknown_op", "Hello is not an op this host knows"}));
}

// A host error shows only the host's message and leaves out its code, as "expired" in the last
// case; the other kinds with a detail put a fixed phrase before it.
TEST(ControlClient, ErrorTexts) {
  struct Case {
    ControlClientError error;
    std::string text;
  } cases[] = {
      {ControlClientError::not_running(), "the Pellora host is not running"},
      {ControlClientError::not_trusted("pid 4 runs as uid 5"),
       "the control pipe is not trusted: pid 4 runs as uid 5"},
      {ControlClientError::timed_out(), "the Pellora host did not answer in time"},
      {ControlClientError::io("Broken pipe"), "the control pipe failed: Broken pipe"},
      {ControlClientError::unexpected_answer("x"), "unexpected answer: x"},
      {ControlClientError::host_error({"expired", "the offer ran out"}), "the offer ran out"},
  };
  for (const auto& c : cases) EXPECT_EQ(control_client_error_text(c.error), c.text);
}

}  // namespace
}  // namespace pellora::control::test
