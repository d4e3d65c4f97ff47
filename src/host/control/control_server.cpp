/*
 * Serves the control socket on one dedicated thread. That thread runs its own io_context, on which
 * an accept loop turns away clients of other users and starts one coroutine per connection. A
 * connection takes its requests one after another: it reads a line, spawns the operation, sends
 * the events as they arrive and finishes with the response. An event queue links the operation,
 * which may push from other threads, to the connection, which sleeps on a timer until woken. A
 * follow-up left by an operation runs on a separate thread after the answer, and the connection
 * then closes.
 */
#include "host/control/control_server.h"

#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "host/control/control_line_reader.h"
#include "common/debug_log.h"
#include "platform/link_folder.h"

namespace pellora::control {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

// One request's events on their way to the client. Any thread may push; everything else happens on
// the connection's thread. The connection sleeps on a timer while it waits, and a push wakes it by
// cancelling that timer from the connection's own thread.
class ControlEventQueue : public std::enable_shared_from_this<ControlEventQueue> {
 public:
  explicit ControlEventQueue(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Gives false once the request is over, which tells an operation that nobody is listening. The
  // mutex guards the lines and the open flag against close() on the connection's thread.
  bool push(std::string line) {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    lines_.push_back(std::move(line));
    // Posted under the lock: once close() has returned, nothing more reaches the executor.
    asio::post(executor_, [self = shared_from_this()] { self->wake(); });
    return true;
  }

  // Connection thread only.
  void set_waiter(asio::steady_timer* waiter) { waiter_ = waiter; }
  // A wake that arrives while the connection is writing finds no pending wait and has no effect.
  // The connection looks at the queue again before it sleeps, so no line is left behind.
  void wake() {
    if (waiter_ != nullptr) waiter_->cancel();
  }
  std::string take_all() {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const std::string& line : lines_) joined += line;
    lines_.clear();
    return joined;
  }
  // The receiving end is gone: later pushes are refused and queued lines dropped.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    lines_.clear();
    // The timer belongs to the connection and may be gone when a wake posted earlier still runs,
    // so the pointer is cleared.
    waiter_ = nullptr;
  }

 private:
  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool open_ = true;
  asio::steady_timer* waiter_ = nullptr;
};

bool control_send_event(const ControlEventSink& sink, std::string_view name,
                        const nlohmann::json& data) {
  if (!sink.queue) return false;
  return sink.queue->push(control_event_line(sink.id, name, data));
}

namespace {

// Closes a request's queue when the request is over, however its task ends.
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<ControlEventQueue> queue) : queue_(std::move(queue)) {}
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  // After a lost connection the operation still holds the queue through its sink; closing makes
  // its later pushes return false instead of piling up. A second close after an explicit one
  // changes nothing.
  ~QueueReceiver() { queue_->close(); }
  ControlEventQueue* operator->() const { return queue_.get(); }
  const std::shared_ptr<ControlEventQueue>& shared() const { return queue_; }

 private:
  std::shared_ptr<ControlEventQueue> queue_;
};

// Shared by the operation and its connection, since either can end first. An empty outcome means
// that the operation is still running.
struct PendingOp {
  std::optional<OpOutcome> outcome;
};

// Runs one operation and stores its outcome, turning an exception into a failed one. Without that
// the detached task would swallow the exception and the connection would wait forever.
asio::awaitable<void> run_op(std::shared_ptr<const ControlHandler> handler, Request request,
                             ControlCaller caller, ControlEventSink events,
                             std::shared_ptr<PendingOp> pending) {
  OpOutcome outcome;
  try {
    auto op = (*handler)(std::move(request), std::move(caller), events);
    outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    outcome = OpOutcome{unexpected(OpError{kErrFailed, e.what()}), {}};
  } catch (...) {
    outcome = OpOutcome{unexpected(OpError{kErrFailed, "the operation failed"}), {}};
  }
  pending->outcome = std::move(outcome);
  // Called directly rather than posted, because this coroutine runs on the connection's own
  // executor. The woken connection then finds the outcome set just above.
  if (events.queue) events.queue->wake();
}

