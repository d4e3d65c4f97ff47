/*
 * Carries a session's output from a console reader to the sinks through a bounded channel served
 * by two detached threads. The reader thread queues byte chunks, the grid hook queues size changes
 * between them, and the source's producer may queue chunks itself. The merge thread joins messages
 * that arrive close together, cuts the result at a whole character, filters it and calls the
 * sinks, so a grid change keeps its place in the output. Shutdown is driven by sender lifetimes:
 * once the last sender is destroyed and the queue is drained, the merge loop flushes what is left
 * and reports the end.
 */
#include "host/road/output_threads.h"

#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/model/pty_session.h"
#include "host/road/viewer_input.h"
#include "common/debug_log.h"
#include "common/latency_trace.h"
#include "host/core/host_core.h"
#include "host/stream/stream_filter.h"
#include "common/utf8_lossy.h"

namespace pellora::stream {

std::shared_ptr<const Clock> steady_clock_shared() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

std::string take_utf8_prefix(std::string& buffer) { return stream_take_utf8_prefix(buffer); }

// The filter state lives across calls, so a sequence cut by a chunk border can be finished by the
// next chunk; take_carry hands out what is still unfinished at the end.
std::string StreamOptOutputFilter::filter(std::string_view text) {
  return stream_opt_filter(state_, text);
}

std::string StreamOptOutputFilter::take_carry() { return stream_filter_take_carry(state_); }

// ---- merge ----

void run_merge_loop(OutputMessageSource& source, const Clock& clock, OutputFilter& filter,
                    const OutputRoadSinks& sinks) {
  // Outlives the rounds: the bytes of a character still incomplete at the end of one round wait
  // here for the next.
  std::string buffer;
  // Drops empty text, which arises when a round brings just a grid change or part of a character,
  // so the sink never gets an empty chunk.
  auto pump = [&](std::string_view text) {
    if (text.empty() || !sinks.pump) return;
    trace::latency_mark("host.pump");
    sinks.pump(text);
  };
  for (;;) {
    auto first = source.recv();
    if (!first) break;
    trace::latency_mark("host.merge_first");
    std::optional<GridChange> grid;
    // Counts bytes received in this round, not bytes pumped. Five bytes ending in two of a
    // three-byte character pump three but report five; the byte that completes it then reports
    // one.
    std::size_t taken = 0;
    if (auto* data = std::get_if<OutputData>(&*first)) {
      buffer += data->bytes;
      taken += data->bytes.size();
    } else {
      grid = std::get<GridChange>(*first);
    }
    // A grid change closes the round at once, because output queued after it belongs to the new
    // size and must not be pumped before the change is recorded.
    if (!grid && buffer.size() < kMergeFlushBytes) {
      // The deadline is fixed for the round while the quiet gap restarts with each arrival. If the
      // window were 10 ms and the gap 2 ms, a message at 3 ms would allow waiting until 5 ms, but
      // one at 9 ms just until 10 ms. Steady output therefore cannot postpone the pump forever.
      const auto deadline = clock.now() + kMergeWindow;
      constexpr auto gap = std::chrono::duration_cast<Clock::duration>(kMergeQuietGap);
      // Measures the gap from when the message was queued, not from when this thread got to it, so
      // a late wake-up does not lengthen the wait.
      Clock::time_point last = source.last_arrival().value_or(clock.now());
      for (;;) {
        const auto now = clock.now();
        if (now >= deadline) break;
        // When the gap has already passed, the wait becomes zero, which still picks up a message
        // that is already queued; a backlog is merged without sleeping.
        const Clock::duration wait =
            std::max(Clock::duration::zero(), std::min<Clock::duration>(deadline - now, last + gap - now));
        auto next = source.recv_for(wait);
        // Either the output went quiet or the channel closed; in the second case the next recv
        // returns nothing and ends the outer loop.
        if (!next) break;
        last = source.last_arrival().value_or(clock.now());
        if (auto* change = std::get_if<GridChange>(&*next)) {
          grid = *change;
          break;
        }
        const std::string& bytes = std::get<OutputData>(*next).bytes;
        buffer += bytes;
        taken += bytes.size();
        if (buffer.size() >= kMergeFlushBytes) break;
      }
    }
    std::string text = take_utf8_prefix(buffer);
    // Text goes out before the grid change that ended the round, as it was produced at the old
    // size. The byte count follows last, after the other sinks have returned.
    if (!text.empty()) pump(filter.filter(text));
    if (grid && sinks.record_grid) sinks.record_grid(grid->cols, grid->rows);
    if (taken != 0 && sinks.taken) sinks.taken(taken);
  }
  // Final flush: the filter's unfinished sequence and any unfinished character, unfiltered.
  std::string rest = filter.take_carry();
  // The filter's carry is older than these leftover bytes, so they are appended behind it.
  if (!buffer.empty()) {
    utf8_decode_lossy_append(
        rest, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                            buffer.size()));
    buffer.clear();
  }
  pump(rest);
  if (sinks.ended) sinks.ended();
}

