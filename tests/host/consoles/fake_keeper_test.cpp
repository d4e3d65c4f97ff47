// The keeper client against a stand-in keeper that the test plays frame by frame: refused peers,
// odd frames, the loss of the link, the hand-over, the late answer to an abandoned spawn, the
// takeover watch link and the shutdown probe.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "fixture.h"
#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/consoles/keeper_link.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/model/pty_session.h"
#include "host/sessions/sessions_create.h"
#include "wire/frame.h"

// The test thread plays the keeper: a client call that blocks runs in std::async, while the test
// waits for its frame on the peer, answers it and then collects the result. A link needs its hello
// answered first, which link_to does for the tests that start from a working client. Time limits
// are shortened through the client's configuration before the link is made. To show that something
// was not sent, a test sends a later marker and relies on frames arriving in order, then searches
// the frames the peer has collected.
extern char** environ;

namespace pellora::sessions_test {
namespace {

using wire::Control;

// Links the core to the stand-in keeper: the client and the test's end of the link.
struct Linked {
  // Null when the lookup gave no client, so tests assert on it before they use it.
  std::shared_ptr<sessions::KeeperClient> client;
  std::unique_ptr<Client> peer;
};

// The lookup does not return until its hello is answered, so it runs on a second thread while this
// one sends the welcome. On a single thread neither side would move on.
Linked link_to(FakeKeeper& fake, host::HostCore& core, std::uint32_t protocol = 5) {
  Linked linked;
  linked.peer = fake.peer();
  auto got = std::async(std::launch::async, [&core] { return sessions::keeper_link_get(core); });
  EXPECT_TRUE(fake.welcome(*linked.peer, protocol));
  linked.client = got.get();
  return linked;
}

// Writes raw bytes on the test's end.
void send_raw(Client& peer, const wire::Bytes& bytes) {
  // MSG_NOSIGNAL makes a write to a closed link fail here instead of ending the test process with
  // SIGPIPE. A short write counts as a failure too, since half a frame would spoil those behind
  // it.
  ASSERT_EQ(::send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// Takes any kind byte and any payload, so a test can send frames that the typed writers would not
// produce.
wire::Bytes frame_of(std::uint8_t kind, std::string_view payload) {
  auto frame = wire::encode_frame(
      kind, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return *frame;
}

void send_data(Client& peer, const std::string& id, std::string_view bytes) {
  auto frame = wire::keeper_write_control_frame(
      wire::KeeperFrame{wire::KeeperData{id, wire::Bytes(bytes.begin(), bytes.end())}});
  send_raw(peer, *frame);
}

// Nothing runs this command: it fills the spawn frame, and the test answers with a pid it makes
// up.
sessions::SessionCommand true_command() {
  sessions::SessionCommand command;
  command.argv = {"/bin/true"};
  return command;
}

// ---- refused peers ----

struct RefusedCase {
  const char* name;
  bool inside_copy_folder;
  bool remove_exe;  // the stand-in's executable is removed once it runs
  std::optional<std::uint32_t> welcome_protocol;  // none: the stand-in never answers (or is not asked)
  std::string expected;                           // with {exe} for the stand-in's path
  // GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedPeer : public SessionsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPeer, SessionsOpenInTheApp) {
  const RefusedCase& c = GetParam();
  // Of the table's rows only MuteServer gets in here. The other two without a welcome are refused
  // for their executable's path, so they have no answer to wait for. The limit has to be set
  // before the lookup starts.
  if (c.inside_copy_folder && !c.remove_exe && !c.welcome_protocol) {
    auto config = sessions::keeper_client_config();  // a mute keeper: wait briefly
    config.limits.hello = 300ms;
    sessions::keeper_client_config_set(config);
  }
  FakeKeeper fake(*folders_, c.inside_copy_folder);
  if (c.remove_exe) std::filesystem::remove(fake.exe());
  auto peer = fake.peer();
  auto got = std::async(std::launch::async, [this] { return sessions::keeper_link_get(*core_); });
  if (c.welcome_protocol) {
    ASSERT_TRUE(fake.welcome(*peer, *c.welcome_protocol));
  }
  EXPECT_FALSE(got.get());
  const std::string error = fmt::format(fmt::runtime(c.expected), fmt::arg("exe", fake.exe()));
  EXPECT_TRUE(wait_log(fmt::format("no terminal keeper ({}); sessions open in the app", error)))
      << log();

  // A refused keeper must not cost the user the session: it is created all the same, with hosted
  // false, and its shell has to answer.
  auto created = sessions::sessions_create(*core_, session_record("s"), bash_command(), 80, 24,
                                           "{}");
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->hosted);
  OutputCollector out(std::move(created->reader));
  {
    std::lock_guard lock(core_->desktop_state_lock);
    sessions::session_write_input(core_->desktop_state.sessions.at("s").writer, "s",
                                  "echo $((6*7))\n");
  }
  // The echoed input holds $((6*7)), so 42 can only come from a shell that did the sum.
  EXPECT_TRUE(out.wait_for("42\r\n")) << out.text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPeer,
    ::testing::Values(
        RefusedCase{"OutsideTheCopyFolder", false, false, std::nullopt,
                    "the PTY pipe is served by an unexpected process (Some(\"{exe}\"))"},
        RefusedCase{"RemovedExecutable", true, true, std::nullopt,
                    "the PTY pipe is served by an unexpected process (Some(\"{exe} (deleted)\"))"},
        RefusedCase{"ProtocolZero", true, false, 0,
                    "the running terminal keeper speaks protocol 0, older than 1"},
        RefusedCase{"MuteServer", true, false, std::nullopt,
                    "the terminal keeper did not answer the hello"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsTest, AdoptNeedsProtocolTwo) {
  FakeKeeper fake(*folders_);
  auto linked = link_to(fake, *core_, 1);
  ASSERT_TRUE(linked.client);
  // The test sends no answer to this call, so the error has to come from the client itself, which
  // knows protocol 1 from the welcome.
  auto adopted = sessions::pty_client_adopt_console(linked.client, "a", {}, 24, 80, "{}");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error(), "the running terminal keeper predates console adoption");
}

// ---- frames ----

TEST_F(SessionsTest, OddFramesAreDroppedAndTheLinkStays) {
  FakeKeeper fake(*folders_);
  auto linked = link_to(fake, *core_);
  ASSERT_TRUE(linked.client);
  Client& peer = *linked.peer;

  // These four frames go out before the spawn below. The link is read in order, so a spawn that
  // succeeds shows that none of them ended it.
  send_raw(peer, frame_of(1, "{not json"));                  // BadFrame
  send_raw(peer, frame_of(9, "whatever"));                   // an unknown kind
  send_data(peer, "nobody", "lost");                         // data for an unknown id
  ASSERT_TRUE(peer.send(Control{Control::Exited{"nobody", 3}}));  // exit of an unknown id

  // Output sent before spawned reaches the new session.
  auto spawning = std::async(std::launch::async, [&] {
    return sessions::pty_client_spawn(linked.client, "a", true_command(), 24, 80, "meta-a");
  });
  auto spawn = peer.wait_control<Control::Spawn>();
  ASSERT_TRUE(spawn);
  EXPECT_EQ(spawn->id, "a");
  // The spawn call takes rows before columns: 24, 80 there arrives as 80 columns and 24 rows.
  EXPECT_EQ(spawn->cols, 80);
  EXPECT_EQ(spawn->rows, 24);
  // The answer must carry this number back, since it is what ties a Spawned to the waiting call.
  EXPECT_EQ(spawn->req, 1u);
  // Data for an id without a route is dropped, as for "nobody" above, so the client must have its
  // route for "a" in place before the answer comes.
  send_data(peer, "a", "early");
  ASSERT_TRUE(peer.send(Control{Control::Spawned{spawn->req, 4242, std::nullopt}}));
  auto session = spawning.get();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->pid, 4242u);
  EXPECT_TRUE(session->grid_slot);  // protocol 5 reports grids
  auto reader = session->master->take_reader();
  ASSERT_TRUE(reader);
  // The output has a single reader: the first call hands it over and a second one gets nothing.
  EXPECT_FALSE(session->master->take_reader());
  OutputCollector out(std::move(*reader));
  EXPECT_TRUE(out.wait_for("early"));

  // The first data after attach is the replay, with the grids sent before it (or none).
  struct AttachCase {
    std::string id;
    std::vector<wire::GridEpoch> grids;
    bool send_grids;
  };
  // Case b has two grids, 80x24 from offset 0 and 100x30 from offset 10, and must get both back
  // unchanged. Case c sends none, and the attach must still finish, with an empty list.
  for (const AttachCase& c : {AttachCase{"b", {{0, 80, 24}, {10, 100, 30}}, true},
                              AttachCase{"c", {}, false}}) {
    auto attaching = std::async(std::launch::async, [&] {
      return sessions::pty_client_attach(linked.client,
                                         wire::SessionInfo{c.id, 77, 100, 30, "m", std::nullopt});
    });
    auto attach = peer.wait_control<Control::Attach>();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->id, c.id);
    if (c.send_grids) {
      ASSERT_TRUE(peer.send(Control{Control::Grids{c.id, c.grids}}));
    }
    // The first frame completes the attach and the second goes to the reader, so sending both at
    // once checks that the client splits them at the frame boundary.
    send_data(peer, c.id, "replay-" + c.id);
    send_data(peer, c.id, "after-" + c.id);
    auto attached = attaching.get();
    ASSERT_TRUE(attached) << attached.error();
    EXPECT_EQ(std::string(attached->replay.begin(), attached->replay.end()), "replay-" + c.id);
    EXPECT_EQ(attached->grids, c.grids);
    EXPECT_EQ(attached->session.pid, 77u);
    auto later = attached->session.master->take_reader();
    ASSERT_TRUE(later);
    OutputCollector rest(std::move(*later));
    EXPECT_TRUE(rest.wait_for("after-" + c.id));
    EXPECT_EQ(rest.text().find("replay"), std::string::npos);
  }

  // A repeated meta text is sent once; the spawn's own meta counts as sent.
  sessions::pty_client_set_meta(*linked.client, "a", "meta-a");
  sessions::pty_client_set_meta(*linked.client, "a", "m1");
  sessions::pty_client_set_meta(*linked.client, "a", "m1");
  sessions::pty_client_set_meta(*linked.client, "a", "m2");
  // m2 is queued last, so once it is here the earlier meta frames are in peer.frames too. The four
  // calls with meta-a, m1, m1 and m2 should leave m1 and m2.
  auto m2 = peer.wait_control<Control::SetMeta>([](const auto& m) { return m.meta == "m2"; });
  ASSERT_TRUE(m2);
  std::vector<std::string> sent;
  for (const auto& f : peer.frames) {
    if (auto* m = keeper_test::control_as<Control::SetMeta>(f)) sent.push_back(m->meta);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(linked.client->alive());
}

// ---- link loss ----

TEST_F(SessionsTest, LinkLossFailsWaitersEndsReadersAndIsLoggedOnce) {
  FakeKeeper fake(*folders_);
  auto linked = link_to(fake, *core_);
  ASSERT_TRUE(linked.client);
  Client& peer = *linked.peer;

  // One session that runs, then a spawn that waits when the link goes.
  auto spawning = std::async(std::launch::async, [&] {
    return sessions::pty_client_spawn(linked.client, "r", true_command(), 24, 80, "{}");
  });
  auto spawn = peer.wait_control<Control::Spawn>();
  ASSERT_TRUE(spawn);
  ASSERT_TRUE(peer.send(Control{Control::Spawned{spawn->req, 1, std::nullopt}}));
  auto running = spawning.get();
  ASSERT_TRUE(running);
  auto handles = sessions::pty_session_handles_from_pair(std::move(*running), linked.client);
  ASSERT_TRUE(handles);
  OutputCollector out(std::move(handles->reader));

  // The time is measured to show that the loss itself ends the wait, and not the limit for an
  // unanswered request.
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    auto got = sessions::pty_client_spawn(linked.client, "w", true_command(), 24, 80, "{}");
    return std::make_pair(std::move(got), Clock::now() - start);
  });
  // The link may go only after this frame has arrived; cut sooner, it could fail the call before
  // it had begun to wait.
  ASSERT_TRUE(peer.wait_control<Control::Spawn>([](const auto& m) { return m.id == "w"; }));
  peer.disconnect();

  auto [failed, took] = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the terminal keeper is gone");
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(out.wait_end());
  auto write = handles->writer->write("x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "the terminal keeper is gone");
  EXPECT_TRUE(wait_log("lost the terminal keeper"));
  // No Exited frame came for this session, so the code is the one given for a lost link: 1.
  EXPECT_EQ(sessions::hosted_event_take(handles->exit), 1u);
  auto again = sessions::pty_client_spawn(linked.client, "x", true_command(), 24, 80, "{}");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the terminal keeper is gone");

  // The next lookup makes a new client.
  auto relinked = link_to(fake, *core_);
  ASSERT_TRUE(relinked.client);
  // The registry must not hand out the dead client again, although the test still holds it.
  EXPECT_NE(relinked.client, linked.client);
  EXPECT_TRUE(relinked.client->alive());
  // The failed write, the refused spawn and the new link have added no second line.
  EXPECT_EQ(log_count("lost the terminal keeper"), 1u);
}

// ---- hand-over ----

TEST_F(SessionsTest, AfterPrepareHandoffReleasingSendsNothingAndTheLossIsQuiet) {
  FakeKeeper fake(*folders_);
  auto linked = link_to(fake, *core_);
  ASSERT_TRUE(linked.client);
  Client& peer = *linked.peer;
  // A promise can be set once, so a second run of the callback would throw from set_value.
  std::promise<void> handed;
  // Set before PrepareHandoff is sent, so that the notice cannot arrive while there is no
  // callback.
  linked.client->set_handoff_callback([&handed] { handed.set_value(); });

  auto spawning = std::async(std::launch::async, [&] {
    return sessions::pty_client_spawn(linked.client, "h", true_command(), 24, 80, "{}");
  });
  auto spawn = peer.wait_control<Control::Spawn>();
  ASSERT_TRUE(spawn);
  ASSERT_TRUE(peer.send(Control{Control::Spawned{spawn->req, 5, std::nullopt}}));
  auto session = spawning.get();
  ASSERT_TRUE(session);
  // The exit source keeps the client beside the channel, because a closed channel alone does not
  // tell a lost keeper from a hand-over. Just the exit end is moved out; master and killer stay in
  // the session to be released below.
  auto exit_source = sessions::ExitSource(sessions::HostedExit{std::move(session->exit), linked.client});

  ASSERT_TRUE(peer.send(Control{Control::PrepareHandoff{}}));
  ASSERT_EQ(handed.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(linked.client->handing_off());
  EXPECT_TRUE(wait_log("the host asked this app to hand off"));

  (void)session->killer->kill();
  // Destroying the two handles, like the kill before them, has to leave the link silent during a
  // hand-over.
  session->master.reset();
  session->killer.reset();
  // A marker behind them: everything the host queued before it has arrived once it has.
  sessions::pty_client_set_meta(*linked.client, "h", "marker");
  ASSERT_TRUE(peer.wait_control<Control::SetMeta>());
  for (const auto& f : peer.frames) {
    EXPECT_FALSE(keeper_test::control_as<Control::Close>(f));
    EXPECT_FALSE(keeper_test::control_as<Control::Kill>(f));
  }

  peer.disconnect();
  // While handing off, a closed exit channel gives no code.
  EXPECT_EQ(sessions::hosted_event_take(exit_source), std::nullopt);
  // The client does see that the link is gone. Unlike in the link-loss test, the log stays without
  // a line about it.
  EXPECT_FALSE(linked.client->alive());
  EXPECT_EQ(log_count("lost the terminal keeper"), 0u);
}

// ---- a spawn answered after the host gave up ----

struct LateCase {
  const char* name;
  // The error in the late Spawned answer; none means that the keeper did start the process.
  std::optional<std::string> error;
  bool killed;
  friend void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }
};

class LateSpawned : public SessionsTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateSpawned, IsUndoneUnlessItFailed) {
  const LateCase& c = GetParam();
  auto config = sessions::keeper_client_config();
  // Shortens the wait for an answer. It is set before link_to, because the client is made there.
  config.limits.request = 300ms;
  sessions::keeper_client_config_set(config);
  FakeKeeper fake(*folders_);
  auto linked = link_to(fake, *core_);
  ASSERT_TRUE(linked.client);
  Client& peer = *linked.peer;

