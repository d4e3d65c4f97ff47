// Consoles handed to a real keeper with their descriptors: the keeper takes the PTY master, the
// program's pidfd and the conversation with the program's starter, runs the session as its own and
// reports the starter's exit code; descriptors that no message claims, too many at once, or left in
// a closed connection are all closed, and none stays in the keeper or reaches a later session.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/fd_passing.h"
#include "platform/pty.h"
#include "platform/unique_fd.h"
#include "wire/handoff_link.h"

namespace pellora::keeper_test {
namespace {

using platform::UniqueFd;
using wire::Control;

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// A program started on a console of this test, as `pellora --terminal-exec` starts it, with the
// conversation its starter keeps with whoever takes the console.
struct HandedProgram {
  platform::PtyChild child;
  UniqueFd starter_end;  // the starter's end of the conversation
  UniqueFd taker_end;    // what goes to the keeper

  explicit HandedProgram(const std::string& script) {
    platform::PtySpawnRequest request;
    request.argv = {"/bin/sh", "-c", script};
    request.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    auto spawned = platform::pty_spawn(request);
    if (spawned) child = std::move(*spawned);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
      starter_end.reset(pair[0]);
      taker_end.reset(pair[1]);
    }
  }
  bool ok() const { return child.pid > 0 && starter_end.valid(); }
  // Copies of [master, pidfd, conversation], owned by the caller.
  std::vector<UniqueFd> descriptors() const {
    std::vector<UniqueFd> out;
    (void)child.master.lend_fd([&](int fd) {
      out.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      return Status<>(Ok{});
    });
    out.emplace_back(::fcntl(child.process.pidfd(), F_DUPFD_CLOEXEC, 0));
    out.emplace_back(::fcntl(taker_end.get(), F_DUPFD_CLOEXEC, 0));
    return out;
  }
  // The starter's last step: the program's exit code, reported on the conversation.
  std::uint32_t report_exit() {
    const std::uint32_t code = child.process.wait_exit();
    (void)wire::handoff_send(starter_end.get(), wire::HandoffMsg{wire::HandoffMsg::Exited{code}});
    return code;
  }
};

Control::Adopt adopt_of(std::uint64_t req, const std::string& id, std::uint64_t client_wait = 2) {
  Control::Adopt m;
  m.req = req;
  m.id = id;
  m.reader = 0;
  m.writer = 0;
  m.signal = kNone;
  m.reference = kNone;
  m.server = kNone;
  m.client = 1;
  m.client_wait = client_wait;
  m.cols = 120;
  m.rows = 30;
  m.meta = "{}";
  return m;
}

// Sends a message's frame with `fds` on its first byte.
bool send_with(Client& client, const Control& message, const std::vector<int>& fds) {
  auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame{message});
  if (!bytes) return false;
  return platform::send_with_fds(client.fd(),
                                 std::as_bytes(std::span<const std::uint8_t>(bytes->data(), bytes->size())),
                                 fds)
      .has_value();
}

std::vector<int> raw(const std::vector<UniqueFd>& fds) {
  std::vector<int> out;
  for (const auto& fd : fds) out.push_back(fd.get());
  return out;
}

// A pipe whose write end is handed around: once every copy of that end is closed (this test's
// own included), the read end sees the end.
struct Witness {
  UniqueFd read_end;
  UniqueFd write_end;
  Witness() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read_end.reset(p[0]);
      write_end.reset(p[1]);
    }
  }
  // Waits until no copy of the write end is left anywhere.
  bool all_closed(std::chrono::milliseconds timeout = 30s) {
    write_end.reset();
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::read(read_end.get(), &c, 1) == 0;
  }
};

std::set<std::string> fds_of(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Waits until the keeper holds no more descriptors than `count`; the number it holds then.
std::size_t wait_fd_count_at_most(pid_t pid, std::size_t count) {
  const auto deadline = Clock::now() + 30s;
  std::size_t now = fds_of(pid).size();
  while (now > count && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = fds_of(pid).size();
  }
  return now;
}

class KeeperAdopt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keeper_.listening()) << keeper_.log();
    client_ = connect_app(folders_);
    ASSERT_TRUE(client_);
  }

  UserFolders folders_;
  Keeper keeper_{folders_};
  std::unique_ptr<Client> client_;
};

