/*
 * Runs a session's command directly on a platform PTY and presents it through the console
 * interfaces. local_console_open turns the command into a spawn request, then splits the child
 * into a master, a killer and a process handle. The master hands out a single reader and a new
 * writer per call, each built on its own PtyIo from the same PTY master.
 */
#include "host/consoles/local_console.h"

#include <algorithm>

namespace pellora::sessions {

namespace {

class LocalReader final : public ConsoleReader {
 public:
  explicit LocalReader(platform::PtyIo io) : io_(std::move(io)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    return io_.read(buffer.first(std::min(buffer.size(), platform::kPtyReadChunk)));
  }

 private:
  platform::PtyIo io_;
};

class LocalWriter final : public ConsoleWriter {
 public:
  explicit LocalWriter(platform::PtyIo io) : io_(std::move(io)) {}
  Status<> write(std::string_view bytes) override { return io_.write_all(bytes); }
  Status<> flush() override { return Ok{}; }

 private:
  platform::PtyIo io_;
};

}  // namespace

LocalMaster::LocalMaster(platform::PtyMaster master, ConsoleSize size)
    : master_(std::move(master)), size_(size) {}

Status<> LocalMaster::resize(ConsoleSize size) {
  {
    // The lock covers the stored size alone, so size() does not wait for the PTY call below. The
    // new size stays stored even when that call fails.
    std::lock_guard lock(size_mutex_);
    size_ = size;
  }
  return master_.resize(size.cols, size.rows);
}

ConsoleSize LocalMaster::size() const {
  std::lock_guard lock(size_mutex_);
  return size_;
}

Expected<std::unique_ptr<ConsoleReader>> LocalMaster::take_reader() {
  std::lock_guard lock(mutex_);
  // The flag is never cleared, so a second call fails even after the first reader is gone.
  if (reader_taken_) return unexpected("a console has one reader");
  reader_taken_ = true;
  return std::unique_ptr<ConsoleReader>(std::make_unique<LocalReader>(master_.io()));
}

Expected<std::unique_ptr<ConsoleWriter>> LocalMaster::writer() {
  return std::unique_ptr<ConsoleWriter>(std::make_unique<LocalWriter>(master_.io()));
}

Expected<LocalConsole> local_console_open(const SessionCommand& command, std::uint16_t rows,
                                          std::uint16_t cols) {
  platform::PtySpawnRequest request;
  request.argv = command.argv;
  request.cwd = command.cwd;
  for (auto& [name, value] : session_command_environment(command)) {
    request.env.push_back({name, value});
  }
  request.cols = cols;
  request.rows = rows;
  auto child = platform::pty_spawn(request);
  if (!child) return unexpected(child.error());
  LocalConsole console;
  console.pid = static_cast<std::uint32_t>(child->pid);
  console.process = child->process;
  console.killer = std::make_unique<LocalKiller>(child->process);
  // ConsoleSize takes rows first, while master_.resize takes columns first.
  console.master = std::make_unique<LocalMaster>(std::move(child->master), ConsoleSize{rows, cols, 0, 0});
  return console;
}

}  // namespace pellora::sessions