  // Called on the test thread, as no one is to answer: it returns when the 300 ms are over, and
  // the frames it sent are read from the peer afterwards.
  auto late = sessions::pty_client_spawn(linked.client, "z", true_command(), 24, 80, "{}");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the terminal keeper did not answer");
  auto spawn = peer.wait_control<Control::Spawn>();
  ASSERT_TRUE(spawn);
  // Giving up closed the session (which the keeper did not have yet).
  ASSERT_TRUE(peer.wait_control<Control::Close>());
  // The abandoned spawn leaves no route behind, so the late answer finds no session and has to be
  // recognised by its request number.
  EXPECT_EQ(linked.client->route_count(), 0u);

  ASSERT_TRUE(peer.send(Control{Control::Spawned{spawn->req, 99, c.error}}));
  // Frames up to here include the Close sent on giving up. Counting from this point leaves it out
  // of what the late answer caused.
  const std::size_t seen = peer.frames.size();
  // A spawn answered behind the late one: once it returns, the late answer has been handled too.
  auto next = std::async(std::launch::async, [&] {
    return sessions::pty_client_spawn(linked.client, "y", true_command(), 24, 80, "{}");
  });
  auto second = peer.wait_control<Control::Spawn>([](const auto& m) { return m.id == "y"; });
  ASSERT_TRUE(second);
  ASSERT_TRUE(peer.send(Control{Control::Spawned{second->req, 100, std::nullopt}}));
  auto y = next.get();
  ASSERT_TRUE(y);
  // Queued behind anything the late answer led to, so the scan below misses nothing once the
  // marker has arrived.
  sessions::pty_client_set_meta(*linked.client, "marker", "m");
  ASSERT_TRUE(peer.wait_control<Control::SetMeta>());
  std::vector<std::string> after;
  for (std::size_t i = seen; i < peer.frames.size(); ++i) {
    if (auto* k = keeper_test::control_as<Control::Kill>(peer.frames[i])) after.push_back("kill " + k->id);
    if (auto* k = keeper_test::control_as<Control::Close>(peer.frames[i])) after.push_back("close " + k->id);
  }
  if (c.killed) {
    // A process that started has no owner any more, so it is killed first and its session closed
    // after that. A failed spawn left nothing to undo.
    EXPECT_EQ(after, (std::vector<std::string>{"kill z", "close z"}));
  } else {
    EXPECT_TRUE(after.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LateSpawned,
                         ::testing::Values(LateCase{"Success", std::nullopt, true},
                                           LateCase{"Failure", "no such program", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pellora::sessions_test

namespace pellora::sessions_test {
namespace {

// ---- the takeover's watch link ----

TEST_F(SessionsTest, TakeoverLinkPassesHandoffStartedAndClosesWithTheLink) {
  FakeKeeper fake(*folders_);
  auto peer = fake.peer();
  // A message is itself optional, since HandoffStarted may carry no pid, and recv_for adds a
  // second layer: an empty outer value means that nothing was received, an empty inner one that a
  // message without a pid came.
  auto [frames_tx, frames_rx] = sessions::make_channel<std::optional<std::uint32_t>>();
  // The sender is moved into the thread and on into the link, so no copy stays here to keep the
  // channel open after the link ends. Moving it out of the capture is what needs the lambda to be
  // mutable.
  auto linking = std::async(std::launch::async, [tx = std::move(frames_tx)]() mutable {
    return sessions::pty_link_thread_spawn_for_takeover(wire::KeeperRole::Replace, std::move(tx),
                                                        test_limits());
  });
  auto hello = peer->wait_control<Control::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->role, wire::KeeperRole::Replace);
  EXPECT_EQ(hello->protocol, wire::kKeeperProtocol);
  EXPECT_EQ(hello->pid, static_cast<std::uint32_t>(::getpid()));
  Control::Welcome welcome;
  welcome.protocol = 5;
  welcome.host_pid = 1234;
  welcome.app_pid = 42;
  ASSERT_TRUE(peer->send(Control{welcome}));
  auto link = linking.get();
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->host_pid, 1234u);
  EXPECT_EQ(link->app_pid, 42u);

  // Sent first, so that if it were passed on it would be the first thing received, in place of
  // 321.
  ASSERT_TRUE(peer->send(Control{Control::Spawned{1, 2, std::nullopt}}));  // not for this link
  ASSERT_TRUE(peer->send(Control{Control::HandoffStarted{321}}));
  ASSERT_TRUE(peer->send(Control{Control::HandoffStarted{std::nullopt}}));
  EXPECT_EQ(frames_rx.recv_for(5s), std::optional<std::optional<std::uint32_t>>(321u));
  EXPECT_EQ(frames_rx.recv_for(5s), std::optional<std::optional<std::uint32_t>>(std::optional<std::uint32_t>()));

  peer->disconnect();
  // Starts as the other value, so Closed below must have been set by recv_for: the channel ended,
  // and the 5 s did not just run out.
  sessions::RecvEnd end = sessions::RecvEnd::Timeout;
  EXPECT_FALSE(frames_rx.recv_for(5s, &end));
  EXPECT_EQ(end, sessions::RecvEnd::Closed);
  EXPECT_EQ(log_count("lost the terminal keeper"), 0u);
}

}  // namespace
}  // namespace pellora::sessions_test

namespace pellora::sessions_test {
namespace {

// ---- the shutdown probe ----

class ShutdownProbe : public SessionsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ShutdownProbe, SendsShutdownOnWelcomeAndLeavesABusyKeeper) {
  const bool answer_welcome = GetParam();
  FakeKeeper fake(*folders_);
  auto peer = fake.peer();
  auto probing = std::async(std::launch::async, [] {
    boost::asio::io_context io(1);
    // Three outcomes are kept apart: empty if the probe did not finish in time, an error if it
    // failed, and otherwise whether the keeper was told to shut down.
    std::optional<Expected<bool>> result;
    boost::asio::co_spawn(
        io,
        [&io, &result]() -> boost::asio::awaitable<void> {
          auto socket = co_await sessions::pty_pipe_connect(io, test_limits());
          if (!socket) {
            result = Expected<bool>(unexpected(socket.error().text()));
            co_return;
          }
          result = co_await sessions::keeper_pipe_connect_hello(*socket);
        },
        boost::asio::detached);
    // Returns as soon as the coroutine is done. The 5 s are a bound, so a stuck probe fails the
    // test instead of hanging it.
    io.run_for(std::chrono::seconds(5));
    return result;
  });
  auto hello = peer->wait_control<Control::Hello>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->role, wire::KeeperRole::App);
  if (answer_welcome) {
    Control::Welcome welcome;
    welcome.protocol = 5;
    ASSERT_TRUE(peer->send(Control{welcome}));
    auto shutdown = peer->wait_control<Control::Shutdown>();
    ASSERT_TRUE(shutdown);
    EXPECT_TRUE(shutdown->kill_all);
  } else {
    ASSERT_TRUE(peer->send(Control{Control::Busy{}}));
  }
  auto result = probing.get();
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  // A busy keeper is a normal answer, so it gives false and not an error.
  EXPECT_EQ(**result, answer_welcome);
}

INSTANTIATE_TEST_SUITE_P(WelcomeOrBusy, ShutdownProbe, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Welcome" : "Busy"; });

// The end of a keeper of another login session that lingers: it is killed through the pidfd pinned
// when its socket was opened. One that could not be pinned then had ended: its pid (here taken by
// a process the test runs in its place) is neither waited for nor signalled.
TEST(ForeignKeeperEnd, OnlyThePinnedKeeperIsWaitedForAndKilled) {
  sessions::KeeperLimits limits;
  // Far shorter than the 30 s sleep, so the process outlasts the wait and the end has to be
  // forced.
  limits.foreign_exit = 200ms;
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    pid_t lingering = 0;
    // posix_spawn takes pointers to non-const characters, so the arguments are writable arrays and
    // not literals.
    char sleep_path[] = "/bin/sleep";
    char sleep_arg[] = "30";
    char* argv[] = {sleep_path, sleep_arg, nullptr};
    ASSERT_EQ(posix_spawn(&lingering, sleep_path, nullptr, nullptr, argv, environ), 0);
    platform::PeerIdentity peer;
    // The pid is given in both rounds and just the pidfd differs, so code that fell back on the
    // bare pid would kill the process in the second round and be caught.
    peer.pid = lingering;
    if (pinned) {
      auto fd = platform::PidFd::open(lingering);
      ASSERT_TRUE(fd) << fd.error();
      peer.pidfd = std::move(*fd);
    }
    EXPECT_TRUE(sessions::foreign_keeper_end(peer, limits));
    // Killed at once when pinned; untouched (for a while longer than the wait) when not.
    bool ended = false;
    // Unpinned, the watch lasts 1 s, five times the 200 ms limit, so a signal sent at the end of
    // that wait would still be noticed.
    const auto deadline = std::chrono::steady_clock::now() + (pinned ? 30s : 1s);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // With WNOHANG the call gives 0 while the child runs and its pid once it has ended and been
      // reaped. Until then the pid cannot pass to another process.
      ended = ::waitpid(lingering, nullptr, WNOHANG) == lingering;
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(ended, pinned) << "the keeper's pid, now another process's, was signalled";
    // Skipped once the child is reaped, because its pid may then belong to someone else.
    if (!ended) {
      ::kill(lingering, SIGKILL);
      ::waitpid(lingering, nullptr, 0);
    }
  }
}

}  // namespace
}  // namespace pellora::sessions_test
