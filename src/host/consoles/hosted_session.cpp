/*
 * Connects the host's console interfaces to sessions that live in the keeper, over one shared
 * KeeperClient. Spawn and adopt register a pending answer and an output route, send their request
 * and wait in await_answer; attach waits for a replay instead. pty_session_handles_from_pair then
 * takes the reader and writer and splits the session into handles. Output reaches HostedReader
 * through its route's channel, while input, resizes, kill and close go out as messages on the
 * link. Once the client is handing off, killers and masters no longer send kill or close.
 */
#include "host/consoles/hosted_session.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/clean_environment.h"
#include "common/latency_trace.h"
#include "common/utf8_lossy.h"
#include "wire/utf8.h"

extern char** environ;

namespace pellora::sessions {

namespace {

constexpr const char* kGone = "the terminal keeper is gone";

// Gives out the slot only when the keeper's protocol is 4 or newer. With an older one the
// session's grid_slot stays null, though its master still holds the slot.
std::shared_ptr<GridCallbackSlot> offered_slot(const KeeperClient& client,
                                               const std::shared_ptr<GridCallbackSlot>& slot) {
  return client.link().protocol >= 4 ? slot : nullptr;
}

// Host variables that a session must not inherit: the program's own (the live-host secret among
// them), and the host's folders and last command, which the shell sets for itself.
bool left_out_of_sessions(std::string_view name) {
  return state::is_own_env_var(name) || name == "PWD" || name == "OLDPWD" || name == "_";
}

}  // namespace

// Starts from the host's own environment, less the names that left_out_of_sessions rejects, and
// lays the command's variables over it. The filter covers inherited names only: a PWD set in
// command.env is passed on. The map leaves one entry per name, in name order.
std::vector<std::pair<std::string, std::string>> session_command_environment(
    const SessionCommand& command) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Entries without `=` or with an empty name are skipped. The first `=` splits, so `A=b=c`
    // gives the name `A` and the value `b=c`.
    if (!eq || eq == *e) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    if (left_out_of_sessions(name)) continue;
    merged[std::move(name)] = std::string(eq + 1);
  }
  for (const auto& [name, value] : command.env) merged[name] = value;
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(merged.size());
  for (auto& [name, value] : merged) {
    // Checked after the merge, so a command value that is not UTF-8 also removes the inherited
    // variable of that name.
    if (!wire::utf8_valid(name) || !wire::utf8_valid(value)) continue;
    out.emplace_back(name, value);
  }
  return out;
}

// ---- reader, writer, killer ----

Expected<std::size_t> HostedReader::read(std::span<char> buffer) {
  // Returns before the channel is touched, so an empty buffer neither blocks nor uses up an item.
  if (buffer.empty()) return std::size_t{0};
  // Loops until the chunk has unread bytes, so grid changes and empty chunks are not returned as
  // 0, which stands for the end of output. A grid change is reported only after the bytes queued
  // before it were copied out, which keeps the callback in step with the output.
  while (position_ >= chunk_.size()) {
    auto item = output_.recv();
    if (!item) return std::size_t{0};
    if (auto* bytes = std::get_if<Bytes>(&*item)) {
      chunk_ = std::move(*bytes);
      position_ = 0;
    } else {
      const auto& grid = std::get<GridChange>(*item);
      if (grid_slot_) grid_slot_->call(grid.cols, grid.rows);
    }
  }
  // A 10-byte chunk read through a 4-byte buffer comes out as 4, 4 and 2 bytes, with position_
  // marking where the next call goes on.
  std::size_t n = std::min(buffer.size(), chunk_.size() - position_);
  std::memcpy(buffer.data(), chunk_.data() + position_, n);
  position_ += n;
  return n;
}

