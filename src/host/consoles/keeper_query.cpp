#include "host/consoles/keeper_query.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/paths.h"
#include "common/process_identity.h"
#include "keeper/host_files.h"
#include "platform/link_folder.h"
#include "platform/unique_fd.h"
#include "wire/keeper_frame.h"

namespace pellora::sessions {

namespace asio = boost::asio;
using wire::Control;

namespace {

constexpr std::string_view kTag = "pty-client";
constexpr std::string_view kNoAnswer = "the terminal keeper did not answer";
// The first keeper protocol that takes refresh.
constexpr std::uint32_t kRefreshProtocol = 5;

template <class T>
using Slot = std::shared_ptr<std::optional<Expected<T>>>;

std::string optional_text(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({:?})", *text) : std::string("None");
}

std::string optional_number(const std::optional<std::uint32_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A path that the kernel shows with " (deleted)" belongs to a removed or replaced executable.
bool is_deleted_image(std::string_view image) {
  constexpr std::string_view kDeleted = " (deleted)";
  return image.size() >= kDeleted.size() &&
         image.substr(image.size() - kDeleted.size()) == kDeleted;
}

asio::awaitable<Status<>> send_control(KeeperSocket& socket, Control message) {
  wire::KeeperFrame frame{std::move(message)};
  co_return co_await keeper_write_frame(socket, frame);
}

// Reads frames until a Control of type M; everything else is dropped. A read error is the result.
template <class M>
asio::awaitable<Expected<M>> read_until(KeeperSocket& socket) {
  for (;;) {
    auto frame = co_await wire::keeper_read_frame(socket);
    if (!frame) co_return Expected<M>(unexpected(frame.error().text));
    const auto* control = std::get_if<Control>(&*frame);
    if (!control) continue;
    if (const auto* wanted = std::get_if<M>(&control->msg)) co_return Expected<M>(*wanted);
  }
}

// Hello as a side connection, then the welcome's facts. A side connection is never refused and
// never attached, so the keeper's host keeps its sessions meanwhile.
asio::awaitable<Expected<KeeperPeek>> welcome_reading(KeeperSocket& socket) {
  // Calls with arguments that own memory are made apart from their co_await: g++ 12 destroys
  // temporaries of a co_await expression twice.
  auto sending = send_control(socket, Control{state::current_process_identity(wire::KeeperRole::Replace)});
  auto sent = co_await std::move(sending);
  if (!sent) co_return Expected<KeeperPeek>(unexpected(sent.error()));
  auto welcome = co_await read_until<Control::Welcome>(socket);
  if (!welcome) co_return Expected<KeeperPeek>(unexpected(welcome.error()));
  KeeperPeek peek;
  peek.app_pid = welcome->app_pid;
  peek.keeper_pid = welcome->host_pid;
  peek.protocol = welcome->protocol;
  for (const auto& session : welcome->sessions) {
    if (!session.exited) ++peek.live_sessions;
  }
  co_return Expected<KeeperPeek>(peek);
}

// A keeper of another login session is noted, and otherwise treated like any other: these
// conversations never end a keeper.
void note_login_session(const KeeperQueryOptions& options, pid_t keeper_pid) {
  if (!options.login_session) return;
  const auto own = options.login_session(::getpid());
  const auto theirs = options.login_session(keeper_pid);
  if (own && theirs && *own == *theirs) return;
  state::debug_log_echo(
      kTag, fmt::format("the terminal keeper pid={} runs in login session {}, not this one; it is "
                        "asked, and left as it is",
                        keeper_pid, optional_number(theirs)));
}

asio::awaitable<void> query_conversation(asio::io_context& io, KeeperQueryOptions options,
                                         Slot<std::optional<KeeperPeek>> out) {
  using Result = Expected<std::optional<KeeperPeek>>;
  auto opened = co_await keeper_pipe_open_checked(io);
  if (!opened) {
    *out = opened.error().kind == ConnectErrorKind::NotRunning
               ? Result(std::nullopt)
               : Result(unexpected(opened.error().text()));
    co_return;
  }
  note_login_session(options, opened->peer.pid);
  auto peek = co_await welcome_reading(opened->socket);
  *out = peek ? Result(std::optional<KeeperPeek>(*peek)) : Result(unexpected(peek.error()));
}

asio::awaitable<void> command_conversation(asio::io_context& io, std::uint32_t app_pid,
                                           KeeperQueryOptions options,
                                           Slot<std::optional<std::uint32_t>> out) {
  using Result = Expected<std::optional<std::uint32_t>>;
  auto opened = co_await keeper_pipe_open_checked(io);
  if (!opened) {
    // NotRunning reads "no terminal keeper is running".
    *out = Result(unexpected(opened.error().text()));
    co_return;
  }
  note_login_session(options, opened->peer.pid);
  auto peek = co_await welcome_reading(opened->socket);
  if (!peek) {
    *out = Result(unexpected(peek.error()));
    co_return;
  }
  if (peek->protocol < kRefreshProtocol) {
    *out = Result(unexpected(
        fmt::format("the terminal keeper (pid {}) is from an earlier version", peek->keeper_pid)));
    co_return;
  }
  auto sending = send_control(opened->socket, Control{Control::Refresh{app_pid}});
  auto sent = co_await std::move(sending);
  if (!sent) {
    *out = Result(unexpected(sent.error()));
    co_return;
  }
  auto refreshing = co_await read_until<Control::Refreshing>(opened->socket);
  *out = refreshing ? Result(refreshing->app_pid) : Result(unexpected(refreshing.error()));
}

// Connects without blocking: a keeper whose backlog is full answers EAGAIN, which is retried.
enum class RawConnect { Connected, NotRunning, Busy, Failed };

RawConnect raw_connect(const std::string& path, platform::UniqueFd& fd, int& err) {
  fd = platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return RawConnect::Failed;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());  // length checked by link_socket_path
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return RawConnect::Connected;
  }
  err = errno;
  if (err == ENOENT || err == ECONNREFUSED) return RawConnect::NotRunning;
  if (err == EAGAIN || err == EWOULDBLOCK) return RawConnect::Busy;
  return RawConnect::Failed;
}

// Runs one conversation on a runtime of its own, for at most `bound`. Whatever is still open when
// the bound passes is closed with the runtime.
template <class T, class Start>
Expected<T> run_bounded(std::chrono::milliseconds bound, Start start) {
  auto out = std::make_shared<std::optional<Expected<T>>>();
  try {
    asio::io_context io(1);
    asio::co_spawn(io, start(io, out), asio::detached);
    io.run_for(bound);
  } catch (const std::exception& e) {
    return Expected<T>(unexpected(fmt::format("could not run the keeper conversation: {}", e.what())));
  }
  if (!*out) return Expected<T>(unexpected(std::string(kNoAnswer)));
  return std::move(**out);
}

}  // namespace

