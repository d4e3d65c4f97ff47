#include "host/lifecycle/handoff_server.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/desktop/console_adoption.h"
#include "host/records/default_terminal.h"
#include "host/runtime/host_rt.h"
#include "platform/first_instance.h"
#include "platform/link_folder.h"
#include "platform/peer_identity.h"
#include "platform/pty.h"
#include "wire/handoff_link.h"

namespace pellora::state {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTag = "handoff";
constexpr auto kClaimRetry = 250ms;

// The host core the handoffs go to; empty in the probe, where every handoff is refused.
std::mutex cell_mutex;
std::weak_ptr<host::HostCore> cell_core;
bool cell_set = false;

void refuse(int fd, const std::string& error) {
  debug_log_echo(kTag, fmt::format("refused a handoff: {}", error));
  (void)wire::handoff_send(fd, wire::HandoffMsg{wire::HandoffMsg::Refused{error}});
}

bool is_pidfd(int fd) {
  char target[64] = {};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[pidfd]";
}

using Connection = std::shared_ptr<platform::LinkConnection>;

// A connection's first message as its bytes come, on the server's own thread: no thread waits for
// a peer that says nothing. Timeout when nothing whole came within kHandoffMessageWait (the
// connection is then closed).
asio::awaitable<wire::HandoffReader::Result> first_message(const Connection& connection,
                                                           wire::HandoffReader& reader) {
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer deadline(co_await asio::this_coro::executor, kHandoffMessageWait);
  std::weak_ptr<platform::LinkConnection> weak = connection;
  deadline.async_wait([expired, weak](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the wait is over
    *expired = true;
    if (auto held = weak.lock()) {
      boost::system::error_code ignored;
      held->socket.close(ignored);
    }
  });
  for (;;) {
    if (*expired) co_return wire::HandoffReader::Timeout{};
    if (auto step = reader.next_now()) {
      deadline.cancel();
      co_return std::move(*step);
    }
    boost::system::error_code ec;
    co_await connection->socket.async_wait(asio::local::stream_protocol::socket::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (*expired) co_return wire::HandoffReader::Timeout{};
    if (ec) {
      deadline.cancel();
      co_return fmt::format("could not wait on the handoff socket: {}", ec.message());
    }
  }
}

// The console becomes a session; runs on the blocking pool, which the keeper's answer may hold up.
void adopt(const Connection& connection, wire::HandoffReader::Message message,
           const std::shared_ptr<host::HostCore>& core) {
  const int fd = connection->socket.native_handle();
  auto& handoff = std::get<wire::HandoffMsg::Handoff>(message.msg.msg);
  winsize size{};
  size.ws_col = sessions::kAdoptedCols;
  size.ws_row = sessions::kAdoptedRows;
  (void)::ioctl(message.fds[0].get(), TIOCSWINSZ, &size);
  platform::UniqueFd conversation(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!conversation) return refuse(fd, "create handoff session: could not keep the connection");

  sessions::AdoptedConsole console;
  console.title = handoff.title;
  console.cwd = handoff.cwd;
  console.master = std::move(message.fds[0]);
  console.pidfd = std::move(message.fds[1]);
  console.conversation = std::move(conversation);
  auto adopted = sessions::adopt_console_session(*core, std::move(console));
  if (!adopted) return refuse(fd, fmt::format("create handoff session: {}", adopted.error()));
  (void)wire::handoff_send(fd, wire::HandoffMsg{wire::HandoffMsg::Adopted{adopted->id}});
}

// A connection's first message: refused, or checked and handed to the blocking pool to become a
// session. A peer of another login session of this user is refused whatever it sent.
void answer(const Connection& connection, wire::HandoffReader::Message message, bool adopting) {
  const int fd = connection->socket.native_handle();
  const auto& peer = connection->peer;
  if (!platform::peer_is_pinned_same_user_and_session(peer)) {
    debug_log_echo(kTag, fmt::format("a handoff of pid {} in login session {}: not this session",
                                     peer.pid,
                                     peer.session ? fmt::to_string(*peer.session) : "unknown"));
    return refuse(fd, "the console comes from another login session");
  }
  if (!std::holds_alternative<wire::HandoffMsg::Handoff>(message.msg.msg)) {
    return refuse(fd, "not a handoff message");
  }
  if (message.fds.size() != 2) {
    return refuse(fd, fmt::format("the handoff carried {} descriptors, not 2", message.fds.size()));
  }
  unsigned int pty_number = 0;
  if (::ioctl(message.fds[0].get(), TIOCGPTN, &pty_number) < 0) {
    return refuse(fd, "the handoff's terminal is not a PTY master");
  }
  if (!is_pidfd(message.fds[1].get())) return refuse(fd, "the handoff's process is not a pidfd");
  if (!adopting) return refuse(fd, "handoff server not started");
  std::shared_ptr<host::HostCore> core;
  {
    std::lock_guard lock(cell_mutex);
    core = cell_core.lock();
  }
  if (!core) return refuse(fd, "handoff server not started");
  rt_spawn_blocking([connection, message = std::move(message), core]() mutable {
    adopt(connection, std::move(message), core);
  }).detach();
}

// One connection, from its first message to the reply. Another user's connection is closed
// unanswered.
asio::awaitable<void> serve_connection(Connection connection, bool adopting) {
  const int fd = connection->socket.native_handle();
  const auto& peer = connection->peer;
  if (!peer.uid || *peer.uid != ::geteuid()) {
    debug_log_echo(kTag, fmt::format("closed a handoff connection of pid {} (uid {})", peer.pid,
                                     peer.uid ? fmt::to_string(*peer.uid) : std::string("unknown")));
    co_return;
  }
  wire::HandoffReader reader(fd);
  auto reading = first_message(connection, reader);
  auto got = co_await std::move(reading);
  if (std::holds_alternative<wire::HandoffReader::Timeout>(got)) {
    debug_log_echo(kTag, fmt::format("no handoff from pid {} within 10s", peer.pid));
    co_return;
  }
  if (std::holds_alternative<wire::HandoffReader::End>(got)) co_return;
  if (auto* error = std::get_if<std::string>(&got)) {
    refuse(fd, "not a handoff message");
    debug_log_echo(kTag, fmt::format("unreadable handoff from pid {}: {}", peer.pid, *error));
    co_return;
  }
  answer(connection, std::get<wire::HandoffReader::Message>(std::move(got)), adopting);
}

// Claims the socket, waiting while another process holds it when `wait` is set; none when the
// claim failed (and `wait` is not set).
std::optional<platform::FirstInstanceClaim> claim_socket(asio::io_context& io, bool wait) {
  const std::string name = platform::handoff_pipe_name();
  for (unsigned attempt = 1;; ++attempt) {
    auto made = platform::pipe_create_first_instance(io, name);
    if (made && std::holds_alternative<platform::FirstInstanceClaim>(*made)) {
      debug_log_echo(kTag, fmt::format("serving {}", name));
      return std::get<platform::FirstInstanceClaim>(std::move(*made));
    }
    const std::string error = made ? std::string("another process serves it") : made.error();
    if (!wait) {
      debug_log_echo(kTag, fmt::format("could not serve {}: {}", name, error));
      return std::nullopt;
    }
    if (attempt == 1 || attempt % 40 == 0) {
      debug_log_echo(kTag, fmt::format("could not serve {} (attempt {}): {}", name, attempt, error));
    }
    std::this_thread::sleep_for(kClaimRetry);
  }
}

// Accepts for ever; each connection is served on the same io_context.
asio::awaitable<void> accept_loop(platform::FirstInstanceClaim& claim, bool adopting) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = claim.accept();
    auto accepted = co_await std::move(accepting);
    if (!accepted) {
      debug_log_echo(kTag, fmt::format("accept failed: {}", accepted.error()));
      asio::steady_timer pause(executor, kClaimRetry);
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    auto connection = std::make_shared<platform::LinkConnection>(std::move(*accepted));
    asio::co_spawn(executor, serve_connection(std::move(connection), adopting), asio::detached);
  }
}

// Serves the claim on the calling thread for the rest of the process's life.
[[noreturn]] void serve_forever(asio::io_context& io, platform::FirstInstanceClaim& claim,
                                bool adopting) {
  asio::co_spawn(io, accept_loop(claim, adopting), asio::detached);
  io.run();
  // The accept loop never ends by itself: nothing is served any more.
  debug_log_echo(kTag, "stopped serving the handoff socket");
  for (;;) ::pause();
}

}  // namespace

void handoff_thread_spawn(const std::shared_ptr<host::HostCore>& core) {
  {
    std::lock_guard lock(cell_mutex);
    if (cell_set) return;
    cell_set = true;
    cell_core = core;
  }
  std::thread([] {
    debug_set_thread_label("pellora-handoff");
    host::default_terminal_refresh_entry();
    asio::io_context io;
    auto claim = claim_socket(io, true);
    serve_forever(io, *claim, true);
  }).detach();
}

void handoff_probe_main() {
  host::default_terminal_refresh_entry();
  asio::io_context io;
  auto claim = claim_socket(io, false);
  std::fputs("rpc-probe: handoff registration started on the main thread; staying alive\n", stderr);
  std::fflush(stderr);
  if (claim) serve_forever(io, *claim, false);
  for (;;) ::pause();
}

}  // namespace pellora::state