TEST_F(KeeperAdopt, AHandedConsoleRunsAsAKeeperSessionAndEndsWithTheStartersCode) {
  HandedProgram program("echo ready; read x; stty size; echo \"got $x\"; exit 6");
  ASSERT_TRUE(program.ok());
  {
    auto fds = program.descriptors();
    ASSERT_TRUE(send_with(*client_, Control{adopt_of(1, "h")}, raw(fds)));
  }
  auto spawned = client_->wait_control<Control::Spawned>();
  ASSERT_TRUE(spawned) << keeper_.log();
  EXPECT_EQ(spawned->error, std::nullopt);
  EXPECT_EQ(spawned->pid, std::optional<std::uint32_t>(static_cast<std::uint32_t>(program.child.pid)));
  EXPECT_TRUE(keeper_.wait_log("adopted a default-terminal console id=h"));
  // The host lets go of its copies once the keeper has answered: the console is the keeper's.
  program.child.master.close();
  program.taker_end.reset();

  ASSERT_TRUE(client_->wait_output("h", "ready")) << client_->output["h"];
  ASSERT_TRUE(client_->send(Control{Control::Resize{"h", 100, 33}}));
  ASSERT_TRUE(client_->wait_control<Control::Resized>());
  ASSERT_TRUE(client_->send_input("h", "abc\r"));
  EXPECT_TRUE(client_->wait_output("h", "33 100")) << client_->output["h"];
  EXPECT_TRUE(client_->wait_output("h", "got abc")) << client_->output["h"];
  EXPECT_EQ(program.report_exit(), 6u);
  auto exited = client_->saw_or_waits_control<Control::Exited>(
      [](const Control::Exited& e) { return e.id == "h"; });
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 6u);

  // Kill ends the program through its pidfd, though it is not the keeper's child.
  HandedProgram sleeper("exec sleep 300");
  ASSERT_TRUE(sleeper.ok());
  {
    auto fds = sleeper.descriptors();
    ASSERT_TRUE(send_with(*client_, Control{adopt_of(2, "k")}, raw(fds)));
  }
  auto second = client_->wait_control<Control::Spawned>([](const Control::Spawned& s) { return s.req == 2; });
  ASSERT_TRUE(second && !second->error) << keeper_.log();
  ASSERT_TRUE(client_->send(Control{Control::Kill{"k"}}));
  EXPECT_EQ(sleeper.report_exit(), 128u + SIGKILL);
  auto killed = client_->saw_or_waits_control<Control::Exited>(
      [](const Control::Exited& e) { return e.id == "k"; });
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->code, 128u + SIGKILL);
}

TEST_F(KeeperAdopt, AConversationThatEndsWithoutACodeGivesZeroOnceTheProgramHasEnded) {
  HandedProgram program("read x; exit 4");
  ASSERT_TRUE(program.ok());
  {
    auto fds = program.descriptors();
    ASSERT_TRUE(send_with(*client_, Control{adopt_of(1, "q")}, raw(fds)));
  }
  auto spawned = client_->wait_control<Control::Spawned>();
  ASSERT_TRUE(spawned && !spawned->error) << keeper_.log();
  program.taker_end.reset();
  // The starter goes away without a word; the program ends later.
  program.starter_end.reset();
  ASSERT_TRUE(client_->send_input("q", "\r"));
  EXPECT_EQ(program.child.process.wait_exit(), 4u);
  auto exited = client_->saw_or_waits_control<Control::Exited>(
      [](const Control::Exited& e) { return e.id == "q"; });
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0u);
}