asio::awaitable<bool> write_all(stream_protocol::socket& socket, const std::string& bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// Waits until the client sends something, closes its end or fails, or `grace` passes; what
// arrives is dropped.
asio::awaitable<void> wait_for_client(const std::shared_ptr<stream_protocol::socket>& socket,
                                      const ControlLineReader& reader,
                                      std::chrono::milliseconds grace) {
  if (reader.has_buffered()) co_return;
  asio::steady_timer timer(socket->get_executor(), grace);
  // The timer ends the read by cancelling it on the socket. A timer that is itself cancelled
  // reports an error and must leave the socket alone. The captured pointer keeps the socket alive
  // for as long as the handler exists.
  timer.async_wait([socket](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->cancel(ignored);
  });
  char byte = 0;
  boost::system::error_code ec;
  co_await socket->async_read_some(asio::buffer(&byte, 1),
                                   asio::redirect_error(asio::use_awaitable, ec));
  timer.cancel();
}

std::string response_line_for(std::uint64_t id, const OpOutcome& outcome) {
  Response response;
  response.id = id;
  response.ok = outcome.result.has_value();
  if (response.ok) {
    response.result = outcome.result.value();
  } else {
    response.error = outcome.result.error();
  }
  return control_response_line(response);
}

// Accept failures that leave the client waiting in the backlog: the next try may succeed.
bool leaves_client_queued(std::string_view error) {
  // The error arrives as text, so the test compares its end with the system's message for each
  // code, such as ": Too many open files" for EMFILE.
  for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    if (error.ends_with(fmt::format(": {}", std::strerror(err)))) return true;
  }
  return false;
}

void default_log(std::string_view line) { state::debug_log_echo("control", line); }

Expected<std::variant<ControlFirstInstance, platform::Held>> claim_on_new_context(
    std::string_view name) {
  // The claim is made on this context, so the two are handed back together. The heap allocation
  // keeps the context's address fixed while the bundle is moved.
  auto io = std::make_unique<asio::io_context>(1);
  auto outcome = platform::pipe_create_first_instance(*io, name);
  if (!outcome) return unexpected(std::move(outcome).error());
  if (std::holds_alternative<platform::Held>(*outcome)) {
    return std::variant<ControlFirstInstance, platform::Held>(platform::Held{});
  }
  return std::variant<ControlFirstInstance, platform::Held>(ControlFirstInstance{
      std::move(io), std::move(std::get<platform::FirstInstanceClaim>(*outcome))});
}

}  // namespace

Expected<std::variant<ControlFirstInstance, platform::Held>> control_pipe_create_first_instance() {
  return claim_on_new_context(platform::control_pipe_name());
}

Expected<std::variant<ControlFirstInstance, platform::Held>> control_pipe_create_first_instance(
    std::string_view name) {
  return claim_on_new_context(name);
}

