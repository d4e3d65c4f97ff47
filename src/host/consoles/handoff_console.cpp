/*
 * Runs a console whose descriptors came from another process. handoff_console_open adopts the
 * master and the pidfd, sizes the console, then builds the HandoffMaster and takes its one reader
 * and one writer, which work on the same PTY master. Resizes pass through a shared one-place queue
 * to a thread that the HandoffMaster starts and its destructor joins. The exit wait asks the
 * conversation first and falls back to the process.
 */
#include "host/consoles/handoff_console.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/debug_log.h"
#include "wire/handoff_link.h"

namespace pellora::sessions {

namespace {

class HandoffReader final : public ConsoleReader {
 public:
  explicit HandoffReader(platform::PtyIo io) : io_(std::move(io)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    // One call asks for at most kPtyReadChunk bytes, however large the caller's buffer is.
    return io_.read(buffer.first(std::min(buffer.size(), platform::kPtyReadChunk)));
  }

 private:
  platform::PtyIo io_;
};

class HandoffWriter final : public ConsoleWriter {
 public:
  explicit HandoffWriter(platform::PtyIo io) : io_(std::move(io)) {}
  Status<> write(std::string_view bytes) override { return io_.write_all(bytes); }
  // This class keeps no buffer of its own, so there is nothing to flush.
  Status<> flush() override { return Ok{}; }

 private:
  platform::PtyIo io_;
};

// Applies the newest queued size until the master is dropped.
void resize_thread(std::shared_ptr<HandoffMaster::Resizes> resizes, platform::PtyIo io,
                   HandoffResize apply) {
  state::debug_set_thread_label("pellora-conpty-resize");
  for (;;) {
    ConsoleSize size;
    {
      std::unique_lock lock(resizes->mutex);
      resizes->cv.wait(lock, [&] { return resizes->closed || resizes->pending; });
      if (resizes->closed) return;
      // Taking the size empties the queue, and the lock is released before `apply` runs, so a slow
      // apply does not hold up resize(). If 80x24 and then 100x30 arrive during one apply, only
      // 100x30 is applied next.
      size = *std::exchange(resizes->pending, std::nullopt);
    }
    (void)apply(io, size);
  }
}

}  // namespace

HandoffMaster::HandoffMaster(platform::PtyMaster master, ConsoleSize size, HandoffResize apply)
    : master_(std::move(master)), resizes_(std::make_shared<Resizes>()), size_(size) {
  if (!apply) {
    apply = [](const platform::PtyIo& io, ConsoleSize s) { return io.resize(s.cols, s.rows); };
  }
  // The thread shares ownership of the queue and has its own PtyIo, so it needs no pointer to this
  // object.
  resizer_ = std::thread(resize_thread, resizes_, master_.io(), std::move(apply));
}

HandoffMaster::~HandoffMaster() {
  {
    // Set under the lock, so the thread cannot miss the change between testing its condition and
    // going to sleep.
    std::lock_guard lock(resizes_->mutex);
    resizes_->closed = true;
  }
  resizes_->cv.notify_all();
  // Joined, not left behind: the thread holds the caller's resize and must not outlive it, nor
  // resize the console once it is closed.
  if (resizer_.joinable()) resizer_.join();
  master_.close();
}

Status<> HandoffMaster::resize(ConsoleSize size) {
  {
    // size() reports the new value from here on, even before the thread has applied it.
    std::lock_guard lock(mutex_);
    size_ = size;
  }
  {
    std::lock_guard lock(resizes_->mutex);
    resizes_->pending = size;
  }
  resizes_->cv.notify_all();
  return Ok{};
}

ConsoleSize HandoffMaster::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

Expected<std::unique_ptr<ConsoleReader>> HandoffMaster::take_reader() {
  std::lock_guard lock(mutex_);
  if (reader_taken_) return unexpected("a console has one reader");
  reader_taken_ = true;
  return std::unique_ptr<ConsoleReader>(std::make_unique<HandoffReader>(master_.io()));
}

Expected<std::unique_ptr<ConsoleWriter>> HandoffMaster::writer() {
  std::lock_guard lock(mutex_);
  if (writer_taken_) return unexpected("writer already taken");
  writer_taken_ = true;
  return std::unique_ptr<ConsoleWriter>(std::make_unique<HandoffWriter>(master_.io()));
}

Expected<SessionPtyHandles> handoff_console_open(AdoptedConsole console, ConsoleSize size,
                                                 HandoffResize apply) {
  auto master = platform::PtyMaster::adopt(std::move(console.master));
  if (!master) return unexpected(master.error());
  auto process = platform::pty_process_from_pidfd(std::move(console.pidfd));
  if (!process) return unexpected(process.error());
  (void)master->resize(size.cols, size.rows);
  // The size was given to the console directly above, so the new thread starts with an empty
  // queue.
  auto handoff_master = std::make_unique<HandoffMaster>(std::move(*master), size, std::move(apply));
  auto reader = handoff_master->take_reader();
  if (!reader) return unexpected(reader.error());
  auto writer = handoff_master->writer();
  if (!writer) return unexpected(writer.error());
  SessionPtyHandles handles;
  handles.pid = static_cast<std::uint32_t>(process->pid());
  // The process handle is copied: the killer and the exit wait each hold their own.
  handles.killer = std::make_unique<HandoffKiller>(*process);
  handles.exit = HandoffExit{std::make_shared<platform::UniqueFd>(std::move(console.conversation)),
                             *process};
  handles.reader = std::move(*reader);
  handles.writer = std::move(*writer);
  handles.master = std::move(handoff_master);
  return handles;
}

std::uint32_t handoff_exit_wait(HandoffExit& exit) {
  if (exit.conversation && exit.conversation->valid()) {
    if (auto code = wire::handoff_wait_exited(exit.conversation->get())) return *code;
  }
  return exit.process.wait_exit();
}

}  // namespace pellora::sessions
