#pragma once
// A keeper session seen through the host's pseudo-console faces: HostedMaster, HostedReader,
// HostedWriter and HostedKiller, and the requests that make one (spawn, adopt, attach).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/consoles/adopted_console.h"
#include "host/model/channel.h"
#include "host/consoles/keeper_client.h"
#include "host/model/pty_interfaces.h"
#include "host/model/pty_session.h"
#include "host/model/session_command.h"

namespace pellora::sessions {

class HostedReader final : public ConsoleReader {
 public:
  HostedReader(Receiver<RouteOutput> output, std::shared_ptr<GridCallbackSlot> grid_slot)
      : output_(std::move(output)), grid_slot_(std::move(grid_slot)) {}
  // Waits for output; 0 once the route is gone (session released or link lost).
  Expected<std::size_t> read(std::span<char> buffer) override;
  // Output bytes that the link thread routes while this reader waits idle go to `deliver` from the
  // link thread; grid changes always come through read.
  void deliver_directly_to(DirectOutput deliver) override;

 private:
  Receiver<RouteOutput> output_;
  std::shared_ptr<GridCallbackSlot> grid_slot_;
  Bytes chunk_;
  std::size_t position_ = 0;
};

class HostedWriter final : public ConsoleWriter {
 public:
  HostedWriter(std::string id, std::shared_ptr<KeeperClient> client)
      : id_(std::move(id)), client_(std::move(client)) {}
  // Queues the bytes for the keeper; fails with "the terminal keeper is gone" once the link ended.
  Status<> write(std::string_view bytes) override;
  Status<> flush() override { return Ok{}; }
  // The bytes go into the keeper link's queue (or straight into its socket when that is idle).
  bool hands_on_without_waiting() const override { return true; }

 private:
  std::string id_;
  std::shared_ptr<KeeperClient> client_;
};

class HostedKiller final : public ConsoleKiller {
 public:
  HostedKiller(std::string id, std::shared_ptr<KeeperClient> client)
      : id_(std::move(id)), client_(std::move(client)) {}
  // Asks the keeper to kill the session, unless the host is handing off.
  Status<> kill() override;
  std::unique_ptr<ConsoleKiller> clone() const override;
  const std::string& id() const { return id_; }
  // "HostedKiller { id: \"...\" }"
  std::string debug() const;

 private:
  std::string id_;
  std::shared_ptr<KeeperClient> client_;
};

class HostedMaster final : public ConsoleMaster {
 public:
  HostedMaster(std::string id, std::shared_ptr<KeeperClient> client, std::uint64_t route_token,
               Receiver<RouteOutput> output, std::shared_ptr<GridCallbackSlot> grid_slot,
               ConsoleSize size);
  // Forgets the route and sends Close, unless the host is handing off.
  ~HostedMaster() override;

  // Stores the size and sends Resize; always succeeds.
  Status<> resize(ConsoleSize size) override;
  ConsoleSize size() const override;
  // Once; a second call fails with "a hosted session has one reader".
  Expected<std::unique_ptr<ConsoleReader>> take_reader() override;
  Expected<std::unique_ptr<ConsoleWriter>> writer() override;

  const std::string& id() const { return id_; }
  std::uint64_t route_token() const { return route_token_; }

 private:
  std::string id_;
  std::shared_ptr<KeeperClient> client_;
  std::uint64_t route_token_;
  std::mutex reader_mutex_;  // "reader"
  std::optional<Receiver<RouteOutput>> output_;
  std::shared_ptr<GridCallbackSlot> grid_slot_;
  mutable std::mutex size_mutex_;  // "size"
  ConsoleSize size_;
};

struct HostedSession {
  Receiver<HostedEnd> exit;
  std::unique_ptr<HostedMaster> master;
  std::unique_ptr<HostedKiller> killer;
  std::optional<std::uint32_t> pid;
  // Offered only by keepers of protocol 4 or later, which report grid changes.
  std::shared_ptr<GridCallbackSlot> grid_slot;
};

// Spawns a session in the keeper and waits (within the request limit) for its answer. Errors: "the
// terminal keeper is gone", "the terminal keeper did not answer", or the keeper's own text.
Expected<HostedSession> pty_client_spawn(const std::shared_ptr<KeeperClient>& client,
                                         const std::string& id, const SessionCommand& command,
                                         std::uint16_t rows, std::uint16_t cols,
                                         const std::string& meta);

// Hands an adopted console to the keeper; refused by keepers older than protocol 2 ("the running
// terminal keeper predates console adoption").
Expected<HostedSession> pty_client_adopt_console(const std::shared_ptr<KeeperClient>& client,
                                                 const std::string& id, const AdoptedConsole& console,
                                                 std::uint16_t rows, std::uint16_t cols,
                                                 const std::string& meta);

struct AttachedSession {
  HostedSession session;
  Bytes replay;
  std::vector<GridEpoch> grids;
};

// Follows a session the keeper keeps: its replay and the grids before it. Fails with "the terminal
// keeper did not replay {id}".
Expected<AttachedSession> pty_client_attach(const std::shared_ptr<KeeperClient>& client,
                                            const wire::SessionInfo& info);

// What a live session keeps of its console, and what its reader and waiter take.
struct SessionPtyHandles {
  std::unique_ptr<ConsoleMaster> master;
  std::unique_ptr<ConsoleKiller> killer;
  std::unique_ptr<ConsoleReader> reader;
  std::unique_ptr<ConsoleWriter> writer;
  ExitSource exit;
  std::optional<std::uint32_t> pid;
  std::shared_ptr<GridCallbackSlot> grid_slot;
};

// Takes a hosted session apart: its reader (once) and a writer from its master, with the exit
// channel, the process id and the grid slot. On a failure everything given is released, the master
// included (which closes the keeper session).
Expected<SessionPtyHandles> pty_session_handles_from_pair(HostedSession session,
                                                          std::shared_ptr<KeeperClient> client);

}  // namespace pellora::sessions
