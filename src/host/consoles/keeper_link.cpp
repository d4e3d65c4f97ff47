/*
 * Connects to the terminal keeper, shakes hands with it and runs the link on a detached thread
 * with an io_context of its own. There, link_run connects, says hello and waits for the welcome;
 * it then hands a KeeperLink to the waiting caller and stays as the reading half, while
 * link_writer drains the outgoing queue. Both halves share the socket and an OutgoingCore whose
 * fields are touched under its mutex. Whichever half ends first closes the socket or marks the
 * core, which makes the other end too. A connect failure of kind NotRunning is what lets
 * pty_client_connect_or_start launch a keeper.
 */
#include "host/consoles/keeper_link.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/latency_trace.h"
#include "common/process_identity.h"
#include "host/consoles/keeper_query.h"
#include "keeper/host_files.h"
#include "platform/fd_passing.h"
#include "platform/peer_identity.h"
#include "platform/process.h"
#include "wire/buffered_frame_reader.h"
#include "wire/keeper_frame.h"

namespace pellora::sessions {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTag = "pty-client";

void log(const std::string& line) { state::debug_log_echo(kTag, line); }

// A wait that is cut short counts as a finished one: the error is swallowed, so callers see no
// difference.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// An optional value as the log shows it: Some(7) or None.
std::string optional_debug(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

}  // namespace

// A frame that cannot be encoded fails before a byte goes out. A write error may come after part
// of the frame has gone, so the stream cannot carry another frame after it.
asio::awaitable<Status<>> keeper_write_frame(KeeperSocket& socket, const wire::KeeperFrame& frame) {
  auto bytes = wire::keeper_write_control_frame(frame);
  if (!bytes) co_return unexpected(bytes.error());
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(*bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(ec.message());
  co_return Ok{};
}

asio::awaitable<Expected<bool>> keeper_pipe_connect_hello(KeeperSocket& socket) {
  wire::Control hello{state::current_process_identity(wire::KeeperRole::App)};
  wire::KeeperFrame hello_frame{hello};
  auto sent = co_await keeper_write_frame(socket, hello_frame);
  if (!sent) co_return unexpected(sent.error());
  for (;;) {
    auto frame = co_await wire::keeper_read_frame(socket);
    if (!frame) co_return unexpected(frame.error().text);
    auto* control = std::get_if<wire::Control>(&*frame);
    if (!control) continue;
    if (std::holds_alternative<wire::Control::Busy>(control->msg)) co_return false;
    if (std::holds_alternative<wire::Control::Welcome>(control->msg)) break;
  }
  wire::KeeperFrame shutdown{wire::Control{wire::Control::Shutdown{true}}};
  auto down = co_await keeper_write_frame(socket, shutdown);
  if (!down) co_return unexpected(down.error());
  // True means the shutdown was written, not that the keeper has gone; foreign_keeper_end does
  // that waiting.
  co_return true;
}

bool foreign_keeper_end(const platform::PeerIdentity& peer, const KeeperLimits& limits) {
  if (!peer.pidfd) {
    log(fmt::format("the terminal keeper pid={} had ended before its socket was looked at; its pid "
                    "is neither waited for nor signalled",
                    peer.pid));
    return true;
  }
  // The keeper first gets foreign_exit to leave by itself. These are plain calls rather than
  // awaits, so the coroutine that gets here holds its thread until they return.
  if (platform::process_wait_exit(peer.pidfd, limits.foreign_exit)) return true;
  // Termination alone is not taken as proof: the process must also be found dead, or the caller
  // reports that the keeper would not exit.
  return platform::process_terminate_and_wait(peer.pidfd) && !platform::process_is_alive(peer.pidfd);
}

namespace {

// A keeper of another login session of this user: asked to end its sessions and exit, bounded in
// time, then waited for (and killed when it lingers).
asio::awaitable<Expected<KeeperSocket, ConnectError>> end_foreign_keeper(
    KeeperSocket socket, const platform::PeerIdentity& peer, KeeperLimits limits) {
  using Result = Expected<KeeperSocket, ConnectError>;
  const pid_t pid = peer.pid;
  log(fmt::format(
      "the terminal keeper pid={} runs in login session {}, not this one: ending its terminals "
      "rather than adopting them",
      pid, optional_debug(peer.session)));

  auto executor = co_await asio::this_coro::executor;
  // Four states: empty while the probe runs, an error when the conversation failed, false for
  // busy, true once the shutdown was sent.
  auto outcome = std::make_shared<std::optional<Expected<bool>>>();
  auto timed_out = std::make_shared<bool>(false);
  auto probe_socket = std::make_shared<KeeperSocket>(std::move(socket));
  // One timer does two jobs: it bounds the probe, and the probe cancels it to wake this coroutine
  // early. The probe holds it by reference, so this function must not return before the probe has
  // finished.
  asio::steady_timer timer(executor, limits.foreign_probe);
  asio::co_spawn(
      executor,
      [probe_socket, outcome, &timer]() -> asio::awaitable<void> {
        auto result = co_await keeper_pipe_connect_hello(*probe_socket);
        *outcome = std::move(result);
        timer.cancel();
      },
      asio::detached);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The outcome decides, not the timer's error code, so an answer that landed just as the time ran
  // out still counts.
  if (!*outcome) {
    *timed_out = true;
    boost::system::error_code ignored;
    // Closing makes the probe's pending read or write fail, and the probe then stores that error
    // as its outcome. This is what lets the loop below end.
    probe_socket->close(ignored);
    // Let the probe see its closed socket and finish before the timer goes away.
    while (!*outcome) co_await sleep_for(std::chrono::milliseconds(1));
  }

  // The stars peel off the shared pointer, the optional, the Expected and then the bool. After a
  // timeout the outcome holds the error of our own close, so timed_out is asked first here and
  // below.
  if (!*timed_out && **outcome && !***outcome) {
    log(fmt::format("the terminal keeper pid={} answered busy (it has an app, or serves its own "
                    "login session only); leaving it be",
                    pid));
    co_return Result(unexpected(ConnectError::busy()));
  }
  if (*timed_out) {
    log(fmt::format("pid={} did not answer the shutdown", pid));
  } else if (!**outcome) {
    log(fmt::format("pid={} did not take the shutdown: {}", pid, (*outcome)->error()));
  }
  boost::system::error_code ignored;
  probe_socket->close(ignored);

  // A sent shutdown, a failed probe and a timeout all come here. With the default limits a silent
  // keeper gets 5 s for the probe and 5 s to exit before it is killed. NotRunning then tells the
  // caller that a new keeper may be started.
  if (foreign_keeper_end(peer, limits)) {
    log(fmt::format("the terminal keeper pid={} has ended", pid));
    co_return Result(unexpected(ConnectError::not_running()));
  }
  co_return Result(unexpected(ConnectError::other(fmt::format(
      "the terminal keeper pid={} in another login session would not exit", pid))));
}

}  // namespace

asio::awaitable<Expected<KeeperSocket, ConnectError>> pty_pipe_connect(asio::io_context& io,
                                                                         KeeperLimits limits) {
  using Result = Expected<KeeperSocket, ConnectError>;
  auto opening = keeper_pipe_open_checked(io, limits);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Result(unexpected(std::move(opened).error()));
  // A keeper of this login session is ours to use; one of another is asked to end.
  const platform::PeerIdentity& peer = opened->peer;
  auto own_session = platform::process_session_id(::getpid());
  // Both sessions must be known and equal. If either cannot be read, the keeper is handled as one
  // of another session.
  if (own_session && peer.session && *own_session == *peer.session) {
    co_return Result(std::move(opened->socket));
  }
  // The call is made apart from its co_await because of the g++ 12 behaviour described in
  // keeper_query.cpp. The peer goes by reference into `opened`, which this suspended frame keeps
  // alive.
  auto ending = end_foreign_keeper(std::move(opened->socket), peer, limits);
  co_return co_await std::move(ending);
}

namespace {

using Report = Expected<KeeperLink, ConnectError>;

// What a link runs besides its frames: where each frame goes, and what happens at its end.
struct LinkHooks {
  // Runs on the link thread inside the read loop, so a slow hook holds up both further reads and
  // the writer.
  std::function<void(wire::KeeperFrame)> on_frame;
  std::function<void()> on_end;  // only once a link existed
};

// Sends the first bytes of a frame with the descriptors on them once the socket takes any: the
// number of bytes that went.
asio::awaitable<Expected<std::size_t>> send_with_fds_when_writable(
    KeeperSocket& socket, const wire::Bytes& bytes, const std::vector<platform::UniqueFd>& fds) {
  // Borrowed numbers only; the UniqueFds keep ownership and must outlive the send.
  std::vector<int> raw;
  raw.reserve(fds.size());
  for (const auto& fd : fds) raw.push_back(fd.get());
  const auto span = std::as_bytes(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  for (;;) {
    auto went = platform::send_now_with_fds(socket.native_handle(), span, raw);
    if (!went) co_return unexpected(went.error());
    // Stops at the first bytes that go, since another round would pass the descriptors again. If
    // 40 of 100 bytes went, link_writer sends the other 60 as plain data.
    if (*went > 0) co_return *went;
    boost::system::error_code ec;
    // Zero bytes went, so the socket is full for now. Becoming writable is just a hint; the loop
    // tries again and may wait again.
    co_await socket.async_wait(KeeperSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return unexpected(ec.message());
  }
}

// The link's writer: drains the outgoing queue until every sender is gone, the link is told to
// close, or a write fails; then closes the link and says it has finished.
asio::awaitable<void> link_writer(std::shared_ptr<KeeperSocket> socket,
                                  std::shared_ptr<detail::OutgoingCore> core,
                                  std::shared_ptr<asio::steady_timer> wake) {
  {
    std::lock_guard lock(core->mutex);
    core->socket_fd = socket->native_handle();
  }
  for (;;) {
    std::deque<OutgoingItem> batch;
    bool done = false;
    {
      std::lock_guard lock(core->mutex);
      core->parked = false;
      // Takes the whole queue in one short lock, so senders can go on queueing while the batch is
      // written without the lock.
      batch.swap(core->items);
      // Looked at only when the batch is empty, so what was queued before a close still goes out:
      // with three items waiting, all three are written and the next pass ends the loop.
      done = core->receiver_gone || core->senders == 0 || core->closing;
      // Parked with nothing in flight: small frames may go out from their senders meanwhile.
      if (batch.empty() && !done) core->parked = true;
    }
    if (batch.empty()) {
      if (done) break;
      // The timer serves as a signal that never expires by itself. A wake is posted to this same
      // thread, so one that comes after the lock was released cannot run before the wait below has
      // begun, and is not lost. One that comes during a write cancels nothing, but the next pass
      // finds its item.
      wake->expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ignored;
      co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    for (auto& item : batch) {
      std::shared_ptr<const std::vector<platform::UniqueFd>> fds;
      // A placeholder to start from; each of the three branches replaces it.
      wire::KeeperFrame frame = wire::BadFrame{};
      if (auto* control = std::get_if<wire::Control>(&item)) {
        frame = std::move(*control);
      } else if (auto* data = std::get_if<wire::KeeperData>(&item)) {
        frame = std::move(*data);
      } else {
        auto& with_fds = std::get<ControlWithFds>(item);
        frame = std::move(with_fds.message);
        fds = std::move(with_fds.fds);
      }
      auto bytes = wire::keeper_write_control_frame(frame);
      if (!bytes) continue;  // cannot be framed (too large): dropped
      boost::system::error_code ec;
      std::size_t sent = 0;
      if (fds && !fds->empty()) {
        auto went = co_await send_with_fds_when_writable(*socket, *bytes, *fds);
        if (!went) {
          // Any failure to pass descriptors becomes a broken pipe, so it ends the link through the
          // same path as a failed write.
          ec = asio::error::broken_pipe;
          log(fmt::format("could not pass descriptors to the terminal keeper: {}", went.error()));
        } else {
          sent = *went;
        }
        fds.reset();  // this side's copies: the keeper holds its own now
      }
      // Sends a plain frame from byte 0, or what is left after the bytes that carried descriptors.
      if (!ec && sent < bytes->size()) {
        co_await asio::async_write(*socket, asio::buffer(bytes->data() + sent, bytes->size() - sent),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      trace::latency_mark("host.link_written");
      if (ec) {
        std::lock_guard lock(core->mutex);
        core->receiver_gone = true;
        core->items.clear();
        // The emptied batch is the mark by which the check after the loop knows a write failed.
        // The break has to follow at once, as clearing invalidates the loop's iterators.
        batch.clear();
        break;
      }
    }
    if (batch.empty()) {
      std::lock_guard lock(core->mutex);
      if (core->receiver_gone) break;
    }
  }
  {
    // The descriptor is withdrawn under the lock before the socket closes. Afterwards its number
    // may belong to another file of this process, and a direct send would end up there.
    std::lock_guard lock(core->mutex);
    core->parked = false;
    core->socket_fd = -1;
  }
  boost::system::error_code ignored;
  // The reading half shares this socket: its pending read fails, and link_run leaves its loop.
  socket->shutdown(stream_protocol::socket::shutdown_both, ignored);
  socket->close(ignored);
  // The link thread calls finish again after its runtime has ended, so finish has to bear being
  // called twice.
  core->finish();
}

// Each failure before the welcome sends one report and returns with `linked` still false, so
// on_end stays silent. `linked` points into the thread function's stack, which outlasts the
// runtime that owns this coroutine.
asio::awaitable<void> link_run(asio::io_context& io, wire::KeeperRole role, KeeperLimits limits,
                               Sender<Report> report, LinkHooks hooks,
                               std::shared_ptr<detail::OutgoingCore> core, bool* linked) {
  auto connected = co_await pty_pipe_connect(io, limits);
  if (!connected) {
    report.send(Report(unexpected(std::move(connected).error())));
    co_return;
  }
  auto socket = std::make_shared<KeeperSocket>(std::move(*connected));
  // The keeper as its socket showed it at connect, pinned before anything is said.
  auto keeper_peer = platform::peer_identity_of_socket(socket->native_handle());

  wire::Control hello{state::current_process_identity(role)};
  wire::KeeperFrame hello_frame{hello};
  auto sent = co_await keeper_write_frame(*socket, hello_frame);
  if (!sent) {
    report.send(Report(unexpected(
        ConnectError::other(fmt::format("could not send the hello: {}", sent.error())))));
    co_return;
  }

  // The answer to the hello is awaited for a bounded time: a keeper that never answers would
  // otherwise hold every later session creation.
  auto timed_out = std::make_shared<bool>(false);
  auto hello_timer = std::make_shared<asio::steady_timer>(io, limits.hello);
  // The read below has no time limit of its own; closing the socket is what ends it. The handler
  // shares ownership of the socket, which therefore lives until the handler has run or been
  // destroyed.
  hello_timer->async_wait([timed_out, socket](const boost::system::error_code& ec) {
    if (ec) return;
    *timed_out = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  std::optional<wire::Control::Welcome> welcome;
  // Every frame of the link comes through one reader, which reads what is there ahead.
  wire::BufferedFrameReader<KeeperSocket> reader(*socket);
  for (;;) {
    auto frame = co_await wire::keeper_read_frame(reader);
    if (!frame) {
      hello_timer->cancel();
      // The read fails in the same way whether the keeper hung up or our timer closed the socket;
      // the flag tells the two apart.
      std::string text = *timed_out ? "the terminal keeper did not answer the hello"
                                    : fmt::format("the terminal keeper closed the link: {}",
                                                  frame.error().text);
      report.send(Report(unexpected(ConnectError::other(std::move(text)))));
      co_return;
    }
    auto* control = std::get_if<wire::Control>(&*frame);
    if (!control) continue;
    if (std::holds_alternative<wire::Control::Busy>(control->msg)) {
      hello_timer->cancel();
      report.send(Report(unexpected(ConnectError::busy())));
      co_return;
    }
    if (auto* w = std::get_if<wire::Control::Welcome>(&control->msg)) {
      welcome = std::move(*w);
      break;
    }
  }
  // A timer left running would close the working link when it fires. On the failed paths it would
  // also keep io.run() going for up to limits.hello, 10 s by default.
  hello_timer->cancel();

  auto wake = std::make_shared<asio::steady_timer>(io);
  {
    std::lock_guard lock(core->mutex);
    // Set before the report hands out the sender, so the first send already finds it. Senders live
    // on other threads and the timer must not be touched from there, hence the post.
    core->wake = [&io, wake] { asio::post(io, [wake] { wake->cancel(); }); };
  }
  KeeperLink link{welcome->host_exe, std::move(welcome->sessions), welcome->app_pid,
                  welcome->protocol, welcome->host_pid, OutgoingSender(core), nullptr};
  // The pidfd is handed on only when the process behind the socket is the one the welcome names.
  // With peer pid 4100 and host_pid 4100 it is set; with host_pid 4200 host_process stays null.
  if (keeper_peer && keeper_peer->pidfd &&
      static_cast<std::uint32_t>(keeper_peer->pid) == welcome->host_pid) {
    link.host_process = std::make_shared<const platform::PidFd>(std::move(keeper_peer->pidfd));
  }
  if (!report.send(Report(std::move(link)))) co_return;  // nobody waits for it any more
  // This frame lives as long as the link, so the used sender is let go here.
  report.reset();
  *linked = true;

  asio::co_spawn(io, link_writer(socket, core, wake), asio::detached);
  for (;;) {
    // Must be the reader that took the welcome: frames that arrived together with it may already
    // sit in its buffer.
    auto frame = co_await wire::keeper_read_frame(reader);
    if (!frame) break;
    hooks.on_frame(std::move(*frame));
  }
  {
    std::lock_guard lock(core->mutex);
    core->receiver_gone = true;
    core->items.clear();
    // Without this a parked writer would wait forever and io.run() would not return. Calling it
    // under the lock is fine because it merely posts.
    if (core->wake) core->wake();
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

// Blocks the caller until the handshake has an outcome, while the thread lives on for as long as
// the link does.
Report spawn_link_thread(wire::KeeperRole role, KeeperLimits limits, LinkHooks hooks) {
  auto [report_tx, report_rx] = make_channel<Report>();
  try {
    std::thread thread([role, limits, hooks = std::move(hooks),
                        report_tx = std::move(report_tx)]() mutable {
      state::debug_set_thread_label("pellora-pty-link");
      auto core = std::make_shared<detail::OutgoingCore>();
      bool linked = false;
      try {
        asio::io_context io(1);
        // The hooks are copied into the coroutine, as this function still needs on_end once the
        // runtime is done.
        asio::co_spawn(io, link_run(io, role, limits, std::move(report_tx), hooks, core, &linked),
                       asio::detached);
        io.run();
        std::lock_guard lock(core->mutex);
        // The wake function refers to `io`, which is destroyed at the end of this block. It is
        // cleared under the lock first, so no later sender can call it.
        core->wake = nullptr;
        core->receiver_gone = true;
        core->items.clear();
      } catch (const std::exception& e) {
        // The sender is still here only when the exception came before link_run received it, for
        // instance while the io_context was being made.
        if (report_tx) report_tx.send(Report(unexpected(ConnectError::other(e.what()))));
        std::lock_guard lock(core->mutex);
        core->wake = nullptr;
        core->receiver_gone = true;
      }
      // Whoever waits for the link to close stops waiting, also when the writer never ran.
      core->finish();
      // Comes after finish, and only for a link that was handed over; a failed handshake is told
      // through the returned report alone.
      if (linked && hooks.on_end) hooks.on_end();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return Report(unexpected(ConnectError::other(e.what())));
  }
  auto got = report_rx.recv();
  // Nothing arrives when link_run ended by an exception: the detached spawn swallows it, and the
  // report sender dies with the coroutine.
  if (!got) return Report(unexpected(ConnectError::other("the link thread ended")));
  return std::move(*got);
}

}  // namespace

Report pty_link_thread_spawn(wire::KeeperRole role, std::shared_ptr<KeeperClient> client) {
  // The client keeps the link and its sender. A strong reference in the hooks would keep the
  // client alive through the thread, and the thread through the client's sender. Once the client
  // is gone, its frames are dropped.
  std::weak_ptr<KeeperClient> weak = client;
  LinkHooks hooks;
  hooks.on_frame = [weak](wire::KeeperFrame frame) {
    if (auto c = weak.lock()) pty_client_dispatch(*c, std::move(frame));
  };
  hooks.on_end = [weak] {
    if (auto c = weak.lock()) pty_client_on_lost(*c);
  };
  return spawn_link_thread(role, client->limits(), std::move(hooks));
}

Report pty_link_thread_spawn_for_takeover(wire::KeeperRole role,
                                          Sender<std::optional<std::uint32_t>> frames,
                                          KeeperLimits limits) {
  // A std::function has to be copyable and the hooks are copied for link_run. Behind a shared
  // pointer all copies feed one channel, which closes with the last of them.
  auto channel = std::make_shared<Sender<std::optional<std::uint32_t>>>(std::move(frames));
  LinkHooks hooks;
  hooks.on_frame = [channel](wire::KeeperFrame frame) {
    auto* control = std::get_if<wire::Control>(&frame);
    if (!control) return;
    if (auto* started = std::get_if<wire::Control::HandoffStarted>(&control->msg)) {
      channel->send(started->app_pid);
    }
  };
  // The channel closes when the thread lets go of its hooks.
  return spawn_link_thread(role, limits, std::move(hooks));
}

Expected<std::shared_ptr<KeeperClient>, ConnectError> pty_client_connect() {
  using Result = Expected<std::shared_ptr<KeeperClient>, ConnectError>;
  auto config = keeper_client_config();
  // Made before the link because the hooks need it. Frames may reach it on the link thread before
  // set_link below has run.
  auto client = std::make_shared<KeeperClient>(config.limits);
  auto link = pty_link_thread_spawn(wire::KeeperRole::App, client);
  if (!link) return Result(unexpected(std::move(link).error()));
  if (link->protocol < 1) {
    return Result(unexpected(ConnectError::other(
        fmt::format("the running terminal keeper speaks protocol {}, older than {}", link->protocol,
                    1))));
  }
  log(fmt::format("connected to host pid={} with {} session(s)", link->host_pid,
                  link->sessions.size()));
  client->set_link(std::move(*link));
  return Result(std::move(client));
}

Expected<std::shared_ptr<KeeperClient>> pty_client_connect_or_start() {
  using Result = Expected<std::shared_ptr<KeeperClient>>;
  auto first = pty_client_connect();
  if (first) return Result(std::move(*first));
  // Busy and other failures are final: a keeper may be there, and starting a second one would not
  // help.
  if (first.error().kind != ConnectErrorKind::NotRunning) return Result(unexpected(first.error().text()));

  auto config = keeper_client_config();
  auto started = keeper::keeper_start(config.crash_reports, config.keeper_source);
  if (!started) return Result(unexpected(started.error()));
  const auto deadline = std::chrono::steady_clock::now() + config.limits.start_window;
  for (;;) {
    // Sleeps before trying, so even a start window of zero gets one attempt.
    std::this_thread::sleep_for(config.limits.poll);
    auto next = pty_client_connect();
    if (next) return Result(std::move(*next));
    // Only NotRunning is worth repeating, since the socket may not be open yet. The defaults of
    // 10,000 ms and 50 ms give at most about 200 attempts, each with a link thread of its own. The
    // deadline is looked at after an attempt, so the last one may run past it.
    if (next.error().kind == ConnectErrorKind::NotRunning &&
        std::chrono::steady_clock::now() < deadline) {
      continue;
    }
    return Result(unexpected(next.error().text()));
  }
}

}  // namespace pellora::sessions
