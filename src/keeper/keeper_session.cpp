/*
 * Puts a console under a session id and keeps it running until it ends. A spawned program and an
 * adopted console both pass through keeper_session_create, which stores the session and starts
 * three detached threads: one moves output into the ring and to the app, one waits for the exit
 * code, one writes queued input. The state's lock guards the session map, so blocking reads,
 * writes and waits happen outside it. The output and exit threads hold no session pointer; they
 * look theirs up again by id and token under the lock.
 */
#include "keeper/keeper_session.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/latency_trace.h"
#include "keeper/grid_epochs.h"
#include "keeper/host_files.h"
#include "wire/handoff_link.h"

namespace pellora::keeper {

namespace {

constexpr std::string_view kTag = "terminal-keeper";

// The exit watch waits this long for the reader to see the end of output, so that exited follows
// the session's last bytes.
constexpr auto kLastOutputWait = std::chrono::seconds(1);

// The output reader tells the exit watch that it has seen the end of output.
struct ReaderDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void set() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The predicate covers a reader that finished before this wait began, as well as spurious
    // wakeups.
    cv.wait_for(lock, timeout, [this] { return done; });
  }
};

// The session under `id`, provided it is still the one with `token`. The caller holds the lock.
KeeperSession* find_session(KeeperState& state, const std::string& id, std::uint64_t token) {
  auto it = state.sessions.find(id);
  // An id can be reused while threads of its former session still run. If token 4 was replaced by
  // token 5, the old reader still asks with 4, gets null and stops, so its bytes never enter the
  // new ring.
  if (it == state.sessions.end() || it->second->token != token) return nullptr;
  return it->second.get();
}

void pty_reader(std::shared_ptr<KeeperState> state, std::string id, std::uint64_t token,
                platform::PtyIo io, std::shared_ptr<ReaderDone> done) {
  std::vector<char> buf(platform::kPtyReadChunk);
  for (;;) {
    auto n = io.read(std::span<char>(buf.data(), buf.size()));
    if (!n || *n == 0) break;
    trace::latency_mark("keeper.pty_read");
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
    // Taken after the blocking read. One hold covers both the append and the send, so an attach,
    // which takes its snapshot under the same lock, neither misses these bytes nor gets them
    // twice.
    std::lock_guard lock(state->lock);
    KeeperSession* session = find_session(*state, id, token);
    if (!session) break;
    ring_append(session->ring, bytes);
    if (session->attached) keeper_send_data_to_app(*state, id, bytes);
  }
  // Reached from every way out of the loop, including a vanished session, so the exit watch need
  // not sit out its full wait.
  done->set();
}

void exit_watch(std::shared_ptr<KeeperState> state, std::string id, std::uint64_t token,
                KeeperExitWaiter wait_exit, std::shared_ptr<ReaderDone> done) {
  std::uint32_t code = wait_exit();
  // Bounded, because another process may keep the terminal open after the program has ended; the
  // exit is then reported while output may still follow.
  done->wait_for(kLastOutputWait);
  std::lock_guard lock(state->lock);
  KeeperSession* session = find_session(*state, id, token);
  if (!session) return;
  // The session stays in the map after its exit, so a later attach can still replay the ring and
  // report this code.
  session->exited = true;
  session->exit_code = code;
  if (session->attached) keeper_send_to_app(*state, wire::Control{wire::Control::Exited{id, code}});
}

void input_writer(std::shared_ptr<InputQueue> input, platform::PtyIo io) {
  while (auto chunk = input->pop()) {
    if (!io.write_all(*chunk)) break;
    trace::latency_mark("keeper.pty_written");
    input->written();
  }
  // From here on, input for the session is dropped.
  input->close();
}

}  // namespace

void KeeperSession::release() {
  if (input) input->close();
  master.close();
}

Status<> keeper_session_create(const std::shared_ptr<KeeperState>& state, const std::string& id,
                               platform::PtyMaster master, std::optional<std::uint32_t> pid,
                               platform::PtyProcess kill_handle, KeeperExitWaiter wait_exit,
                               std::uint16_t cols, std::uint16_t rows, std::string meta) {
  // Checked before the map is touched, so a failure leaves a session already kept under this id as
  // it was.
  if (master.closed()) return unexpected("the console is closed");
  auto input = std::make_shared<InputQueue>();
  auto done = std::make_shared<ReaderDone>();
  // Must be taken before the master moves into the session below.
  platform::PtyIo io = master.io();

  auto session = std::make_unique<KeeperSession>();
  session->input = input;
  session->meta = std::move(meta);
  session->pid = pid;
  session->master = std::move(master);
  session->process = std::move(kill_handle);
  session->cols = cols;
  session->rows = rows;
  // Output flows to the app from the first byte, without an attach message.
  session->attached = true;
  // The first grid starts at output offset 0, for example {0, 80, 24}; later resizes add theirs at
  // the ring's end offset.
  grid_epoch_push(session->ring.epochs, wire::GridEpoch{0, cols, rows});

  std::uint64_t token;
  std::unique_ptr<KeeperSession> replaced;
  {
    std::lock_guard lock(state->lock);
    token = ++state->next_token;
    session->token = token;
    // A new id gets an empty slot here, which leaves nothing to replace.
    auto& slot = state->sessions[id];
    replaced = std::exchange(slot, std::move(session));
    // A session replaced under the same id is released at once, still under the lock.
    if (replaced) replaced->release();
  }
  replaced.reset();

  // Started only once the session is in the map: a reader that ran earlier would find no session
  // at its first output and stop for good.
  std::thread(input_writer, input, io).detach();
  std::thread(pty_reader, state, id, token, io, done).detach();
  std::thread(exit_watch, state, id, token, std::move(wait_exit), done).detach();
  return Ok{};
}