void HostedReader::deliver_directly_to(DirectOutput deliver) {
  if (!deliver) return;
  // The handler answers false for grid changes and empty chunks without calling `deliver`; for
  // other chunks it passes on the answer of `deliver`.
  output_.take_directly_with([deliver = std::move(deliver)](RouteOutput& item) {
    const auto* bytes = std::get_if<Bytes>(&item);
    if (!bytes || bytes->empty()) return false;
    return deliver(std::span<const char>(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  });
}

Status<> HostedWriter::write(std::string_view bytes) {
  if (!client_->alive()) return unexpected(kGone);
  trace::latency_mark("host.input_to_link");
  wire::KeeperData data{id_, Bytes(bytes.begin(), bytes.end())};
  // Ok means that the bytes were put on the link's queue, not that the program has received them.
  client_->link().outgoing.send(OutgoingItem(std::move(data)));
  return Ok{};
}

Status<> HostedKiller::kill() {
  // A handoff makes this send nothing, yet the caller still gets Ok.
  if (!client_->handing_off()) pty_client_send(*client_, Control{Control::Kill{id_}});
  return Ok{};
}

std::unique_ptr<ConsoleKiller> HostedKiller::clone() const {
  return std::make_unique<HostedKiller>(id_, client_);
}

std::string HostedKiller::debug() const { return fmt::format("HostedKiller {{ id: \"{}\" }}", id_); }

// ---- master ----

HostedMaster::HostedMaster(std::string id, std::shared_ptr<KeeperClient> client,
                           std::uint64_t route_token, Receiver<RouteOutput> output,
                           std::shared_ptr<GridCallbackSlot> grid_slot, ConsoleSize size)
    : id_(std::move(id)),
      client_(std::move(client)),
      route_token_(route_token),
      output_(std::move(output)),
      grid_slot_(std::move(grid_slot)),
      size_(size) {}

// Dropping the master closes the session in the keeper, so it must live as long as the session
// should. During a handoff the route is kept and no Close is sent.
HostedMaster::~HostedMaster() {
  if (client_->handing_off()) return;
  client_->forget_session(id_, route_token_);
  pty_client_send(*client_, Control{Control::Close{id_}});
}

Status<> HostedMaster::resize(ConsoleSize size) {
  {
    // Only the stored size is under the lock; the message goes out after its release, so size()
    // does not wait for the link.
    std::lock_guard lock(size_mutex_);
    size_ = size;
  }
  pty_client_send(*client_, Control{Control::Resize{id_, size.cols, size.rows}});
  return Ok{};
}

ConsoleSize HostedMaster::size() const {
  std::lock_guard lock(size_mutex_);
  return size_;
}

Expected<std::unique_ptr<ConsoleReader>> HostedMaster::take_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!output_) return unexpected("a hosted session has one reader");
  std::unique_ptr<ConsoleReader> reader =
      std::make_unique<HostedReader>(std::move(*output_), grid_slot_);
  // Emptied by hand, as moving the receiver out does not clear `output_`; this is what makes a
  // second call fail.
  output_.reset();
  return reader;
}

Expected<std::unique_ptr<ConsoleWriter>> HostedMaster::writer() {
  // Unlike the reader, a writer can be taken more than once; each sends under the same id on the
  // same client.
  return std::unique_ptr<ConsoleWriter>(std::make_unique<HostedWriter>(id_, client_));
}

// ---- requests ----

