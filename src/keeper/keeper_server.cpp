#include "keeper/keeper_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/debug_log.h"
#include "keeper/fd_frame_reader.h"
#include "keeper/grid_epochs.h"
#include "keeper/host_files.h"
#include "keeper/keeper_lifecycle.h"
#include "keeper/keeper_session.h"
#include "platform/link_folder.h"
#include "common/latency_trace.h"
#include "platform/peer_identity.h"
#include "platform/process.h"

namespace pellora::keeper {

namespace asio = boost::asio;
using wire::Control;

namespace {

constexpr std::string_view kTag = "terminal-keeper";
constexpr std::chrono::seconds kHelloDeadline{10};

void log(const std::string& line) { state::debug_log_echo(kTag, line); }

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// A message for a session id that the keeper does not keep is dropped. The caller holds the lock.
KeeperSession* session_of(KeeperState& state, const std::string& id) {
  auto it = state.sessions.find(id);
  return it == state.sessions.end() ? nullptr : it->second.get();
}

void handle_attach(KeeperState& state, OutgoingQueue& queue, const std::string& id) {
  std::lock_guard lock(state.lock);
  KeeperSession* session = session_of(state, id);
  if (!session) {
    queue_control(queue, Control{Control::Exited{id, 1}});
    return;
  }
  session->attached = true;
  auto snapshot = ring_snapshot(session->ring);
  auto epochs = ring_grid_epochs(session->ring);
  queue_control(queue, Control{Control::Grids{id, std::move(epochs)}});
  auto data = wire::encode_keeper_data_frame(id, snapshot);
  if (data && !data->empty()) queue.push(std::move(*data));
  if (session->exited) queue_control(queue, Control{Control::Exited{id, session->exit_code}});
}

void handle_resize(KeeperState& state, const Control::Resize& m) {
  std::lock_guard lock(state.lock);
  KeeperSession* session = session_of(state, m.id);
  if (!session) return;
  session->cols = m.cols;
  session->rows = m.rows;
  grid_epoch_push(session->ring.epochs, wire::GridEpoch{ring_end_offset(session->ring), m.cols, m.rows});
  (void)session->master.resize(m.cols, m.rows);
  if (session->attached) keeper_send_to_app(state, Control{Control::Resized{m.id, m.cols, m.rows}});
}

void handle_close(KeeperState& state, const std::string& id) {
  std::unique_ptr<KeeperSession> taken;
  {
    std::lock_guard lock(state.lock);
    auto it = state.sessions.find(id);
    if (it == state.sessions.end()) return;
    taken = std::move(it->second);
    state.sessions.erase(it);
  }
  // Released outside the lock: its console closes and its threads end by themselves.
  taken.reset();
}

// What a client's hello is taken to say once the socket has had its word: the pid is the one the
// kernel gave at accept, and the executable (relaunched when the client leaves without a goodbye)
// is the one that pinned process runs. A hello that names another is corrected, and logged; a
// client whose executable was replaced or removed, or cannot be read, leaves none to relaunch.
Control::Hello hello_as_connected(const Control::Hello& said, const platform::PeerIdentity& peer) {
  Control::Hello hello = said;
  hello.pid = static_cast<std::uint32_t>(peer.pid);
  std::optional<std::string> image;
  if (peer.pidfd) image = platform::process_image_path(peer.pidfd);
  hello.exe = image && !platform::image_path_is_deleted(*image) ? *image : std::string();
  if (said.pid != hello.pid || said.exe != hello.exe) {
    log(fmt::format("the hello of pid={} says pid={} exe={:?}; taking pid={} exe={:?} from its socket",
                    peer.pid, said.pid, said.exe, hello.pid, hello.exe));
  }
  return hello;
}

// A handle value of an adopt that names no descriptor.
constexpr std::uint64_t kNoHandle = ~std::uint64_t{0};

// A console handed over by the host. Its handles index the descriptors that came with the message:
// the PTY master (reader and writer), the program's pidfd (client) and the conversation with the
// program's starter (clientWait). Runs on the connection task, so a close that follows it finds the
// session.
void handle_adopt(const std::shared_ptr<KeeperState>& state, OutgoingQueue& queue,
                  Control::Adopt& m, FdFrameReader* descriptors) {
  auto fail = [&](const std::string& error) {
    log(fmt::format("adopt failed id={}: {}", m.id, error));
    queue_control(queue, Control{Control::Spawned{m.req, std::nullopt, error}});
  };
  const std::uint64_t handles[] = {m.reader, m.writer, m.signal, m.reference,
                                   m.server, m.client, m.client_wait};
  std::uint64_t count = 0;
  for (std::uint64_t h : handles) {
    if (h != kNoHandle) count = std::max(count, h + 1);
  }
  std::optional<std::vector<platform::UniqueFd>> fds;
  if (descriptors && count > 0 && count <= kMaxQueuedFds) fds = descriptors->take_fds(count);
  if (!fds) return fail("the adopt message came without its descriptors");
  // Taken now, so that every descriptor the message claimed is closed whatever fails below.
  auto take = [&](std::uint64_t h) {
    return h == kNoHandle ? platform::UniqueFd() : std::move((*fds)[h]);
  };
  if (m.reader == kNoHandle || m.writer != m.reader) {
    return fail("the adopt message names no PTY master for its console");
  }
  if (m.client == kNoHandle) return fail("the adopt message names no process for its console");
  if (m.client == m.reader || m.client_wait == m.reader || m.client_wait == m.client) {
    return fail("the adopt message names one descriptor for two of its handles");
  }
  platform::UniqueFd master = take(m.reader);
  platform::UniqueFd pidfd = take(m.client);
  platform::UniqueFd conversation = take(m.client_wait);
  fds.reset();  // the descriptors no handle of this console uses
  auto adopted = keeper_adopt_console(state, m.id, std::move(master), std::move(pidfd),
                                      std::move(conversation), m.cols, m.rows, std::move(m.meta));
  if (!adopted) return fail(adopted.error());
  log(fmt::format("adopted a default-terminal console id={}", m.id));
  queue_control(queue, Control{Control::Spawned{m.req, *adopted, std::nullopt}});
}

void handle_input(KeeperState& state, const wire::KeeperData& data) {
  trace::latency_mark("keeper.input_read");
  std::shared_ptr<InputQueue> input;
  platform::PtyIo io;
  {
    std::lock_guard lock(state.lock);
    KeeperSession* session = session_of(state, data.id);
    if (!session) return;
    input = session->input;
    io = session->master.io();
  }
  // Offered without waiting: a full queue or an ended writer drops the bytes. With nothing queued
  // ahead of them they go into the console from here, as far as it takes them in at once.
  input->offer(std::string(data.bytes.begin(), data.bytes.end()),
               [&io](std::string_view bytes) -> std::optional<std::size_t> {
                 auto written = io.write_now(bytes);
                 if (!written) return std::nullopt;
                 if (*written > 0) trace::latency_mark("keeper.pty_written");
                 return *written;
               });
}

// A connection's first frame: its hello, of at most 64 KiB, within 10 s of the accept; past the
// deadline the connection is closed and the read fails.
asio::awaitable<Expected<wire::KeeperFrame, wire::FrameError>> read_hello_frame(
    std::shared_ptr<asio::local::stream_protocol::socket> socket, FdFrameReader& reader,
    pid_t peer_pid) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    kHelloDeadline);
  std::weak_ptr<asio::local::stream_protocol::socket> weak = socket;
  timer->async_wait([weak, peer_pid](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the hello came
    auto held = weak.lock();
    if (!held || !held->is_open()) return;
    log(fmt::format("no hello from pid {} within {}s", peer_pid,
                    std::chrono::duration_cast<std::chrono::seconds>(kHelloDeadline).count()));
    boost::system::error_code ignored;
    held->close(ignored);
  });
  auto first = co_await reader.next(wire::kMaxHelloFrameLength);
  timer->cancel();
  co_return first;
}

}  // namespace

