/*
 * Lets one process at a time serve a named local link and lets others connect to it.
 * pipe_create_first_instance first takes a file lock next to the socket path; only the lock's
 * holder may replace the socket file, bind and listen, and a lock held elsewhere yields Held. The
 * resulting claim owns a State that keeps lock, listener and socket file together and takes them
 * down in a fixed order. Accepting and connecting each come in an awaitable and a blocking form,
 * and both end by pairing the socket with its peer's identity.
 */
#include "platform/first_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/link_folder.h"
#include "platform/unique_fd.h"

namespace pellora::platform {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// What a claim owns. It lives on the heap, so its address stays the same when the claim is moved,
// and a pending accept_on can keep its pointer.
struct FirstInstanceClaim::State {
  explicit State(asio::io_context& io) : acceptor(io) {}

  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    boost::system::error_code ec;
    // Closing also cancels a wait pending in accept_on, which then resumes with an error and
    // returns without using this object.
    acceptor.close(ec);
    // Remove the socket file only while it is still ours: a later holder may have replaced it.
    struct stat st{};
    if (bound && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
      ::unlink(path.c_str());
    }
    // The lock goes last, when `lock` is destroyed after the body.
  }

  // Members are destroyed in reverse order. If the lock went earlier, a new holder could bind the
  // same path while this one is still comparing and unlinking it.
  UniqueFd lock;  // declared first: released after everything else
  stream_protocol::acceptor acceptor;
  std::string name;
  std::string path;
  // Set once bind has created the file and lstat has recorded its identity in dev and ino. Until
  // then the destructor leaves the path alone, since the file there may be another holder's.
  bool bound = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

namespace {

std::string errno_text(int err) { return std::strerror(err); }

sockaddr_un socket_address(const std::string& path) {
  // The zeroed struct supplies the NUL after the path, which the length given to bind counts.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());  // length checked by link_socket_path
  return addr;
}

// Wraps an accepted descriptor with its peer's identity.
Expected<LinkConnection> make_connection(const stream_protocol::acceptor::executor_type& executor,
                                         UniqueFd fd, const std::string& path) {
  auto peer = peer_identity_of_socket(fd.get());
  if (!peer) return unexpected(std::move(peer).error());
  stream_protocol::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(stream_protocol(), fd.get(), ec);
  if (ec) {
    return unexpected(
        fmt::format("could not use a connection on the local link {}: {}", path, ec.message()));
  }
  // fd stays the owner until assign has succeeded. Released earlier, the descriptor would leak on
  // the error return; not released at all, it would be closed twice.
  fd.release();
  return LinkConnection{std::move(socket), std::move(*peer)};
}

bool accept_should_wait(int err) {
  // ECONNABORTED: the client left before we took it; wait for the next one.
  return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR;
}

// ENOENT means that there is no socket file; ECONNREFUSED means that the file exists but nobody
// listens on it, as after a holder that died without cleaning up.
bool means_not_running(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == ENOENT || ec.value() == ECONNREFUSED);
}

Expected<LinkConnection, LinkConnectError> connect_error(const std::string& path,
                                                         const boost::system::error_code& ec) {
  if (means_not_running(ec)) {
    return unexpected(LinkConnectError{
        true, fmt::format("nothing serves the local link {} ({})", path, ec.message())});
  }
  return unexpected(LinkConnectError{
      false, fmt::format("could not connect to the local link {}: {}", path, ec.message())});
}

// A close-on-exec client socket on `io`, and the server's address.
Expected<stream_protocol::socket, LinkConnectError> client_socket(asio::io_context& io,
                                                                  const std::string& path) {
  // SOCK_CLOEXEC takes effect in the same call, so there is no moment in which a program started
  // by another thread could inherit the socket.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return unexpected(LinkConnectError{
        false, fmt::format("could not open a socket for the local link {}: {}", path,
                           errno_text(errno))});
  }
  stream_protocol::socket socket(io);
  boost::system::error_code ec;
  socket.assign(stream_protocol(), fd.get(), ec);
  if (ec) {
    return unexpected(LinkConnectError{
        false, fmt::format("could not open a socket for the local link {}: {}", path,
                           ec.message())});
  }
  fd.release();
  return socket;
}