namespace {

// Builds the session's parts around one shared callback slot: the master always gets it, to pass
// on to its reader, while the session gets it only through offered_slot.
HostedSession make_session(const std::shared_ptr<KeeperClient>& client, const std::string& id,
                           KeeperClient::RouteEnds ends, ConsoleSize size,
                           std::optional<std::uint32_t> pid) {
  auto slot = std::make_shared<GridCallbackSlot>();
  HostedSession session;
  session.exit = std::move(ends.exit);
  session.master = std::make_unique<HostedMaster>(id, client, ends.token, std::move(ends.output),
                                                  slot, size);
  session.killer = std::make_unique<HostedKiller>(id, client);
  session.pid = pid;
  session.grid_slot = offered_slot(*client, slot);
  return session;
}

// Waits for the answer of request `req`; on every failure the session is dropped (which forgets its
// route and closes it in the keeper).
Expected<HostedSession> await_answer(const std::shared_ptr<KeeperClient>& client, std::uint64_t req,
                                     Receiver<KeeperClient::Answer>& answers,
                                     HostedSession session) {
  RecvEnd end = RecvEnd::Closed;
  auto answer = answers.recv_for(client->limits().request, &end);
  if (!answer && end == RecvEnd::Timeout) {
    // Copied, because the master is reset before the id is used for the last time.
    const std::string id = session.master->id();
    // The route goes first, so that a late success finds no route and is undone.
    client->forget_session(id, session.master->route_token());
    // The destructor forgets the same route again and sends Close, unless a handoff is under way.
    session.master.reset();
    if (!client->pending_abandon(req, id)) {
      // Answered in the meantime: the session exists but nobody follows it any more.
      if (auto late = answers.try_recv(); late && *late) {
        pty_client_send(*client, Control{Control::Kill{id}});
        pty_client_send(*client, Control{Control::Close{id}});
      }
    }
    return unexpected("the terminal keeper did not answer");
  }
  // No answer and no timeout means that the channel was closed.
  if (!answer) {
    client->pending_remove(req);
    return unexpected(kGone);
  }
  if (!*answer) {
    client->pending_remove(req);
    return unexpected(answer->error());
  }
  // The first dereference opens the received answer, the second its success value, which is the
  // pid.
  session.pid = **answer;
  return session;
}

}  // namespace

Expected<HostedSession> pty_client_spawn(const std::shared_ptr<KeeperClient>& client,
                                         const std::string& id, const SessionCommand& command,
                                         std::uint16_t rows, std::uint16_t cols,
                                         const std::string& meta) {
  if (!client->alive()) return unexpected(kGone);
  const std::uint64_t req = client->next_request_id();
  auto [answer_tx, answer_rx] = make_channel<KeeperClient::Answer>(1);
  // Registered before the request goes out, so that even an immediate answer finds its channel.
  client->pending_insert(req, std::move(answer_tx));
  // The route is there before the spawn is sent, so output that follows it has somewhere to go.
  auto ends = client->register_route(id);
  // The pid stays empty until the answer brings it. ConsoleSize takes rows first, while
  // Control::Resize takes cols first.
  HostedSession session = make_session(client, id, std::move(ends), ConsoleSize{rows, cols, 0, 0},
                                       std::nullopt);
  client->meta_store(id, meta);

  Control::Spawn spawn;
  spawn.req = req;
  spawn.id = id;
  // Arguments and folder are decoded with replacement, so bad bytes alter the text instead of
  // failing the spawn; variables with bad bytes are left out instead.
  for (const auto& arg : command.argv) spawn.argv.push_back(stream::utf8_decode_lossy(arg));
  if (command.cwd) spawn.cwd = stream::utf8_decode_lossy(*command.cwd);
  spawn.env = session_command_environment(command);
  spawn.cols = cols;
  spawn.rows = rows;
  spawn.meta = meta;
  pty_client_send(*client, Control{std::move(spawn)});
  return await_answer(client, req, answer_rx, std::move(session));
}

