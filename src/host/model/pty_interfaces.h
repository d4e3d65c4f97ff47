#pragma once
// The four faces of a pseudo console as the host's sessions see it, the same for a keeper session
// reached over the keeper link and for a console the host opens itself: the master (resize, size,
// take the reader once, make writers), the reader, the writer and the killer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "platform/expected.h"

namespace pellora::sessions {

// A console's size; the pixel values stay 0.
struct ConsoleSize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint16_t pixel_width = 0;
  std::uint16_t pixel_height = 0;

  bool operator==(const ConsoleSize&) const = default;
};

class ConsoleReader {
 public:
  // Takes a chunk of output on the thread that brought it, without waiting; false to leave it.
  using DirectOutput = std::function<bool(std::span<const char> bytes)>;

  virtual ~ConsoleReader() = default;
  // Copies output into `buffer` (waiting for some); 0 once the session's output has ended.
  virtual Expected<std::size_t> read(std::span<char> buffer) = 0;
  // Output that reaches this reader while the thread that reads it waits with nothing in hand may
  // be given to `deliver` instead, by the thread that brought it; what `deliver` leaves is read as
  // usual, in order. Readers whose output comes from no other thread of this process ignore it.
  virtual void deliver_directly_to(DirectOutput deliver) { (void)deliver; }
};

class ConsoleWriter {
 public:
  virtual ~ConsoleWriter() = default;
  // Writes every byte or fails.
  virtual Status<> write(std::string_view bytes) = 0;
  virtual Status<> flush() = 0;
  // True when `write` and `flush` never wait (they hand the bytes on), so that any thread may call
  // them while the session's writer thread is idle.
  virtual bool hands_on_without_waiting() const { return false; }
};

class ConsoleMaster {
 public:
  // Releasing the master closes the console (for a keeper session: tells the keeper, unless the host
  // is handing its sessions over).
  virtual ~ConsoleMaster() = default;
  virtual Status<> resize(ConsoleSize size) = 0;
  virtual ConsoleSize size() const = 0;
  // The console's reader; only the first call succeeds.
  virtual Expected<std::unique_ptr<ConsoleReader>> take_reader() = 0;
  virtual Expected<std::unique_ptr<ConsoleWriter>> writer() = 0;
};

class ConsoleKiller {
 public:
  virtual ~ConsoleKiller() = default;
  virtual Status<> kill() = 0;
  virtual std::unique_ptr<ConsoleKiller> clone() const = 0;
  // True once the console's process is known to have ended, so that its pid may already name
  // another process. A killer that cannot tell says false.
  virtual bool ended() const { return false; }
  // Sends `signal` to the process group the console's process leads, through the process it holds
  // (never by a pid number), while that process has not ended. A killer that holds no process
  // (a keeper's session) cannot.
  virtual Status<> signal_group(int /*signal*/) {
    return unexpected("this console's process group cannot be signalled from here");
  }
};

// Where a keeper of protocol 4 or later reports a session's grid changes: a callable that is set once
// (by the session's reader start) and called by the reader with (cols, rows).
class GridCallbackSlot {
 public:
  using Callback = std::function<void(std::uint16_t cols, std::uint16_t rows)>;

  // Stores the callable; false when one is already set.
  bool set(Callback callback) {
    std::lock_guard lock(mutex_);
    if (callback_) return false;
    callback_ = std::move(callback);
    return true;
  }
  // Calls the callable when one is set; true when it did.
  bool call(std::uint16_t cols, std::uint16_t rows) const {
    Callback copy;
    {
      std::lock_guard lock(mutex_);
      copy = callback_;
    }
    if (!copy) return false;
    copy(cols, rows);
    return true;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(callback_);
  }

 private:
  mutable std::mutex mutex_;
  Callback callback_;
};

}  // namespace pellora::sessions
