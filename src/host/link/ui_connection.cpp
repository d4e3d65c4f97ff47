#include "host/link/ui_connection.h"

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "wire/desktop_hello.h"
#include "common/latency_trace.h"
#include "wire/buffered_frame_reader.h"
#include "wire/ui_frame.h"
#include "wire/ui_messages.h"

namespace pellora::host {

namespace asio = boost::asio;

namespace {

void close_socket(UiSocket& socket) {
  boost::system::error_code ec;
  // Shut down first: the client queue may hold a second handle on this socket.
  socket.shutdown(UiSocket::shutdown_both, ec);
  socket.close(ec);
}

// Closes a connection that has not given a complete first frame in time.
asio::awaitable<void> hello_deadline(std::shared_ptr<UiServer> server, std::weak_ptr<UiSocket> weak,
                                     std::shared_ptr<std::atomic<bool>> hello_read, pid_t pid) {
  co_await server->sleep(server->options.hello_deadline);
  if (hello_read->load()) co_return;
  auto socket = weak.lock();
  if (!socket || !socket->is_open()) co_return;
  server->log(fmt::format("no hello from pid {} within {}s", pid,
                          server->options.hello_deadline.count() / 1000));
  close_socket(*socket);
}

std::string_view welcome_verdict(const wire::Welcome& welcome, std::string& buffer) {
  if (!welcome.refusal) return "accepted";
  buffer = "refused: " + wire::refusal_describe(*welcome.refusal);
  return buffer;
}

}  // namespace

asio::awaitable<void> desktop_pipe_writer(std::shared_ptr<UiSocket> socket, ClientReceiver queue) {
  queue.send_directly_to(socket->native_handle(), [] { trace::latency_mark("host.ui_written"); });
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    std::vector<ClientItem> batch = co_await queue.next();
    if (batch.empty()) break;
    buffers.clear();
    std::size_t total = 0;
    for (const auto& item : batch) {
      buffers.emplace_back(item.bytes.data(), item.bytes.size());
      total += item.bytes.size();
    }
    boost::system::error_code ec;
    // Each part written is reported as it goes: an app that reads a long batch slowly is reading.
    std::size_t reported = 0;
    auto report = [&queue, &reported](const boost::system::error_code& error, std::size_t so_far) -> std::size_t {
      if (so_far > reported) {
        queue.written(so_far - reported);
        reported = so_far;
      }
      return asio::transfer_all()(error, so_far);
    };
    co_await asio::async_write(*socket, buffers, report, asio::redirect_error(asio::use_awaitable, ec));
    trace::latency_mark("host.ui_written");
    // A failed write drops the batch's signals ungiven; the queue's end goes with this task.
    if (ec) break;
    queue.written(total - reported);
    for (auto& item : batch) {
      if (item.done) item.done->set_value();
    }
  }
}

asio::awaitable<void> desktop_pipe_serve_client(std::shared_ptr<UiServer> server,
                                                std::uint64_t connection,
                                                std::shared_ptr<UiSocket> socket,
                                                platform::PeerIdentity peer) {
  const pid_t pid = peer.pid;
  // 1. The peer check, before anything is read.
  if (!server->peer_allowed(peer)) {
    server->log(fmt::format("refused pid {}: not this user in this session", pid));
    close_socket(*socket);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;

  // 3. The hello: one complete frame of at most 64 KiB within the deadline.
  auto hello_read = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<UiSocket> weak_socket = socket;
  asio::co_spawn(executor, hello_deadline(server, weak_socket, hello_read, pid), asio::detached);
  // Every frame of the connection comes through one reader, which reads what is there ahead.
  wire::BufferedFrameReader<UiSocket> reader(*socket);
  auto first = co_await wire::host_read_frame(reader, wire::kMaxHelloFrameLength);
  hello_read->store(true);
  if (!first || !*first) {
    close_socket(*socket);
    co_return;
  }
  const auto* first_message = std::get_if<wire::UiMessage>(&**first);
  if (first_message == nullptr) {
    close_socket(*socket);
    co_return;
  }
  auto decoded = wire::client_msg_from_json(first_message->text());
  if (!decoded || !std::holds_alternative<wire::Hello>(decoded->msg)) {
    close_socket(*socket);
    co_return;
  }
  wire::Hello hello = std::get<wire::Hello>(std::move(decoded->msg));

  // 4-6. A leaving host answers nothing; otherwise the verdict.
  PipeLink& link = *server->link;
  if (link.is_leaving()) {
    close_socket(*socket);
    co_return;
  }
  // The slot is held from the verdict on: the welcome is written before the app is linked, and a
  // hello read in between must not find the slot free.
  const bool busy = !link.claim(connection);
  const wire::Welcome welcome = wire::desktop_welcome_new(hello, busy, *server->options.build,
                                                          server->options.crash_reports());
  if (!busy && !welcome.accepted) link.unclaim(connection);
  std::string verdict_text;
  server->log(fmt::format("client pid {} ({}, build {}): {}", pid, hello.reason, hello.build.stamp,
                          welcome_verdict(welcome, verdict_text)));

  // 8. The welcome goes straight onto the socket: it is the first frame the app receives.
  auto welcome_frame = wire::encode_host_message_frame(welcome);
  if (!welcome_frame) {
    if (welcome.accepted) link.unclaim(connection);
    close_socket(*socket);
    co_return;
  }
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(*welcome_frame),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !welcome.accepted) {
    // 9. Refused: the welcome has been written; close.
    if (welcome.accepted) link.unclaim(connection);
    close_socket(*socket);
    co_return;
  }

  // 10. Linked: the queue with its writer, the slot, the core's reaction.
  std::function<void(std::size_t)> on_overflow = [server, weak_socket, pid,
                                                  executor](std::size_t waiting) {
    server->log(fmt::format("client pid {} stopped reading ({} bytes waiting); closing", pid, waiting));
    asio::post(executor, [weak_socket] {
      if (auto s = weak_socket.lock()) {
        boost::system::error_code ignored;
        s->shutdown(UiSocket::shutdown_both, ignored);
      }
    });
  };
  auto [sender, receiver] = client_queue_new(server->options.queue_cap, std::move(on_overflow),
                                             server->options.queue_stall, server->options.queue_clock);
  asio::co_spawn(executor, desktop_pipe_writer(socket, std::move(receiver)), asio::detached);
  std::set<std::string> labels;
  for (const auto& window : hello.windows) labels.insert(window.label);
  link.attach(connection, pid, sender, std::move(labels));
  link.client_connected(hello);

  // 11. The read loop.
  for (;;) {
    auto frame = co_await wire::host_read_frame(reader);
    trace::latency_mark("host.ui_read");
    if (!frame) {
      server->log(fmt::format("client pid {}: {}", pid, frame.error().text));
      break;
    }
    if (!*frame) break;  // the app closed its end
    auto* message = std::get_if<wire::UiMessage>(&**frame);
    if (message == nullptr) continue;  // data frames from the app are ignored
    auto msg = wire::client_msg_from_json(message->text());
    if (!msg) {
      server->log(fmt::format("unreadable message: {}", msg.error()));
      continue;
    }
    link.handle_client_msg(std::move(*msg), sender);
  }

  // 12. Gone: the link forgets this app when it is still the linked one.
  if (auto gone = link.gone(connection)) link.client_left(std::move(*gone));
  sender.reset();
}

}  // namespace pellora::host