// ---- the road's channel ----

namespace {

// Bounded, many senders, one receiver. Closed for the receiver when the last sender goes; closed for
// the senders when the receiver goes.
struct RoadChannel {
  explicit RoadChannel(std::shared_ptr<const Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<const Clock> clock;  // stamps each message's arrival
  // Guards the queue, the sender count and receiver_gone; both condition variables wait on it.
  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<std::pair<SessionOutputMsg, Clock::time_point>> items;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

// Counts itself as a sender for as long as it lives, which is what keeps the channel open. It
// cannot be copied, since a copy would lower the count without having raised it.
class RoadSender {
 public:
  explicit RoadSender(std::shared_ptr<RoadChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex);
    ++channel_->senders;
  }
  RoadSender(const RoadSender&) = delete;
  RoadSender& operator=(const RoadSender&) = delete;
  ~RoadSender() {
    std::lock_guard lock(channel_->mutex);
    if (--channel_->senders == 0) channel_->readable.notify_all();
  }

  // Waits while the channel is full; false when the receiver is gone.
  bool send(SessionOutputMsg msg) {
    std::unique_lock lock(channel_->mutex);
    // Woken by a freed slot or by the receiver's end. The receiver is checked first afterwards, so
    // a message is not queued where nobody will take it.
    channel_->writable.wait(lock, [&] {
      return channel_->receiver_gone || channel_->items.size() < kOutputChannelCapacity;
    });
    if (channel_->receiver_gone) return false;
    channel_->items.emplace_back(std::move(msg), channel_->clock->now());
    channel_->readable.notify_one();
    return true;
  }

  // Like send, but never waits: false also when the channel is full.
  bool try_send(SessionOutputMsg msg) {
    // May still wait briefly for the mutex, but not for room in the queue.
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone || channel_->items.size() >= kOutputChannelCapacity) return false;
    channel_->items.emplace_back(std::move(msg), channel_->clock->now());
    channel_->readable.notify_one();
    return true;
  }

 private:
  std::shared_ptr<RoadChannel> channel_;
};

class RoadReceiver final : public OutputMessageSource {
 public:
  explicit RoadReceiver(std::shared_ptr<RoadChannel> channel) : channel_(std::move(channel)) {}
  RoadReceiver(const RoadReceiver&) = delete;
  RoadReceiver& operator=(const RoadReceiver&) = delete;
  // Wakes the senders blocked on a full channel; without that they would wait for a slot that
  // nobody frees.
  ~RoadReceiver() override {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    channel_->items.clear();
    channel_->writable.notify_all();
  }

  std::optional<SessionOutputMsg> recv() override {
    std::unique_lock lock(channel_->mutex);
    // Messages left in the queue are still delivered after the last sender has gone; nothing is
    // returned once the queue is empty as well.
    channel_->readable.wait(lock, [&] { return !channel_->items.empty() || channel_->senders == 0; });
    return take();
  }