Expected<LinkConnection, LinkConnectError> finish_connect(stream_protocol::socket socket,
                                                          const std::string& path) {
  // A peer that cannot be identified counts as a failed connection, not as a link that nobody
  // serves. The socket was passed by value, so it closes on that return.
  auto peer = peer_identity_of_socket(socket.native_handle());
  if (!peer) {
    return unexpected(LinkConnectError{
        false, fmt::format("connected to the local link {}, but {}", path, peer.error())});
  }
  return LinkConnection{std::move(socket), std::move(*peer)};
}

}  // namespace

FirstInstanceClaim::FirstInstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted at a point where State is complete, because unique_ptr needs the full type to delete
// it.
FirstInstanceClaim::FirstInstanceClaim(FirstInstanceClaim&&) noexcept = default;
FirstInstanceClaim& FirstInstanceClaim::operator=(FirstInstanceClaim&&) noexcept = default;
FirstInstanceClaim::~FirstInstanceClaim() = default;

// A claim that has been moved from holds no State, so neither the getters nor the accept functions
// may be called on it.
const std::string& FirstInstanceClaim::name() const { return state_->name; }
const std::string& FirstInstanceClaim::path() const { return state_->path; }

// Not a coroutine itself: it reads the State's address at the call, so the claim may be moved
// while the accept is pending.
asio::awaitable<Expected<LinkConnection>> FirstInstanceClaim::accept() {
  return accept_on(state_.get());
}

asio::awaitable<Expected<LinkConnection>> FirstInstanceClaim::accept_on(State* state) {
  for (;;) {
    // The listener is non-blocking, so an empty queue gives EAGAIN instead of holding up the
    // thread, and a client already queued is taken without a wait.
    int fd = ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      co_return make_connection(state->acceptor.get_executor(), UniqueFd(fd), state->path);
    }
    int err = errno;
    if (!accept_should_wait(err)) {
      co_return unexpected(fmt::format("could not accept on the local link {}: {}", state->path,
                                       errno_text(err)));
    }
    // An interrupted call says nothing about the queue, so it is repeated at once; the other cases
    // wait until the listener is readable.
    if (err == EINTR) continue;
    boost::system::error_code ec;
    co_await state->acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
    // After a cancellation the claim may be gone: touch nothing of it.
    if (ec) co_return unexpected(fmt::format("the local link stopped accepting: {}", ec.message()));
  }
}

Expected<LinkConnection> FirstInstanceClaim::accept_blocking() {
  State* state = state_.get();
  for (;;) {
    int fd = ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return make_connection(state->acceptor.get_executor(), UniqueFd(fd), state->path);
    int err = errno;
    if (!accept_should_wait(err)) {
      return unexpected(fmt::format("could not accept on the local link {}: {}", state->path,
                                    errno_text(err)));
    }
    if (err == EINTR) continue;
    // poll stands in for async_wait, so the io_context need not be running. An interrupted poll
    // simply leads back to accept4.
    pollfd p{state->acceptor.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      return unexpected(fmt::format("could not wait on the local link {}: {}", state->path,
                                    errno_text(errno)));
    }
  }
}