TEST_F(KeeperAdopt, DescriptorsNoMessageClaimsAreClosedAndNoneStays) {
  const pid_t keeper = keeper_.pid();
  const std::size_t before = fds_of(keeper).size();

  // An adopt without descriptors fails and changes nothing.
  ASSERT_TRUE(client_->send(Control{adopt_of(1, "bare")}));
  auto bare = client_->wait_control<Control::Spawned>([](const Control::Spawned& s) { return s.req == 1; });
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->error, std::optional<std::string>("the adopt message came without its descriptors"));
  EXPECT_EQ(bare->pid, std::nullopt);
  EXPECT_TRUE(keeper_.wait_log("adopt failed id=bare: the adopt message came without its descriptors"));

  // Descriptors that came with a message that claims none are closed.
  {
    Witness w;
    UniqueFd second(::fcntl(w.write_end.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(send_with(*client_, Control{Control::SetMeta{"nobody", "{}"}}, {w.write_end.get(), second.get()}));
    second.reset();
    EXPECT_TRUE(w.all_closed()) << keeper_.log();
    EXPECT_TRUE(keeper_.wait_log("closed 2 descriptor(s) from pid="));
  }

  // An adopt with more descriptors than its handles name takes its three; the rest are closed.
  {
    HandedProgram program("read x; exit 2");
    ASSERT_TRUE(program.ok());
    Witness w;
    auto fds = program.descriptors();
    fds.emplace_back(::fcntl(w.write_end.get(), F_DUPFD_CLOEXEC, 0));
    fds.emplace_back(::fcntl(w.write_end.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(send_with(*client_, Control{adopt_of(2, "extra")}, raw(fds)));
    fds.clear();
    auto spawned = client_->wait_control<Control::Spawned>([](const Control::Spawned& s) { return s.req == 2; });
    ASSERT_TRUE(spawned && !spawned->error) << keeper_.log();
    EXPECT_TRUE(w.all_closed()) << keeper_.log();
    program.child.master.close();
    program.taker_end.reset();
    ASSERT_TRUE(client_->send_input("extra", "\r"));
    EXPECT_EQ(program.report_exit(), 2u);
    ASSERT_TRUE(client_->saw_or_waits_control<Control::Exited>(
        [](const Control::Exited& e) { return e.id == "extra" && e.code == 2; }));
    ASSERT_TRUE(client_->send(Control{Control::Close{"extra"}}));
  }

  // An adopt whose descriptors are not a console: refused, and all three are closed.
  {
    Witness w;
    std::vector<UniqueFd> fds;
    for (int i = 0; i < 3; ++i) fds.emplace_back(::fcntl(w.write_end.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(send_with(*client_, Control{adopt_of(3, "pipes")}, raw(fds)));
    fds.clear();
    auto refused = client_->wait_control<Control::Spawned>([](const Control::Spawned& s) { return s.req == 3; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, std::optional<std::string>("the handoff's terminal is not a PTY master"));
    EXPECT_TRUE(w.all_closed()) << keeper_.log();
  }

  // A frame begun with descriptors on it, and the connection closed before the rest: all closed.
  {
    Witness w;
    auto bytes = wire::keeper_write_control_frame(wire::KeeperFrame{Control{adopt_of(4, "cut")}});
    ASSERT_TRUE(bytes);
    const int fd = w.write_end.get();
    ASSERT_TRUE(platform::send_with_fds(client_->fd(),
                                        std::as_bytes(std::span<const std::uint8_t>(bytes->data(), 3)),
                                        std::span<const int>(&fd, 1)));
    client_->disconnect();
    EXPECT_TRUE(w.all_closed()) << keeper_.log();
  }

  // Twenty at once are more than a read takes: every one is closed and the connection ends.
  client_ = connect_app(folders_);
  ASSERT_TRUE(client_);
  {
    Witness w;
    std::vector<UniqueFd> fds;
    for (int i = 0; i < 20; ++i) fds.emplace_back(::fcntl(w.write_end.get(), F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(send_with(*client_, Control{Control::SetMeta{"nobody", "{}"}}, raw(fds)));
    fds.clear();
    EXPECT_TRUE(w.all_closed()) << keeper_.log();
    EXPECT_TRUE(client_->wait_eof());
    EXPECT_TRUE(keeper_.wait_log("a read brought more descriptors than the 8 it takes"));
  }

  // The keeper holds what it held before (the live connection aside), and a later session's
  // process holds nothing but its console.
  client_ = connect_app(folders_);
  ASSERT_TRUE(client_);
  EXPECT_LE(wait_fd_count_at_most(keeper, before), before) << keeper_.log();
  auto later = client_->spawn(spawn_of(9, "later", {"/bin/sleep", "300"}, folders_));
  ASSERT_TRUE(later && later->pid && !later->error);
  // The reply can come before the child has run the program: until then it still holds what the
  // start itself needs, which the program's start closes, and right after the exec the program's
  // loader has its libraries open for a moment. A descriptor the keeper leaked stays for good.
  const auto later_pid = static_cast<pid_t>(*later->pid);
  const std::set<std::string> console_only{"0", "1", "2"};
  const auto deadline = Clock::now() + 30s;
  std::set<std::string> held = fds_of(later_pid);
  while (held != console_only && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    held = fds_of(later_pid);
  }
  EXPECT_EQ(held, console_only);
  ASSERT_TRUE(client_->send(Control{Control::Kill{"later"}}));
}

}  // namespace
}  // namespace pellora::keeper_test