std::uint64_t keeper_attach_app(KeeperState& state, const std::shared_ptr<OutgoingQueue>& queue,
                                const Control& welcome, const Control::Hello& hello,
                                std::shared_ptr<const platform::PidFd> process) {
  std::uint64_t generation = ++state.next_generation;
  for (auto& [id, session] : state.sessions) session->attached = false;
  queue_control(*queue, welcome);
  state.app = AttachedApp{queue, generation, hello.pid, std::move(process)};
  lifecycle_attach(state.lifecycle, hello.exe, hello.relaunch);
  log(fmt::format("app connected pid={} exe={} sessions={}", hello.pid, hello.exe,
                  state.sessions.size()));
  return generation;
}

void keeper_handle_control(const std::shared_ptr<KeeperState>& state,
                           const std::shared_ptr<OutgoingQueue>& queue, wire::KeeperFrame frame,
                           FdFrameReader* descriptors) {
  if (auto* data = std::get_if<wire::KeeperData>(&frame)) return handle_input(*state, *data);
  auto* control = std::get_if<Control>(&frame);
  if (!control) return;  // BadFrame
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Control::Spawn>) {
          keeper_spawn_start(state, queue, std::move(m));
        } else if constexpr (std::is_same_v<M, Control::Attach>) {
          handle_attach(*state, *queue, m.id);
        } else if constexpr (std::is_same_v<M, Control::Resize>) {
          handle_resize(*state, m);
        } else if constexpr (std::is_same_v<M, Control::Kill>) {
          std::lock_guard lock(state->lock);
          if (KeeperSession* session = session_of(*state, m.id)) (void)session->process.kill();
        } else if constexpr (std::is_same_v<M, Control::Close>) {
          handle_close(*state, m.id);
        } else if constexpr (std::is_same_v<M, Control::SetMeta>) {
          std::lock_guard lock(state->lock);
          if (KeeperSession* session = session_of(*state, m.id)) session->meta = m.meta;
        } else if constexpr (std::is_same_v<M, Control::Shutdown>) {
          if (m.kill_all) keeper_end_all_and_exit(*state, "the app exited");
          log("shutdown without kill");
          ::_exit(0);
        } else if constexpr (std::is_same_v<M, Control::HandoffReady>) {
          std::lock_guard lock(state->lock);
          state->lifecycle.handoff = true;
          log("app is handing off for an update");
        } else if constexpr (std::is_same_v<M, Control::Adopt>) {
          handle_adopt(state, *queue, m, descriptors);
        }
        // Everything else is not for the keeper, or only for a side connection: ignored.
      },
      control->msg);
}