  std::optional<SessionOutputMsg> recv_for(Clock::duration wait) override {
    std::unique_lock lock(channel_->mutex);
    channel_->readable.wait_for(lock, wait,
                                [&] { return !channel_->items.empty() || channel_->senders == 0; });
    return take();
  }

  std::optional<Clock::time_point> last_arrival() const override { return last_arrival_; }

 private:
  // Needs the channel's mutex held by the caller. Each message taken frees one slot and so wakes
  // one sender; with nothing to take, the last arrival time stays as it was.
  std::optional<SessionOutputMsg> take() {
    if (channel_->items.empty()) return std::nullopt;
    auto [msg, arrival] = std::move(channel_->items.front());
    channel_->items.pop_front();
    channel_->writable.notify_one();
    last_arrival_ = arrival;
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(msg);
  }
  std::shared_ptr<RoadChannel> channel_;
  std::optional<Clock::time_point> last_arrival_;
};

// A hold on the channel for another thread than the reader's (the grid hook, output handed on
// directly), let go by the reader thread as it ends.
struct SenderHold {
  std::mutex mutex;
  std::shared_ptr<RoadSender> sender;

  // Hands out a shared copy, so a send that waits on a full channel does not hold this mutex and
  // block release. The sender stays counted until that copy is gone too.
  std::shared_ptr<RoadSender> get() {
    std::lock_guard lock(mutex);
    return sender;
  }
  void release() {
    // Declared before the lock, so it is destroyed after the unlock and the sender's destructor
    // takes the channel's mutex without this one held. A second release finds nothing and does no
    // harm.
    std::shared_ptr<RoadSender> gone;
    std::lock_guard lock(mutex);
    gone = std::move(sender);
  }
};

void reader_thread(std::string label, std::unique_ptr<sessions::ConsoleReader> source,
                   std::unique_ptr<RoadSender> sender, std::shared_ptr<SenderHold> hook,
                   std::shared_ptr<SenderHold> direct) {
  state::debug_set_thread_label(std::move(label));
  {
    std::vector<char> buffer(kOutputReadSize, 0);
    for (;;) {
      auto count = source->read(std::span<char>(buffer.data(), buffer.size()));
      // A failed read and a read of zero bytes both end the road; so does a send refused because
      // the receiver is gone.
      if (!count || *count == 0) break;
      std::size_t n = std::min(*count, buffer.size());
      if (!sender->send(OutputData{std::string(buffer.data(), n)})) break;
    }
  }
  // The source may hold the grid slot; the hook's sending end goes with the reader regardless.
  source.reset();
  // The callbacks share the hold itself and may outlive this thread. Emptying it drops their
  // sender, without which the count would not reach zero and the merge loop would wait forever.
  if (hook) hook->release();
  direct->release();
  sender.reset();
}

void merge_thread(std::string label, std::unique_ptr<RoadReceiver> receiver,
                  std::shared_ptr<const Clock> clock, OutputFilterFactory make_filter,
                  OutputRoadSinks sinks) {
  state::debug_set_thread_label(std::move(label));
  // The quiet gap is a timed wait on every echo: the default 50 µs timer slack would add to it.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_ptr<OutputFilter> filter = make_filter ? make_filter() : nullptr;
  if (!filter) filter = std::make_unique<StreamOptOutputFilter>();
  run_merge_loop(*receiver, *clock, *filter, sinks);
}

}  // namespace