Expected<HostedSession> pty_client_adopt_console(const std::shared_ptr<KeeperClient>& client,
                                                 const std::string& id, const AdoptedConsole& console,
                                                 std::uint16_t rows, std::uint16_t cols,
                                                 const std::string& meta) {
  // Refused before anything is copied or registered, so there is nothing to undo.
  if (client->link().protocol < 2) {
    return unexpected("the running terminal keeper predates console adoption");
  }
  if (!client->alive()) return unexpected(kGone);
  // The keeper gets copies of the console's descriptors; the console keeps its own until the keeper
  // has answered, so that a refusal leaves it whole for the host to keep.
  auto fds = std::make_shared<std::vector<platform::UniqueFd>>();
  for (const platform::UniqueFd* fd : {&console.master, &console.pidfd, &console.conversation}) {
    // The conversation is optional and comes last, so without it just two descriptors travel. An
    // invalid master or pidfd is not skipped but makes the copy fail.
    if (fd == &console.conversation && !fd->valid()) break;
    platform::UniqueFd copy(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) {
      // The copies made so far are closed with `fds`, and no request or route exists yet.
      return unexpected(fmt::format("could not hand the console over: {}", std::strerror(errno)));
    }
    fds->push_back(std::move(copy));
  }

  const std::uint64_t req = client->next_request_id();
  auto [answer_tx, answer_rx] = make_channel<KeeperClient::Answer>(1);
  client->pending_insert(req, std::move(answer_tx));
  auto ends = client->register_route(id);
  HostedSession session = make_session(client, id, std::move(ends), ConsoleSize{rows, cols, 0, 0},
                                       std::nullopt);
  client->meta_store(id, meta);

  // The handles index the descriptors in the order they travel: master, pidfd, conversation.
  constexpr std::uint64_t kNone = ~std::uint64_t{0};
  Control::Adopt adopt;
  adopt.req = req;
  adopt.id = id;
  // Reader and writer share descriptor 0, as a PTY master carries both directions.
  adopt.reader = 0;
  adopt.writer = 0;
  adopt.signal = kNone;
  adopt.reference = kNone;
  adopt.server = kNone;
  adopt.client = 1;
  // Three descriptors give index 2, the conversation; two give kNone, which marks a field without
  // a descriptor.
  adopt.client_wait = fds->size() > 2 ? 2 : kNone;
  adopt.cols = cols;
  adopt.rows = rows;
  adopt.meta = meta;
  // The message and its descriptors are queued as one item, so the indices stay with the list they
  // refer to.
  client->link().outgoing.send(OutgoingItem(ControlWithFds{Control{std::move(adopt)}, std::move(fds)}));
  return await_answer(client, req, answer_rx, std::move(session));
}

Expected<AttachedSession> pty_client_attach(const std::shared_ptr<KeeperClient>& client,
                                            const wire::SessionInfo& info) {
  const std::string failure = fmt::format("the terminal keeper did not replay {}", info.id);
  if (!client->alive()) return unexpected(failure);
  auto [replay_tx, replay_rx] = make_channel<Replay>(1);
  // The replay channel is registered with the route before Attach is sent, so the replay has a
  // receiver when it comes.
  auto ends = client->register_route(info.id, std::move(replay_tx));
  // The session already exists, so its size and pid come from `info` and not from an answer.
  HostedSession session = make_session(client, info.id, std::move(ends),
                                       ConsoleSize{info.rows, info.cols, 0, 0}, info.pid);
  client->meta_store(info.id, info.meta);
  pty_client_send(*client, Control{Control::Attach{info.id}});
  auto replay = replay_rx.recv_for(client->limits().request);
  // Returning here drops the session, and with it the master, which forgets the route and sends
  // Close unless a handoff is under way.
  if (!replay) return unexpected(failure);
  return AttachedSession{std::move(session), std::move(replay->bytes), std::move(replay->grids)};
}

Expected<SessionPtyHandles> pty_session_handles_from_pair(HostedSession session,
                                                          std::shared_ptr<KeeperClient> client) {
  // Both are taken while `session` still owns the master; if either fails, the return drops the
  // whole session.
  auto reader = session.master->take_reader();
  if (!reader) return unexpected(reader.error());
  auto writer = session.master->writer();
  if (!writer) return unexpected(writer.error());
  SessionPtyHandles handles;
  handles.exit = HostedExit{std::move(session.exit), std::move(client)};
  handles.pid = session.pid;
  handles.grid_slot = std::move(session.grid_slot);
  // The master moves last of the parts it made, since the reader and writer were taken from it
  // above.
  handles.master = std::move(session.master);
  handles.killer = std::move(session.killer);
  handles.reader = std::move(*reader);
  handles.writer = std::move(*writer);
  return handles;
}

}  // namespace pellora::sessions
