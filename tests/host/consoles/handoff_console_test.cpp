// A handed-over console the host keeps, on a real PTY: resizes queued behind a slow one collapse
// into the newest, the writer is taken once, and dropping the console ends its resize thread before
// the drop returns, so nothing reaches the descriptor number of a console that was dropped, even
// when another file has taken that number since.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "host/consoles/handoff_console.h"
#include "platform/pty.h"

namespace pellora::sessions {
namespace {

using namespace std::chrono_literals;

platform::PtyMaster open_master() {
  platform::UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ::grantpt(fd.get());
  ::unlockpt(fd.get());
  auto master = platform::PtyMaster::adopt(std::move(fd));
  EXPECT_TRUE(master.has_value());
  return master ? std::move(*master) : platform::PtyMaster();
}

// An injected resize that records its calls and holds the first until released.
struct HeldResizes {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ConsoleSize> calls;
  bool released = false;

  HandoffResize hook() {
    return [this](const platform::PtyIo&, ConsoleSize size) -> Status<> {
      std::unique_lock lock(mutex);
      calls.push_back(size);
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return Ok{};
    };
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return calls.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST(HandoffMaster, TenResizesBehindAHeldOneBecomeOneWithTheTenthSize) {
  HeldResizes held;
  HandoffMaster master(open_master(), ConsoleSize{30, 120, 0, 0}, held.hook());
  ASSERT_TRUE(master.resize(ConsoleSize{31, 121, 0, 0}).has_value());
  ASSERT_TRUE(held.wait_calls(1));
  for (std::uint16_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(master.resize(ConsoleSize{static_cast<std::uint16_t>(40 + i), 100, 0, 0}).has_value());
  }
  EXPECT_EQ(master.size(), (ConsoleSize{50, 100, 0, 0}));
  held.release();
  ASSERT_TRUE(held.wait_calls(2));
  // A third call would only come for a new size: ask for one and see it is the next.
  ASSERT_TRUE(master.resize(ConsoleSize{60, 70, 0, 0}).has_value());
  ASSERT_TRUE(held.wait_calls(3));
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.calls[1], (ConsoleSize{50, 100, 0, 0}));
  EXPECT_EQ(held.calls[2], (ConsoleSize{60, 70, 0, 0}));
}

TEST(HandoffMaster, TheWriterIsTakenOnce) {
  HandoffMaster master(open_master(), ConsoleSize{30, 120, 0, 0});
  ASSERT_TRUE(master.writer().has_value());
  auto second = master.writer();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "writer already taken");
}

// Calls `f` when dropped; never copied, so only the one the resize thread holds calls it.
struct OnDrop {
  explicit OnDrop(std::function<void()> on_drop) : f(std::move(on_drop)) {}
  OnDrop(const OnDrop&) = delete;
  OnDrop& operator=(const OnDrop&) = delete;
  ~OnDrop() { f(); }
  std::function<void()> f;
};

// The state letter of one of this process's threads ('R', 'S', ...); nothing once it is gone.
std::optional<char> thread_state(pid_t tid) {
  const std::string stat = keeper_test::read_file(fmt::format("/proc/self/task/{}/stat", tid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// The master goes while a resize is in flight and another size waits behind it. Its drop waits for
// the resize thread: the held resize finishes on the console still open, the waiting size is
// dropped, and the thread, with the resize it was given, has ended before the drop returns; the
// freed descriptor number, taken by another console since, gets no late size.
TEST(HandoffMaster, ASizeQueuedAfterTheConsoleWentReachesNoDescriptor) {
  HeldResizes held;
  // A failed assertion must not leave the resize thread held.
  struct Release {
    HeldResizes& held;
    ~Release() { held.release(); }
  } release{held};
  struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    bool dropped = false;          // the master's drop has returned
    bool ended = false;            // the resize thread dropped its resize
    bool ended_after_drop = false;
    bool resized_closed = false;   // a resize ran on a closed console
  } seen;
  int number = -1;
  platform::PtyMaster pty = open_master();
  (void)pty.lend_fd([&](int fd) -> Status<> {
    number = fd;
    return Ok{};
  });
  // The real resize, held first so that the next size waits in the queue while the master goes.
  // The sentinel is made in place, so only the resize thread's copy reports its end.
  auto sentinel = std::make_shared<OnDrop>([&] {
    std::lock_guard lock(seen.mutex);
    seen.ended = true;
    seen.ended_after_drop = seen.dropped;
    seen.cv.notify_all();
  });
  auto real = [&held, &seen, sentinel](const platform::PtyIo& io, ConsoleSize size) -> Status<> {
    {
      std::unique_lock lock(held.mutex);
      held.calls.push_back(size);
      held.cv.notify_all();
      held.cv.wait(lock, [&] { return held.released; });
    }
    {
      std::lock_guard lock(seen.mutex);
      if (io.closed()) seen.resized_closed = true;
    }
    return io.resize(size.cols, size.rows);
  };
  sentinel.reset();
  auto master =
      std::make_unique<HandoffMaster>(std::move(pty), ConsoleSize{30, 120, 0, 0}, std::move(real));
  ASSERT_TRUE(master->resize(ConsoleSize{31, 121, 0, 0}).has_value());
  ASSERT_TRUE(held.wait_calls(1));
  ASSERT_TRUE(master->resize(ConsoleSize{44, 55, 0, 0}).has_value());

  std::atomic<pid_t> dropper_tid{0};
  std::thread dropper([&] {
    dropper_tid = static_cast<pid_t>(::gettid());
    master.reset();
    std::lock_guard lock(seen.mutex);
    seen.dropped = true;
    seen.cv.notify_all();
  });
  // The held resize is let go once the drop has returned or waits: the dropping thread sleeps
  // only in that wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    {
      std::unique_lock lock(seen.mutex);
      if (seen.cv.wait_for(lock, 5ms, [&] { return seen.dropped; })) break;
    }
    const pid_t tid = dropper_tid.load();
    if (tid != 0 && thread_state(tid) == std::optional<char>('S')) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the drop neither returned nor waited";
  }
  held.release();
  dropper.join();
  {
    std::lock_guard lock(seen.mutex);
    EXPECT_TRUE(seen.ended) << "the resize thread outlived the master";
  }

  // Another console takes the freed number; no late size reaches it.
  platform::UniqueFd other(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(other);
  platform::UniqueFd on_number;
  if (other.get() == number) {
    on_number = std::move(other);
  } else {
    ASSERT_EQ(::dup3(other.get(), number, O_CLOEXEC), number);
    on_number.reset(number);
  }
  winsize before{};
  ASSERT_EQ(::ioctl(on_number.get(), TIOCGWINSZ, &before), 0);
  {
    std::unique_lock lock(seen.mutex);
    ASSERT_TRUE(seen.cv.wait_for(lock, 30s, [&] { return seen.ended; }));
    EXPECT_FALSE(seen.ended_after_drop);
    EXPECT_FALSE(seen.resized_closed) << "a size was applied after the console was closed";
  }
  winsize after{};
  ASSERT_EQ(::ioctl(on_number.get(), TIOCGWINSZ, &after), 0);
  EXPECT_EQ(after.ws_row, before.ws_row);
  EXPECT_EQ(after.ws_col, before.ws_col);
  std::lock_guard lock(held.mutex);
  EXPECT_EQ(held.calls.size(), 1u);
}

}  // namespace
}  // namespace pellora::sessions