Status<> spawn_output_road(const std::string& session_id,
                           std::unique_ptr<sessions::ConsoleReader> source,
                           std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                           OutputRoadSinks sinks, OutputRoadOptions options) {
  auto clock = options.clock ? std::move(options.clock) : steady_clock_shared();
  auto channel = std::make_shared<RoadChannel>(clock);
  // The senders exist before either thread starts; a receiver that found a count of zero on an
  // empty queue would take the road as ended.
  auto sender = std::make_unique<RoadSender>(channel);
  auto receiver = std::make_unique<RoadReceiver>(channel);

  std::shared_ptr<SenderHold> hook;
  if (grid_slot) {
    hook = std::make_shared<SenderHold>();
    hook->sender = std::make_shared<RoadSender>(channel);
    // Captures the hold rather than the sender, so after release the callback does nothing. It may
    // block its caller while the channel is full.
    bool stored = grid_slot->set([hook](std::uint16_t cols, std::uint16_t rows) {
      if (auto s = hook->get()) (void)s->send(GridChange{cols, rows});
    });
    if (!stored) {
      hook->release();
      hook.reset();
    }
  }

  // Output that the source's producer brings while the reader thread waits idle goes straight on
  // the channel from the producer's thread (stamped there), sparing a wake-up of the reader thread;
  // the road's order is kept, as the reader thread has then handed on all it read. Only chunks the
  // reader thread could have sent (16 KiB at most) and only while the channel has room.
  auto direct = std::make_shared<SenderHold>();
  direct->sender = std::make_shared<RoadSender>(channel);
  source->deliver_directly_to([direct](std::span<const char> bytes) {
    // False means nothing was queued: the chunk is empty or too large, the hold was released, the
    // channel is full or the receiver is gone.
    if (bytes.empty() || bytes.size() > kOutputReadSize) return false;
    auto s = direct->get();
    return s && s->try_send(OutputData{std::string(bytes.data(), bytes.size())});
  });

  try {
    std::thread(reader_thread, "ptyreader-" + session_id, std::move(source), std::move(sender), hook,
                direct)
        .detach();
  } catch (const std::system_error&) {
    // No reader thread runs to empty the holds, so it is done here.
    if (hook) hook->release();
    direct->release();
    return unexpected("failed to spawn thread");
  }
  try {
    std::thread(merge_thread, "merge-" + session_id, std::move(receiver), std::move(clock),
                std::move(options.make_filter), std::move(sinks))
        .detach();
  } catch (const std::system_error&) {
    // The reader thread is already running here. The receiver is destroyed with the failed start,
    // so the reader's next send returns false and it ends by itself.
    return unexpected("failed to spawn thread");
  }
  return Ok{};
}

Status<> spawn_pty_reader(const std::shared_ptr<host::HostCore>& core, const std::string& session_id,
                          std::unique_ptr<sessions::ConsoleReader> source,
                          std::shared_ptr<sessions::GridCallbackSlot> grid_slot,
                          std::function<void(std::string_view text)> pump,
                          OutputRoadOptions options) {
  OutputRoadSinks sinks;
  sinks.pump = std::move(pump);
  // Held weakly so that this sink does not keep the core alive; once the core is gone, grid
  // changes are dropped.
  std::weak_ptr<host::HostCore> weak = core;
  sinks.record_grid = [weak, session_id](std::uint16_t cols, std::uint16_t rows) {
    if (auto c = weak.lock()) sessions::pty_session_record_grid(*c, session_id, cols, rows);
  };
  // Shared by the session's entry and the sinks, so it stays valid for the road even after the
  // session is removed.
  auto progress = std::make_shared<sessions::OutputProgress>();
  sinks.taken = [progress](std::size_t bytes) { progress->advance(bytes); };
  sinks.ended = [progress] { progress->end(); };
  if (core) {
    // Registers the progress before the threads start, so it is in place when the first output is
    // pumped. The lock ends with this block, ahead of the spawn, since the pump takes the same
    // lock. A session that is not found still gets its road.
    std::lock_guard lock(core->desktop_state_lock);
    auto it = core->desktop_state.sessions.find(session_id);
    if (it != core->desktop_state.sessions.end()) {
      if (grid_slot) it->second.grid_in_stream = true;
      it->second.output_progress = progress;
    }
  }
  auto started = spawn_output_road(session_id, std::move(source), std::move(grid_slot),
                                   std::move(sinks), std::move(options));
  // After a failed start no merge loop runs to call the ended sink, so the progress is ended here.
  if (!started) progress->end();
  return started;
}

}  // namespace pellora::stream