asio::awaitable<void> control_connection_serve(std::shared_ptr<stream_protocol::socket> socket,
                                               ControlCaller caller,
                                               std::shared_ptr<const ControlHandler> handler,
                                               std::shared_ptr<const ControlServerOptions> options) {
  const auto executor = co_await asio::this_coro::executor;
  ControlLineReader reader(*socket);
  asio::steady_timer wake(executor);

  for (;;) {
    auto read = co_await reader.read_line();
    if (!read || !*read) break;  // end of stream, a read error, an oversized or non-UTF-8 line
    const std::string line = std::move(**read);
    if (control_line_trim(line).empty()) continue;

    auto parsed = control_request_parse(line);
    if (!parsed) {
      const RequestRejection& rejection = parsed.error();
      const std::string answer =
          control_response_line(Response{rejection.id, false, std::nullopt, rejection.error});
      // A refused line does not end the connection; the client may send another one.
      if (!co_await write_all(*socket, answer)) break;
      continue;
    }

    const std::uint64_t id = parsed->id;
    QueueReceiver queue(std::make_shared<ControlEventQueue>(executor));
    queue->set_waiter(&wake);
    auto pending = std::make_shared<PendingOp>();
    asio::co_spawn(executor,
                   run_op(handler, std::move(*parsed), caller,
                          ControlEventSink{queue.shared(), id}, pending),
                   asio::detached);

    // Events go out as they come until the operation completes.
    bool connection_lost = false;
    // No suspension lies between testing the outcome, finding the queue empty and starting the
    // wait, so on this single thread a wake cannot slip in unseen.
    while (!pending->outcome) {
      const std::string events = queue->take_all();
      if (!events.empty()) {
        if (!co_await write_all(*socket, events)) {
          connection_lost = true;
          break;
        }
        continue;
      }
      // The timer never runs out by itself; a cancel ends the wait, and the error that comes with
      // it is expected and ignored.
      wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (connection_lost) break;  // the operation runs on unheard; its queue is closed

    OpOutcome outcome = std::move(*pending->outcome);
    // Events still queued go ahead of the response in the same write. Closing the queue then makes
    // the response the last line for this request.
    std::string answer = queue->take_all();
    queue->close();
    answer += response_line_for(id, outcome);
    const bool written = co_await write_all(*socket, answer);

    if (outcome.follow_up) {
      // The grace gives the client time to take in the answer before the host acts on it, and it
      // ends early when the client closes or sends more. The follow-up runs even if the answer
      // could not be written.
      co_await wait_for_client(socket, reader, options->follow_up_grace);
      std::thread(std::move(outcome.follow_up)).detach();
      break;
    }
    if (!written) break;
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

asio::awaitable<void> control_accept_loop(platform::FirstInstanceClaim& claim,
                                          std::shared_ptr<const ControlHandler> handler,
                                          std::shared_ptr<const ControlServerOptions> options) {
  const auto executor = co_await asio::this_coro::executor;
  const uid_t own_uid = ::geteuid();
  for (;;) {
    auto connection = co_await claim.accept();
    if (!connection) {
      const std::string& error = connection.error();
      options->log(leaves_client_queued(error)
                       ? fmt::format("could not open the next instance: {}", error)
                       : fmt::format("a client could not connect: {}", error));
      // Without the pause a lasting failure, such as a full descriptor table, would make this loop
      // spin.
      asio::steady_timer pause(executor, options->accept_retry);
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // A peer whose uid could not be read compares unequal too and is refused.
    if (connection->peer.uid != own_uid) {
      // Closed with the connection, unanswered.
      options->log(fmt::format(
          "refused pid {} of uid {}", connection->peer.pid,
          connection->peer.uid ? std::to_string(*connection->peer.uid) : std::string("unknown")));
      continue;
    }
    auto socket = std::make_shared<stream_protocol::socket>(std::move(connection->socket));
    auto caller = std::make_shared<const platform::PeerIdentity>(std::move(connection->peer));
    asio::co_spawn(executor, control_connection_serve(socket, std::move(caller), handler, options),
                   asio::detached);
  }
}

// Sits on the heap behind a unique_ptr, so the context and claim that the thread points to stay
// put when a ControlServer is moved. The thread must be joined or detached before this is
// destroyed, or the process terminates.
struct ControlServer::Running {
  explicit Running(ControlFirstInstance b) : bundle(std::move(b)) {}
  ControlFirstInstance bundle;
  std::thread thread;
};

ControlServer::ControlServer() = default;
ControlServer::ControlServer(ControlServer&&) noexcept = default;
ControlServer& ControlServer::operator=(ControlServer&& other) noexcept {
  if (this != &other) {
    stop();
    running_ = std::move(other.running_);
  }
  return *this;
}
ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (!running_) return;
  // The order matters: stopping the context makes run() return, the join waits for that, and only
  // then may the claim and context be destroyed. A thread cannot join itself, so this must not be
  // called on the control thread.
  running_->bundle.io->stop();
  if (running_->thread.joinable()) running_->thread.join();
  running_.reset();
}

void ControlServer::detach() {
  if (!running_) return;
  running_->thread.detach();
  // The claim and its io_context stay for the life of the process.
  static_cast<void>(running_.release());
}

ControlServer control_server_start(ControlFirstInstance bundle, ControlHandler handler,
                                   ControlServerOptions options) {
  // The accept loop and the thread below call the log without testing it, so it must be filled in
  // here.
  if (!options.log) options.log = default_log;
  auto shared_handler = std::make_shared<const ControlHandler>(std::move(handler));
  auto shared_options = std::make_shared<const ControlServerOptions>(std::move(options));

  ControlServer server;
  server.running_ = std::make_unique<ControlServer::Running>(std::move(bundle));
  asio::io_context* io = server.running_->bundle.io.get();
  platform::FirstInstanceClaim* claim = &server.running_->bundle.claim;
  server.running_->thread = std::thread([io, claim, shared_handler, shared_options] {
    state::debug_set_thread_label("control");
    shared_options->log(fmt::format("serving pid={} on {}", ::getpid(), claim->path()));
    asio::co_spawn(*io, control_accept_loop(*claim, shared_handler, shared_options),
                   asio::detached);
    // Runs until the context is stopped, since the accept loop has no exit of its own and keeps
    // work pending.
    io->run();
  });
  return server;
}

void control_thread_spawn(ControlFirstInstance bundle, ControlHandler handler) {
  control_server_start(std::move(bundle), std::move(handler)).detach();
}

}  // namespace pellora::control