asio::awaitable<void> keeper_serve_connection(std::shared_ptr<KeeperState> state,
                                              platform::LinkConnection connection) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::local::stream_protocol::socket>(std::move(connection.socket));
  const pid_t peer_pid = connection.peer.pid;
  // Side connections ask for handoffs and refreshes of this user's sessions, and the app replays
  // and types into them: only a process of this keeper's login session may be either (the UI
  // socket's peer check).
  const bool same_session = platform::peer_is_pinned_same_user_and_session(connection.peer);

  auto queue = std::make_shared<OutgoingQueue>(executor, state->outgoing_cap);
  queue->set_overflow_handler([socket, peer_pid] {
    log(fmt::format("dropped a client that stopped reading pid={}", peer_pid));
    boost::system::error_code ignored;
    socket->shutdown(asio::socket_base::shutdown_both, ignored);
    socket->close(ignored);
  });
  asio::co_spawn(executor, [queue, socket]() -> asio::awaitable<void> {
    co_await queue->run_writer(*socket);
  }, asio::detached);

  // Every read of the connection is one recvmsg: descriptors that come with its bytes are kept
  // for the message that claims them, and closed when none does.
  FdFrameReader reader(*socket);
  auto close_unclaimed = [&reader, peer_pid] {
    if (const std::size_t closed = reader.close_unclaimed()) {
      log(fmt::format("closed {} descriptor(s) from pid={} that no message claimed", closed, peer_pid));
    }
  };
  auto read_failed = [&reader, peer_pid](const wire::FrameError& error) {
    if (reader.refused_descriptors()) {
      log(fmt::format("ended the connection of pid={}: {}", peer_pid, error.text));
    }
  };
  auto first = co_await read_hello_frame(socket, reader, peer_pid);
  if (!first) read_failed(first.error());
  close_unclaimed();
  const Control::Hello* hello = nullptr;
  if (first) {
    if (auto* control = std::get_if<Control>(&*first)) hello = std::get_if<Control::Hello>(&control->msg);
  }
  if (!hello) {
    queue->close_now();
    co_return;
  }
  const Control::Hello taken = hello_as_connected(*hello, connection.peer);
  hello = &taken;
  auto process = std::make_shared<const platform::PidFd>(std::move(connection.peer.pidfd));

  if (hello->role == wire::KeeperRole::Replace && !same_session) {
    // Closed without a frame, like a client of another user.
    log(fmt::format("refused a side connection of pid={} in login session {}: not this session",
                    peer_pid,
                    connection.peer.session ? std::to_string(*connection.peer.session) : "unknown"));
    queue->close_now();
    co_return;
  }

  if (hello->role == wire::KeeperRole::Replace) {
    {
      std::lock_guard lock(state->lock);
      // A side connection waits for the app it is told of and may end it: it is told only of one
      // whose pinned process still runs. An app that has ended (its socket held on by a child) may
      // have left its pid to another process.
      Control welcome = keeper_welcome_identity(*state);
      if (!state->app || !state->app->process || !platform::process_is_alive(*state->app->process)) {
        std::get<Control::Welcome>(welcome.msg).app_pid.reset();
      }
      queue_control(*queue, welcome);
    }
    const std::uint32_t side_pid = hello->pid;
    const std::string side_exe = hello->exe;
    for (;;) {
      auto frame = co_await reader.next();
      if (!frame) {
        read_failed(frame.error());
        break;
      }
      keeper_refresh_app(state, *queue, *frame, side_pid, side_exe);
      close_unclaimed();
    }
    queue->close_now();
    co_return;
  }

  std::uint64_t generation = 0;
  bool busy = false;
  if (!same_session) {
    // Busy and nothing else, whether or not an app is attached: it never becomes the app.
    log(fmt::format("refused the app hello of pid={} in login session {}: not this session",
                    peer_pid,
                    connection.peer.session ? std::to_string(*connection.peer.session) : "unknown"));
    busy = true;
    queue_control(*queue, Control{Control::Busy{}});
  }
  if (!busy) {
    std::lock_guard lock(state->lock);
    if (state->app && !state->lifecycle.handoff && state->app->process &&
        platform::process_is_alive(*state->app->process)) {
      busy = true;
      queue_control(*queue, Control{Control::Busy{}});
    } else {
      generation = keeper_attach_app(*state, queue, keeper_welcome_identity(*state), *hello, process);
    }
  }
  if (busy) {
    queue->close();
    co_await queue->writer_done();
    boost::system::error_code ignored;
    socket->close(ignored);
    co_return;
  }

  const std::uint32_t hello_pid = hello->pid;
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) {
      read_failed(frame.error());
      break;
    }
    keeper_handle_control(state, queue, std::move(*frame), &reader);
    close_unclaimed();
  }
  keeper_after_disconnect(*state, generation, hello_pid);
  queue->close_now();
  boost::system::error_code ignored;
  socket->close(ignored);
}

