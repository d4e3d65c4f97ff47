// The UI socket server in process, on real sockets: the hello table, refusals before the hello, the
// peer check, the back-off while another process holds the socket, the hello deadline and the cap
// on what a linked app leaves unread.

#include <fcntl.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "ui_server_fixture.h"

namespace pellora::ui_test {
namespace {

std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

std::string message_frame(std::string_view json) {
  return le32(static_cast<std::uint32_t>(json.size() + 1)) + '\x01' + std::string(json);
}

std::optional<wire::Refusal> refusal_of(const std::optional<wire::Welcome>& w) {
  return w ? w->refusal : std::nullopt;
}

TEST_F(UiServerTest, HelloTable) {
  start();
  UiClient first(socket_path());
  auto welcome = first.hello(hello_with(build_));
  ASSERT_TRUE(welcome);
  EXPECT_TRUE(welcome->accepted);
  EXPECT_FALSE(welcome->refusal);
  EXPECT_EQ(welcome->build, build_);
  EXPECT_EQ(welcome->identifier, std::string(wire::kDesktopIdentifier));
  ASSERT_TRUE(wait_linked(true));

  struct Case {
    const char* what;
    wire::Hello hello;
    wire::Refusal refusal;
  };
  const std::vector<Case> cases = {
      {"the same build while an app is linked", hello_with(build_), {wire::Refusal::Busy{}}},
      {"another identifier", hello_with(build_, {}, "com.other.app"), {wire::Refusal::WrongInstance{}}},
      {"a lower version", hello_with({"0.4.3", build_.stamp}), {wire::Refusal::BuildMismatch{true}}},
      {"a higher version", hello_with({"0.5.0", build_.stamp}), {wire::Refusal::BuildMismatch{false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UiClient other(socket_path());
    auto answer = other.hello(c.hello);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(refusal_of(answer), c.refusal);
    EXPECT_TRUE(other.reads_eof());
  }
  EXPECT_TRUE(log_.wait_for("refused: Busy")) << log_.all();
  EXPECT_TRUE(log_.wait_for(fmt::format("client pid {} (launch, build {}): accepted", ::getpid(),
                                        build_.stamp)));

  // The first app is still the linked one and still hears from the host.
  EXPECT_TRUE(link_->is_connected());
  link_->emit_to_all("ping", nlohmann::json{{"n", 1}});
  auto event = first.read_message();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->msg, (wire::HostMsg::Message{wire::HostMsg::Event{"ping", std::nullopt, {{"n", 1}}}}));

  // Without an app, the same build with no identifier is taken.
  first.close();
  ASSERT_TRUE(wait_linked(false));
  UiClient again(socket_path());
  auto taken = again.hello(hello_with(build_, {}, std::nullopt));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->accepted);
}

// Hellos that arrive together are each answered while the first welcome may still be on its way:
// the slot is taken at the verdict, so only one app is linked and the others hear busy.
TEST_F(UiServerTest, OfHellosSentTogetherOneIsAcceptedAndTheOthersAreBusy) {
  start();
  std::vector<UiClient> apps;
  for (int i = 0; i < 8; ++i) {
    apps.emplace_back(socket_path());
    ASSERT_TRUE(apps.back().connected());
  }
  for (auto& app : apps) ASSERT_TRUE(app.send(wire::ClientMsg{hello_with(build_)}));
  int accepted = 0;
  for (auto& app : apps) {
    auto msg = app.read_message();
    ASSERT_TRUE(msg);
    auto* welcome = std::get_if<wire::Welcome>(&msg->msg);
    ASSERT_NE(welcome, nullptr);
    if (welcome->accepted) {
      ++accepted;
    } else {
      EXPECT_EQ(refusal_of(*welcome), (wire::Refusal{wire::Refusal::Busy{}}));
    }
  }
  EXPECT_EQ(accepted, 1) << log_.all();
  EXPECT_TRUE(wait_linked(true));
}

TEST_F(UiServerTest, AnythingButAHelloFirstClosesWithoutAnAnswer) {
  start();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a call", message_frame(R"({"t":"call","id":1,"op":"get_state","label":"client"})")},
      {"a data frame", le32(13) + '\x02' + std::string("\x01w\x01s") + std::string(8, '\0')},
      {"a tag that is a number", message_frame(R"({"t":1})")},
      {"length 0", le32(0) + "x"},
      {"length 67,108,865", le32(67'108'865) + '\x01'},
      {"2 bytes then the end", std::string("\x10\x00", 2)},
      {"text that is not JSON", message_frame("hello")},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    UiClient client(socket_path());
    ASSERT_TRUE(client.send_raw(bytes));
    if (std::string_view(what) == "2 bytes then the end") ::shutdown(client.fd(), SHUT_WR);
    std::size_t seen = 99;
    EXPECT_TRUE(client.reads_eof(5s, &seen));
    EXPECT_EQ(seen, 0u);
  }
  EXPECT_FALSE(link_->is_connected());

  // Once the host is leaving, a hello is not answered either.
  (void)link_->leave_exit();
  UiClient late(socket_path());
  ASSERT_TRUE(late.send(wire::ClientMsg{hello_with(build_)}));
  std::size_t seen = 99;
  EXPECT_TRUE(late.reads_eof(5s, &seen));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(log_.count("client pid"), 0u) << log_.all();
}

TEST_F(UiServerTest, APeerOfAnotherSessionIsClosedUnread) {
  auto o = options();
  const auto own = platform::process_session_id(::getpid());
  const std::uint32_t other = own && *own == 12345u ? 12346u : 12345u;
  o.own_session = [other] { return std::optional<std::uint32_t>(other); };
  start(std::move(o));
  UiClient client(socket_path());
  // The host may close before the hello is out: the send may then fail.
  (void)client.send(wire::ClientMsg{hello_with(build_)});
  std::size_t seen = 99;
  EXPECT_TRUE(client.reads_eof(5s, &seen));
  EXPECT_EQ(seen, 0u);
  EXPECT_TRUE(log_.wait_for(fmt::format("refused pid {}: not this user in this session", ::getpid())))
      << log_.all();
  EXPECT_FALSE(link_->is_connected());
}

// Makes this process uid and gid 65534 keeping CAP_DAC_OVERRIDE, so that folder and socket modes
// still let it in; false when the system does not allow it.
bool become_nobody_keeping_dac_override() {
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0) return false;
  if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  const std::uint32_t bit = 1u << CAP_DAC_OVERRIDE;
  data[0].effective = bit;
  data[0].permitted = bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Whether a child of this process can become nobody that way (asked before a test acts on it).
bool child_can_become_nobody() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(become_nobody_keeping_dac_override() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child that connects as uid 65534 keeping CAP_DAC_OVERRIDE: exit 0 when it reads the end with
// no byte, 1 when it reads anything, 3 when it could not become that user, 4 when it could not
// connect.
int connect_as_nobody(const std::string& path, const std::string& hello_frame) {
  if (!become_nobody_keeping_dac_override()) return 3;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  (void)::send(fd, hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL);
  char byte;
  // The host closing with the hello unread resets the connection: an end all the same.
  const ssize_t n = ::read(fd, &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;
}

TEST_F(UiServerTest, APeerOfAnotherUserIsClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  if (!child_can_become_nobody()) GTEST_SKIP() << "this system does not let a child switch user";
  start();
  const std::string frame = message_frame(wire::to_json_text(wire::ClientMsg{hello_with(build_)}));
  const std::string path = socket_path();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(connect_as_nobody(path, frame));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: read a byte, 3: could not switch user, 4: could not connect";
  EXPECT_TRUE(log_.wait_for(fmt::format("refused pid {}: not this user in this session", child)))
      << log_.all();
}

TEST_F(UiServerTest, ClaimsBackOffWhileAnotherHolderServes) {
  boost::asio::io_context other;
  auto held = platform::desktop_pipe_server_create(other, platform::desktop_pipe_name());
  ASSERT_TRUE(held && std::holds_alternative<platform::FirstInstanceClaim>(*held));
  host::ui_server_start(io_, link_, options());
  const std::vector<std::chrono::milliseconds> expected = {250ms,  500ms,  1000ms, 2000ms,
                                                           4000ms, 8000ms, 8000ms};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(clock_.wait_requested(i + 1)) << log_.all();
    EXPECT_EQ(clock_.requested()[i], expected[i]) << i;
    EXPECT_TRUE(log_.wait_for(fmt::format("could not serve {} (attempt {}): ",
                                          platform::desktop_pipe_name(), i + 1)));
    if (i + 1 == expected.size()) held->template emplace<platform::Held>();  // the holder lets go
    clock_.advance(expected[i]);
  }
  ASSERT_TRUE(log_.wait_for("serving pellora-ui-")) << log_.all();
  EXPECT_EQ(log_.count("could not serve"), 7u);
  UiClient client = linked();
  EXPECT_TRUE(link_->is_connected());
}

TEST_F(UiServerTest, AConnectionWithoutAHelloIsClosedTenSecondsAfterAccept) {
  start();
  UiClient silent(socket_path());
  UiClient prefix_only(socket_path());
  // The largest hello announced and not sent (a larger one is refused at its header).
  ASSERT_TRUE(prefix_only.send_raw(le32(wire::kMaxHelloFrameLength) + '\x01'));
  // Both deadlines are running.
  ASSERT_TRUE(clock_.wait_requested(2));
  for (auto d : clock_.requested()) EXPECT_EQ(d, 10'000ms);

  // Another app links meanwhile.
  UiClient app = linked();

  clock_.advance(9'999ms);
  EXPECT_FALSE(silent.reads_eof(200ms));
  clock_.advance(1ms);
  for (UiClient* c : {&silent, &prefix_only}) {
    std::size_t seen = 99;
    EXPECT_TRUE(c->reads_eof(5s, &seen));
    EXPECT_EQ(seen, 0u);
  }
  EXPECT_TRUE(log_.wait_for(fmt::format("no hello from pid {} within 10s", ::getpid())));
  EXPECT_EQ(log_.count("no hello from"), 2u) << log_.all();
  EXPECT_TRUE(link_->is_connected());
}

// Reads `n` bytes from `fd` within `timeout`; false when they did not come.
bool read_bytes(int fd, std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<char> buffer(64 * 1024);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, buffer.data(), std::min(n, buffer.size()));
    if (got <= 0) return false;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Offers 64 KiB data frames to the linked app until `total` bytes were taken or one is refused;
// the bytes taken.
std::size_t offer(host::PipeLink& link, std::size_t total, std::size_t offset = 0) {
  const std::string chunk(64 * 1024, 'x');
  std::size_t queued = 0;
  while (queued < total) {
    auto frame = wire::encode_data_frame("w", "s", chunk, offset + queued);
    if (!frame) break;
    const std::size_t size = frame->size();
    if (!link.send_frame(std::move(*frame))) break;
    queued += size;
  }
  return queued;
}

TEST_F(UiServerTest, AnAppThatStopsReadingIsClosedAtTheCap) {
  auto o = options();
  o.queue_cap = 1u << 20;
  start(std::move(o));
  UiClient app = linked({{"w", true, std::nullopt}});
  // Past the cap while the app has had no time to read: everything is taken.
  std::size_t queued = offer(*link_, std::size_t{2} << 20);
  ASSERT_GE(queued, std::size_t{2} << 20);
  // The app reads nothing for the stall time: the next frame is refused. (The writer may still
  // have been filling the socket when the clock moved; then it takes another stall.)
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    clock_.advance(host::kClientQueueStall);
    const std::size_t taken = offer(*link_, 1);
    refused = taken == 0;
    queued += taken;
  }
  ASSERT_TRUE(refused);
  ASSERT_TRUE(log_.wait_for(fmt::format("client pid {} stopped reading (", ::getpid()))) << log_.all();
  EXPECT_EQ(log_.count("stopped reading"), 1u);
  // The connection ends as if the app had closed it: the link lets it go, the app reads what was
  // written and then the end.
  EXPECT_TRUE(wait_linked(false));
  std::size_t seen = 0;
  EXPECT_TRUE(app.reads_eof(10s, &seen));
  EXPECT_LT(seen, queued);
  // A new app links.
  UiClient next = linked();
}

TEST_F(UiServerTest, AnAppThatReadsSlowlyKeepsItsLinkPastTheCap) {
  auto o = options();
  o.queue_cap = 1u << 20;
  start(std::move(o));
  UiClient app = linked({{"w", true, std::nullopt}});
  std::size_t queued = offer(*link_, std::size_t{4} << 20);
  ASSERT_GE(queued, std::size_t{4} << 20);
  // Four times the cap waits, longer than the stall time; then the app reads part of it (more
  // than a socket holds, so the host has written some since the clock moved).
  clock_.advance(host::kClientQueueStall);
  ASSERT_TRUE(read_bytes(app.fd(), std::size_t{2} << 20, 30s));
  // Still reading: more output is taken, and the app reads all of it.
  const std::size_t more = offer(*link_, std::size_t{1} << 20, queued);
  EXPECT_GE(more, std::size_t{1} << 20);
  EXPECT_TRUE(read_bytes(app.fd(), queued + more - (std::size_t{2} << 20), 30s));
  EXPECT_EQ(log_.count("stopped reading"), 0u) << log_.all();
  EXPECT_TRUE(link_->is_connected());
}

}  // namespace
}  // namespace pellora::ui_test