void keeper_spawn_start(const std::shared_ptr<KeeperState>& state,
                        std::shared_ptr<OutgoingQueue> queue, wire::Control::Spawn spawn) {
  // Spawning runs on its own thread so that it does not hold up the connection's task. Messages
  // that follow at once, such as a resize, can therefore arrive before the session exists and are
  // dropped.
  std::thread([state, queue = std::move(queue), spawn = std::move(spawn)]() mutable {
    auto fail = [&](const std::string& error) {
      state::debug_log_echo(kTag, fmt::format("spawn failed id={}: {}", spawn.id, error));
      queue_control(*queue, wire::Control{wire::Control::Spawned{spawn.req, std::nullopt, error}});
    };
    if (auto err = conpty_load_error()) return fail(*err);

    platform::PtySpawnRequest request;
    request.argv = spawn.argv;
    for (auto& [name, value] : spawn.env) request.env.push_back({name, value});
    request.cwd = spawn.cwd;
    request.cols = spawn.cols;
    request.rows = spawn.rows;
    auto child = platform::pty_spawn(request);
    if (!child) return fail(child.error());

    auto pid = static_cast<std::uint32_t>(child->pid);
    platform::PtyProcess process = child->process;
    auto created = keeper_session_create(
        state, spawn.id, std::move(child->master), pid, process,
        [process] { return process.wait_exit(); }, spawn.cols, spawn.rows, std::move(spawn.meta));
    if (!created) return fail(created.error());
    // The session's threads already run here, so output may be sent ahead of this reply.
    queue_control(*queue, wire::Control{wire::Control::Spawned{spawn.req, pid, std::nullopt}});
  }).detach();
}

Expected<std::optional<std::uint32_t>> keeper_adopt_console(const std::shared_ptr<KeeperState>& state,
                                             const std::string& id, platform::UniqueFd master_fd,
                                             platform::UniqueFd pidfd,
                                             platform::UniqueFd conversation, std::uint16_t cols,
                                             std::uint16_t rows, std::string meta) {
  // The checks the host made when the console reached it, made again on what reached the keeper.
  auto master = platform::PtyMaster::adopt(std::move(master_fd));
  if (!master) return unexpected("the handoff's terminal is not a PTY master");
  auto process = platform::pty_process_from_pidfd(std::move(pidfd));
  if (!process) return unexpected("the handoff's process is not a pidfd");
  (void)master->resize(cols, rows);
  std::optional<std::uint32_t> pid;
  // Without a positive pid the adoption still succeeds, and the caller gets an empty pid rather
  // than an error.
  if (process->pid() > 0) pid = static_cast<std::uint32_t>(process->pid());
  // The starter's word first; a conversation that ends without one leaves the pidfd's 0.
  auto talk = std::make_shared<platform::UniqueFd>(std::move(conversation));
  platform::PtyProcess waited = *process;
  // Copies of this waiter share one conversation descriptor. If the starter reports 3, the result
  // is 3; with no conversation, or one that ends without a code, the wait falls to the process
  // itself.
  KeeperExitWaiter wait_exit = [talk, waited]() -> std::uint32_t {
    if (talk->valid()) {
      auto code = wire::handoff_wait_exited(talk->get());
      talk->reset();
      if (code) return *code;
    }
    return waited.wait_exit();
  };
  auto created = keeper_session_create(state, id, std::move(*master), pid, *process,
                                       std::move(wait_exit), cols, rows, std::move(meta));
  if (!created) return unexpected(created.error());
  return pid;
}

void keeper_end_all_and_exit(KeeperState& state, std::string_view reason) {
  std::map<std::string, std::unique_ptr<KeeperSession>> taken;
  {
    std::lock_guard lock(state.lock);
    // Once the map is empty, the session threads find nothing under their tokens and send no more
    // output or exits.
    taken.swap(state.sessions);
  }
  state::debug_log_echo(kTag,
                        fmt::format("ending {} session(s) and exiting: {}", taken.size(), reason));
  // Every process is killed before the first wait, so their endings overlap.
  for (auto& [id, session] : taken) {
    (void)session->process.kill();
    session->release();
  }
  // Let each killed process go before the keeper does, so none outlives it.
  // (the exit watch threads reap them; a pidfd turns readable as soon as its process has ended).
  for (auto& [id, session] : taken) {
    // Each wait is capped at 2000 ms, so three processes that do not end delay the exit by about 6
    // s at most. A negative descriptor is skipped.
    pollfd p{session->process.pidfd(), POLLIN, 0};
    if (p.fd >= 0) ::poll(&p, 1, 2000);
  }
  ::_exit(0);
}

}  // namespace pellora::keeper
