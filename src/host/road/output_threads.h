#pragma once
// A session's output road up to the pump: the reader thread ("ptyreader-{id}") pulls bytes from the
// session's output source into a bounded channel of 64 messages, and the merge thread ("merge-{id}")
// gathers them (at most 4 ms, 8 KiB, or until 1.5 ms pass quietly), turns them into valid UTF-8,
// runs them through the stream filter and hands each chunk to the pump. Grid changes that the keeper
// reports travel on the same channel and are recorded after the text that came before them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/model/pty_interfaces.h"
#include "host/stream/stream_filter.h"
#include "platform/expected.h"

namespace pellora::host {
struct HostCore;
}

namespace pellora::stream {

// ---- settled values ----
inline constexpr std::size_t kOutputChannelCapacity = 64;
inline constexpr std::size_t kOutputReadSize = 16384;
inline constexpr std::size_t kMergeFlushBytes = 8192;
inline constexpr std::chrono::microseconds kMergeWindow{4000};
inline constexpr std::chrono::microseconds kMergeQuietGap{1500};

// ---- messages ----

// Bytes as read from the source (1 to 16,384 of them).
struct OutputData {
  std::string bytes;
};
// A grid the keeper reported.
struct GridChange {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const GridChange&) const = default;
};
using SessionOutputMsg = std::variant<OutputData, GridChange>;

// ---- time ----

// Monotonic time for the merge thread; tests hand in a clock they move by hand.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// One steady clock shared by every road.
std::shared_ptr<const Clock> steady_clock_shared();

// ---- the stream filter as the merge thread sees it ----

// One road's filter state. `filter` returns the text with redundant sequences removed and keeps an
// unfinished escape sequence at the end for the next call; `take_carry` hands over (and forgets) what
// is still kept, for the final flush.
class OutputFilter {
 public:
  virtual ~OutputFilter() = default;
  virtual std::string filter(std::string_view text) = 0;
  virtual std::string take_carry() = 0;
};

// Passes every text through unchanged and keeps nothing.
class IdentityOutputFilter final : public OutputFilter {
 public:
  std::string filter(std::string_view text) override { return std::string(text); }
  std::string take_carry() override { return {}; }
};

// The stream filter proper, with a state of its own (empty at start).
class StreamOptOutputFilter final : public OutputFilter {
 public:
  std::string filter(std::string_view text) override;
  std::string take_carry() override;

 private:
  StreamFilterState state_;
};

// Makes a fresh filter state when a merge thread starts.
using OutputFilterFactory = std::function<std::unique_ptr<OutputFilter>()>;

// ---- where the merge thread delivers ----

struct OutputRoadSinks {
  // One filtered chunk of text (never empty), in order, never two at a time for one session.
  std::function<void(std::string_view text)> pump;
  // A grid change, after the text that came before it has been pumped.
  std::function<void(std::uint16_t cols, std::uint16_t rows)> record_grid;
  // The bytes of data a cycle took from the source, once the cycle has pumped its text and recorded
  // its grid (bytes the filter dropped, or kept as an unfinished tail, count as taken).
  std::function<void(std::size_t bytes)> taken;
  // Once, after the final flush: the road has ended.
  std::function<void()> ended;
};

struct OutputRoadOptions {
  std::shared_ptr<const Clock> clock;  // the steady clock when unset
  OutputFilterFactory make_filter;     // the stream filter when unset
};

// ---- the merge thread's parts, usable on their own ----

// Takes the valid UTF-8 text from the front of `buffer` (the stream module's rule). Valid bytes are taken whole; an unfinished
// multi-byte character at the very end stays in `buffer`; any other invalid byte makes the whole
// buffer taken, each ill-formed sequence replaced by U+FFFD.
std::string take_utf8_prefix(std::string& buffer);

// What the merge thread reads from: waits without a limit, or at most `wait`. Nothing comes back
// once the channel is closed and drained (or, for `recv_for`, when nothing came in time).
class OutputMessageSource {
 public:
  virtual ~OutputMessageSource() = default;
  virtual std::optional<SessionOutputMsg> recv() = 0;
  virtual std::optional<SessionOutputMsg> recv_for(Clock::duration wait) = 0;
  // When the message last taken arrived, if the source knows (the road's channel stamps each message
  // as it is sent). The quiet gap runs from there; otherwise from when the merge thread took it.
  virtual std::optional<Clock::time_point> last_arrival() const { return std::nullopt; }
};

// The merge thread's body: cycles until the source is closed, then the final flush (the filter's
// carry as it is, then the rest of the merge buffer with every bad sequence as U+FFFD, unfiltered).
// The quiet gap that ends a batch runs from the arrival of its last chunk; once it has passed, only a
// chunk already waiting still joins the batch.
void run_merge_loop(OutputMessageSource& source, const Clock& clock, OutputFilter& filter,
                    const OutputRoadSinks& sinks);

// ---- starting a road ----

// Starts the reader and merge threads of session `session_id` (neither is joined). When a grid slot
// is given, a hook that posts grid changes on the road's channel is stored in it (kept when the slot
// already holds one); the hook's sending end goes when the reader thread ends, so the merge thread
// ends with the source whoever still holds the slot. Fails with "failed to spawn thread".
Status<> spawn_output_road(const std::string& session_id,
                           std::unique_ptr<sessions::ConsoleReader> source,
                           std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                           OutputRoadSinks sinks, OutputRoadOptions options = {});

// The same for a live session of the host core: grid changes are recorded with
// `pty_session_record_grid`, and with a grid slot the session's `grid_in_stream` flag is set
// under the "desktop state" lock before the threads start (so resizes leave the grid epochs to the
// road). `pump` receives each filtered chunk. The session's `output_progress` follows what the
// merge thread takes, and ends with the road (or at once, when the road cannot start).
Status<> spawn_pty_reader(const std::shared_ptr<host::HostCore>& core, const std::string& session_id,
                          std::unique_ptr<sessions::ConsoleReader> source,
                          std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                          std::function<void(std::string_view text)> pump,
                          OutputRoadOptions options = {});

}  // namespace pellora::stream