asio::awaitable<void> keeper_accept_loop(asio::io_context& io, std::shared_ptr<KeeperState> state) {
  const std::string name = platform::keeper_pipe_name();
  auto claimed = platform::pipe_create_first_instance(io, name);
  if (!claimed) {
    log(fmt::format("another host owns {}: {}", name, claimed.error()));
    co_return;
  }
  if (std::holds_alternative<platform::Held>(*claimed)) {
    auto path = platform::link_socket_path(name);
    log(fmt::format("another host owns {}: the socket is held", path ? *path : name));
    co_return;
  }
  auto claim = std::move(std::get<platform::FirstInstanceClaim>(*claimed));
  log(fmt::format("listening pid={} on {}", ::getpid(), claim.path()));
  asio::co_spawn(io, keeper_supervise(state), asio::detached);

  const uid_t own_uid = ::geteuid();
  for (;;) {
    auto connection = co_await claim.accept();
    if (!connection) {
      // Out of descriptors or memory: wait rather than spin, then try again.
      co_await pause(std::chrono::milliseconds(100));
      continue;
    }
    if (connection->peer.uid != own_uid) {
      log(fmt::format("refused a client of uid {}",
                      connection->peer.uid ? std::to_string(*connection->peer.uid) : "unknown"));
      continue;  // the socket closes with the connection, without a frame
    }
    asio::co_spawn(io, keeper_serve_connection(state, std::move(*connection)), asio::detached);
  }
}

void keeper_main(std::size_t outgoing_cap) {
  state::debug_set_thread_label("terminal-keeper");
  // A client that goes away must not kill the keeper with SIGPIPE; children are reaped by their
  // exit watch, so SIGCHLD keeps its default.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGCHLD, SIG_DFL);
  // Held for the keeper's life so that pruning never removes the copy it runs from.
  platform::UniqueFd copy_hold = keeper_copy_hold();

  asio::io_context io(1);
  auto state = std::make_shared<KeeperState>();
  state->outgoing_cap = outgoing_cap;
  asio::co_spawn(io, keeper_accept_loop(io, state), asio::detached);
  io.run();
}

}  // namespace pellora::keeper
