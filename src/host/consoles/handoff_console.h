#pragma once
// A handed-over console that the host keeps itself, behind the session faces: the master over the
// received PTY master (one reader, one writer, resizes applied by a thread of its own, newest first),
// the killer over the program's pidfd, and the exit wait on the conversation with the starter.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/consoles/adopted_console.h"
#include "host/consoles/hosted_session.h"
#include "host/model/pty_interfaces.h"
#include "host/model/session_command.h"
#include "platform/pty.h"

namespace pellora::sessions {

// How a size reaches the console; tests put a stand-in over the real TIOCSWINSZ.
using HandoffResize = std::function<Status<>(const platform::PtyIo& io, ConsoleSize size)>;

class HandoffMaster final : public ConsoleMaster {
 public:
  // Starts the "pellora-conpty-resize" thread, which holds `apply` until the master goes.
  HandoffMaster(platform::PtyMaster master, ConsoleSize size, HandoffResize apply = {});
  // Stops the resize thread and waits for its end (a resize in flight finishes on the open
  // console; a size still queued is dropped), then closes the console.
  ~HandoffMaster() override;

  // Stores the size and queues it; always succeeds. The thread applies only the newest size queued.
  Status<> resize(ConsoleSize size) override;
  // The size last asked for.
  ConsoleSize size() const override;
  // Once; a second call fails with "a console has one reader".
  Expected<std::unique_ptr<ConsoleReader>> take_reader() override;
  // Once; a second call fails with "writer already taken".
  Expected<std::unique_ptr<ConsoleWriter>> writer() override;

  struct Resizes {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<ConsoleSize> pending;
    bool closed = false;
  };

 private:
  platform::PtyMaster master_;
  std::shared_ptr<Resizes> resizes_;
  std::thread resizer_;
  mutable std::mutex mutex_;  // "handoff master"
  bool reader_taken_ = false;
  bool writer_taken_ = false;
  ConsoleSize size_;
};

class HandoffKiller final : public ConsoleKiller {
 public:
  explicit HandoffKiller(platform::PtyProcess process) : process_(std::move(process)) {}
  // SIGKILL through the pidfd.
  Status<> kill() override { return process_.kill(); }
  std::unique_ptr<ConsoleKiller> clone() const override {
    return std::make_unique<HandoffKiller>(process_);
  }
  bool ended() const override { return process_.ended(); }
  Status<> signal_group(int signal) override { return process_.signal_group(signal); }

 private:
  platform::PtyProcess process_;
};

// The console's faces for a session the host keeps: the master (at `size`, which the console is
// given now), killer, reader, writer, exit wait and the program's pid. The console's descriptors
// are taken from `console`; the conversation is shared with the exit wait.
Expected<SessionPtyHandles> handoff_console_open(AdoptedConsole console, ConsoleSize size,
                                                 HandoffResize apply = {});

// Waits for the end of a handed-over program: the code its starter reports; when the conversation
// ends without one, 0 once the process has ended.
std::uint32_t handoff_exit_wait(HandoffExit& exit);

}  // namespace pellora::sessions
