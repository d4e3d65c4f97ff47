#pragma once
// A session's input: a queue of 256 chunks in front of the thread "pellora-pty-writer", which writes
// them one at a time into the console. Queuing never blocks; input that does not fit is dropped.
// A console whose writer only hands the bytes on (a keeper's) takes them from the caller's thread
// while the writer thread waits idle, in the same order as the queue would have.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "host/model/channel.h"
#include "host/model/pty_interfaces.h"

namespace pellora::sessions {

inline constexpr std::size_t kSessionInputChunks = 256;

class InputQueue {
 public:
  InputQueue() = default;
  // A queue alone (every chunk goes through the writer thread) converts, as tests build them.
  InputQueue(Sender<std::string> chunks, std::shared_ptr<ConsoleWriter> direct = nullptr)
      : chunks_(std::move(chunks)), direct_(std::move(direct)) {}

  // How many chunks wait for the writer thread.
  std::size_t queued() const { return chunks_.queued(); }

 private:
  friend void session_write_input(const InputQueue&, const std::string&, std::string_view);
  Sender<std::string> chunks_;
  // The console's writer when it never waits; else none.
  std::shared_ptr<ConsoleWriter> direct_;
};

// Starts the session's writer thread and returns its queue. When the thread cannot be started the
// queue is returned closed (input is then dropped).
InputQueue spawn_pty_writer(const std::string& session_id, std::unique_ptr<ConsoleWriter> writer);

// Queues a copy of the bytes without waiting; a full or closed queue drops them (logged under "input"
// while sync debug is on).
void session_write_input(const InputQueue& queue, const std::string& session_id,
                         std::string_view bytes);

}  // namespace pellora::sessions
