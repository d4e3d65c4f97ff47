#pragma once
// A console the host opens itself when no keeper can be had, behind the same four faces as a keeper
// session: the platform PTY (exact environment, 16 KiB reads, EIO = end, TIOCSWINSZ, pidfd kill and
// wait, 128 + signal).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "host/model/pty_interfaces.h"
#include "host/model/session_command.h"
#include "platform/pty.h"

namespace pellora::sessions {

class LocalMaster final : public ConsoleMaster {
 public:
  LocalMaster(platform::PtyMaster master, ConsoleSize size);
  // Closes the console.
  ~LocalMaster() override = default;

  Status<> resize(ConsoleSize size) override;
  ConsoleSize size() const override;
  Expected<std::unique_ptr<ConsoleReader>> take_reader() override;
  Expected<std::unique_ptr<ConsoleWriter>> writer() override;

 private:
  platform::PtyMaster master_;
  std::mutex mutex_;
  bool reader_taken_ = false;
  mutable std::mutex size_mutex_;
  ConsoleSize size_;
};

class LocalKiller final : public ConsoleKiller {
 public:
  explicit LocalKiller(platform::PtyProcess process) : process_(std::move(process)) {}
  Status<> kill() override { return process_.kill(); }
  std::unique_ptr<ConsoleKiller> clone() const override {
    return std::make_unique<LocalKiller>(process_);
  }
  bool ended() const override { return process_.ended(); }
  Status<> signal_group(int signal) override { return process_.signal_group(signal); }

 private:
  platform::PtyProcess process_;
};

struct LocalConsole {
  std::unique_ptr<LocalMaster> master;
  std::unique_ptr<LocalKiller> killer;
  std::uint32_t pid = 0;
  platform::PtyProcess process;
};

// Starts the command on a fresh console of cols x rows.
Expected<LocalConsole> local_console_open(const SessionCommand& command, std::uint16_t rows,
                                          std::uint16_t cols);

}  // namespace pellora::sessions