asio::awaitable<Expected<CheckedKeeperSocket, ConnectError>> keeper_pipe_open_checked(
    asio::io_context& io, KeeperLimits limits) {
  using Result = Expected<CheckedKeeperSocket, ConnectError>;
  auto path = platform::link_socket_path(platform::keeper_pipe_name());
  if (!path) co_return Result(unexpected(ConnectError::other(path.error())));

  // The socket; a keeper busy accepting is tried again a few times.
  platform::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    const RawConnect got = raw_connect(*path, fd, err);
    if (got == RawConnect::Connected) break;
    if (got == RawConnect::NotRunning) co_return Result(unexpected(ConnectError::not_running()));
    if (got == RawConnect::Busy && attempt < limits.busy_retries) {
      asio::steady_timer pause(io, limits.poll);
      boost::system::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      continue;
    }
    co_return Result(unexpected(ConnectError::other(
        fmt::format("could not connect to the terminal keeper: {}", std::strerror(err)))));
  }

  // Its server, as the kernel saw it when the connection was made.
  auto peer = platform::peer_identity_of_socket(fd.get());
  if (!peer || peer->pid <= 0 || !peer->uid) {
    co_return Result(unexpected(ConnectError::other("could not identify the pipe's server")));
  }
  if (*peer->uid != ::geteuid()) {
    co_return Result(unexpected(ConnectError::other(
        fmt::format("the PTY pipe is served by another user (uid {})", *peer->uid))));
  }

  // A keeper runs from its copy; anything else serving the socket is refused.
  std::optional<std::string> image = peer->pidfd ? platform::process_image_path(peer->pidfd)
                                                 : platform::process_image_path(peer->pid);
  auto folder = keeper::host_copy_dir();
  if (!image || !folder || is_deleted_image(*image) ||
      !state::path_is_inside_folder(*image, *folder)) {
    co_return Result(unexpected(ConnectError::other(fmt::format(
        "the PTY pipe is served by an unexpected process ({})", optional_text(image)))));
  }

  KeeperSocket socket(io);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd.get(), ec);
  if (ec) co_return Result(unexpected(ConnectError::other(ec.message())));
  fd.release();
  co_return Result(CheckedKeeperSocket{std::move(socket), std::move(*peer)});
}

Expected<std::optional<KeeperPeek>> keeper_query_without_host(const KeeperQueryOptions& options) {
  return run_bounded<std::optional<KeeperPeek>>(
      options.bound, [&options](asio::io_context& io, Slot<std::optional<KeeperPeek>> out) {
        return query_conversation(io, options, std::move(out));
      });
}

Expected<std::optional<std::uint32_t>> keeper_command_without_host(
    std::uint32_t app_pid, const KeeperQueryOptions& options) {
  return run_bounded<std::optional<std::uint32_t>>(
      options.bound,
      [&options, app_pid](asio::io_context& io, Slot<std::optional<std::uint32_t>> out) {
        return command_conversation(io, app_pid, options, std::move(out));
      });
}

}  // namespace pellora::sessions