Expected<FirstInstanceOutcome> pipe_create_first_instance(asio::io_context& io,
                                                          std::string_view name) {
  auto path = link_socket_path(name);
  if (!path) return unexpected(std::move(path).error());

  // Every early return below destroys this State, which releases the lock and, once bound is set,
  // removes the socket file.
  auto state = std::make_unique<FirstInstanceClaim::State>(io);
  state->name = std::string(name);
  state->path = *path;
  const std::string lock_path = state->path + ".lock";

  // The lock file is left in place for good. If it were unlinked, one process could hold a lock on
  // the removed file while another created and locked a new one. O_NOFOLLOW refuses a symbolic
  // link at this path.
  state->lock.reset(
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!state->lock) {
    return unexpected(
        fmt::format("could not open the lock file {}: {}", lock_path, errno_text(errno)));
  }
  struct stat lock_st{};
  if (::fstat(state->lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode)) {
    return unexpected(fmt::format("the lock file {} is not a regular file", lock_path));
  }
  for (;;) {
    // The kernel drops the lock when the open file is closed, also when its process dies, so a
    // crash leaves no stale lock behind.
    if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    // Another process serves the link. Nothing has touched its socket file, and bound is still
    // false, so destroying our State leaves it there.
    if (errno == EWOULDBLOCK) return FirstInstanceOutcome(Held{});
    return unexpected(fmt::format("could not lock {}: {}", lock_path, errno_text(errno)));
  }

  // The lock is ours: whatever socket file is there was left by an earlier holder.
  if (::unlink(state->path.c_str()) != 0 && errno != ENOENT) {
    return unexpected(fmt::format("could not remove the stale local link {}: {}", state->path,
                                  errno_text(errno)));
  }

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    return unexpected(fmt::format("could not open a socket for the local link {}: {}",
                                  state->path, errno_text(errno)));
  }
  sockaddr_un addr = socket_address(state->path);
  // Counts the family field, the path and its NUL: on Linux, a path of 20 bytes gives 2 + 20 + 1 =
  // 23.
  auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + state->path.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    return unexpected(
        fmt::format("could not bind the local link {}: {}", state->path, errno_text(errno)));
  }
  struct stat st{};
  if (::lstat(state->path.c_str(), &st) == 0) {
    state->bound = true;
    state->dev = st.st_dev;
    state->ino = st.st_ino;
  }
  // Nobody can connect before listen, so tightening the mode here leaves no window.
  if (!state->bound || ::chmod(state->path.c_str(), 0600) != 0) {
    int err = errno;
    if (!state->bound) {
      return unexpected(fmt::format("could not examine the local link {} after binding it",
                                    state->path));
    }
    // Unlinked by the state's destructor.
    return unexpected(
        fmt::format("could not restrict the local link {}: {}", state->path, errno_text(err)));
  }
  // A client that connects between bind and this call gets ECONNREFUSED, which link_connect
  // reports as nothing serving the link yet.
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return unexpected(
        fmt::format("could not listen on the local link {}: {}", state->path, errno_text(errno)));
  }
  boost::system::error_code ec;
  state->acceptor.assign(stream_protocol(), listener.get(), ec);
  if (ec) {
    return unexpected(
        fmt::format("could not serve the local link {}: {}", state->path, ec.message()));
  }
  listener.release();
  return FirstInstanceOutcome(FirstInstanceClaim(std::move(state)));
}

// The name is taken by value because the coroutine may first run after the caller's own string is
// gone; the blocking form can do with a view.
asio::awaitable<Expected<LinkConnection, LinkConnectError>> link_connect(asio::io_context& io,
                                                                         std::string name) {
  auto path = link_socket_path(name);
  if (!path) co_return unexpected(LinkConnectError{false, std::move(path).error()});
  auto socket = client_socket(io, *path);
  if (!socket) co_return unexpected(std::move(socket).error());
  boost::system::error_code ec;
  co_await socket->async_connect(stream_protocol::endpoint(*path),
                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return connect_error(*path, ec);
  co_return finish_connect(std::move(*socket), *path);
}

Expected<LinkConnection, LinkConnectError> link_connect_blocking(asio::io_context& io,
                                                                 std::string_view name) {
  auto path = link_socket_path(name);
  if (!path) return unexpected(LinkConnectError{false, std::move(path).error()});
  auto socket = client_socket(io, *path);
  if (!socket) return unexpected(std::move(socket).error());
  boost::system::error_code ec;
  // Holds up the calling thread until the connection is made or refused, with no need for a
  // running io_context.
  socket->connect(stream_protocol::endpoint(*path), ec);
  if (ec) return connect_error(*path, ec);
  return finish_connect(std::move(*socket), *path);
}

}  // namespace pellora::platform
