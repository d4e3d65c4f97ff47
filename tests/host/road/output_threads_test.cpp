// The reader and merge threads: coalescing with a clock moved by hand over a scripted channel,
// UTF-8 hold-back and the final flush, back-pressure, grid changes in the stream, thread names, and
// one run over a real pseudo terminal.

#include "host/road/output_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/consoles/local_console.h"
#include "host/model/pty_session.h"
#include "common/debug_log.h"
#include "host/core/host_core.h"

namespace pellora::stream {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// This is U+FFFD in UTF-8, the character that stands in for each bad sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

// ---- a clock and a channel moved by hand ----

class FakeClock final : public Clock {
 public:
  time_point now() const override { return now_; }
  // Time never runs backwards, even if a message was scripted for a moment that the clock has
  // already passed.
  void advance_to(time_point t) { now_ = std::max(now_, t); }
  void advance(duration d) { now_ += d; }
  long long micros() const {
    return std::chrono::duration_cast<microseconds>(now_ - time_point{}).count();
  }

 private:
  time_point now_{};
};

// Messages that arrive at given times; the channel closes after the last one.
class ScriptedSource final : public OutputMessageSource {
 public:
  explicit ScriptedSource(FakeClock& clock) : clock_(clock) {}
  void add(microseconds at, SessionOutputMsg msg) { script_.push_back({at, std::move(msg)}); }
  void data(microseconds at, std::string bytes) { add(at, OutputData{std::move(bytes)}); }
  void grid(microseconds at, std::uint16_t cols, std::uint16_t rows) {
    add(at, GridChange{cols, rows});
  }

  // A blocking receive is modelled by jumping the clock to the message's arrival. An empty script
  // means a closed channel, which is what ends the merge loop.
  std::optional<SessionOutputMsg> recv() override {
    if (script_.empty()) return std::nullopt;
    return take();
  }
  // The merge loop measures its quiet gap from this time, which is the scripted arrival and not
  // the moment the message was taken.
  std::optional<Clock::time_point> last_arrival() const override { return arrival_; }
  // An empty result means either closed or timed out. On a timeout the clock moves by the full
  // wait, but on a closed channel it stays put, which is why the last chunk of a script is pumped
  // at its own arrival time. A message due exactly at the end of the wait still counts as in time.
  std::optional<SessionOutputMsg> recv_for(Clock::duration wait) override {
    if (script_.empty()) return std::nullopt;  // closed: no waiting
    if (Clock::time_point{} + script_.front().at <= clock_.now() + wait) return take();
    clock_.advance(wait);
    return std::nullopt;
  }

 private:
  struct Item {
    microseconds at;
    SessionOutputMsg msg;
  };
  // Callers must have checked that the script is not empty.
  SessionOutputMsg take() {
    Item item = std::move(script_.front());
    script_.pop_front();
    clock_.advance_to(Clock::time_point{} + item.at);
    arrival_ = Clock::time_point{} + item.at;
    return std::move(item.msg);
  }
  FakeClock& clock_;
  std::optional<Clock::time_point> arrival_;
  std::deque<Item> script_;
};

// Runs the merge loop over a script and lists what it delivered, with the fake time of each call.
std::vector<std::string> run_script(const std::function<void(ScriptedSource&)>& fill,
                                    OutputFilter* filter = nullptr) {
  FakeClock clock;
  ScriptedSource source(clock);
  fill(source);
  std::vector<std::string> log;
  OutputRoadSinks sinks;
  // Long texts are logged by size alone, so a 9 KiB chunk appears as 9216B and the expected tables
  // stay readable.
  sinks.pump = [&](std::string_view text) {
    std::string shown = text.size() <= 16 ? std::string(text) : std::to_string(text.size()) + "B";
    log.push_back("pump@" + std::to_string(clock.micros()) + ":" + shown);
  };
  sinks.record_grid = [&](std::uint16_t cols, std::uint16_t rows) {
    log.push_back("grid@" + std::to_string(clock.micros()) + ":" + std::to_string(cols) + "x" +
                  std::to_string(rows));
  };
  IdentityOutputFilter identity;
  // The loop runs on the calling thread and returns once the script is used up, so the log is
  // complete without any waiting or locking.
  run_merge_loop(source, clock, filter ? *filter : identity, sinks);
  return log;
}

TEST(MergeCoalescing, Table) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSource&)> fill;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"chunks 1 ms apart are gathered for 4 ms",
       [](ScriptedSource& s) {
         // The quiet gap after d would end at 4500, but the batch may last only 4 ms from its
         // first chunk, so it is cut at 4000. The chunk e is the last in the script and goes out
         // as soon as it arrives.
         s.data(0us, "a");
         s.data(1000us, "b");
         s.data(2000us, "c");
         s.data(3000us, "d");
         s.data(20000us, "e");
       },
       {"pump@4000:abcd", "pump@20000:e"}},
      {"chunks 2 ms apart are pumped one by one after a 1.5 ms quiet gap",
       [](ScriptedSource& s) {
         // The gap after a ends at 1500, before b comes at 2000, so each chunk is a batch of its
         // own. For c the channel is closed, and nothing is waited for.
         s.data(0us, "a");
         s.data(2000us, "b");
         s.data(4000us, "c");
       },
       {"pump@1500:a", "pump@3500:b", "pump@4000:c"}},
      {"continuous output is cut every 4 ms",
       [](ScriptedSource& s) {
         // Chunks come at 0, 900, 1800, 2700 and 3600, each inside the gap, until the limit at
         // 4000 cuts after e. The next batch starts with f at 4500 and ends with h at 6300, when
         // the channel closes.
         for (int i = 0; i < 8; ++i) s.data(microseconds(i * 900), std::string(1, char('a' + i)));
       },
       {"pump@4000:abcde", "pump@6300:fgh"}},
      {"a 9 KiB chunk is pumped at once",
       [](ScriptedSource& s) {
         s.data(0us, std::string(9 * 1024, 'x'));
         s.data(1000us, "y");
       },
       {"pump@0:9216B", "pump@1000:y"}},
      {"reaching 8 KiB ends the batch without waiting",
       [](ScriptedSource& s) {
         // 7000 bytes are below the limit of 8192, so the batch waits; the second chunk brings it
         // to 8200 and it is pumped at 1000, the time that chunk came.
         s.data(0us, std::string(7000, 'x'));
         s.data(1000us, std::string(1200, 'x'));
         s.data(1100us, "z");
       },
       {"pump@1000:8200B", "pump@1100:z"}},
      {"a grid change during a batch pumps first, then records",
       [](ScriptedSource& s) {
         // The text gathered so far was written for the old grid, so it has to be delivered before
         // the new one is recorded. The change therefore ends the batch at 1000 instead of waiting
         // for the gap at 1500.
         s.data(0us, "a");
         s.grid(1000us, 80, 24);
         s.data(1200us, "b");
       },
       {"pump@1000:a", "grid@1000:80x24", "pump@1200:b"}},
      {"an echo after 2 ms of quiet is pumped on its own, 1.5 ms after it came",
       [](ScriptedSource& s) {
         s.data(0us, "out");
         s.data(3500us, "k");
         s.data(7000us, "z");
       },
       {"pump@1500:out", "pump@5000:k", "pump@7000:z"}},
      {"the quiet gap runs from the last chunk's arrival",
       [](ScriptedSource& s) {
         // Each arrival renews the gap: b moves its end to 2900 and c to 4300. The 4 ms limit
         // counted from a comes first, at 4000.
         s.data(0us, "a");
         s.data(1400us, "b");
         s.data(2800us, "c");
         s.data(10000us, "d");
       },
       {"pump@4000:abc", "pump@10000:d"}},
      {"a chunk just inside the quiet gap joins the batch, one just past it does not",
       [](ScriptedSource& s) {
         // The chunk b arrives exactly as the gap ends and still joins. The renewed gap ends at
         // 3000, one microsecond before c.
         s.data(0us, "a");
         s.data(1500us, "b");
         s.data(3001us, "c");
       },
       {"pump@3000:ab", "pump@3001:c"}},
      {"a lone grid change records with no pump call",
       [](ScriptedSource& s) {
         s.grid(0us, 100, 30);
         s.data(10000us, "b");
       },
       {"grid@0:100x30", "pump@10000:b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.fill), c.expected) << c.name;
  }
}

TEST(TakeUtf8Prefix, Table) {
  struct Case {
    std::string buffer;
    std::string text;
    std::string kept;
  };
  // A tail is held back only if more bytes could still complete it and nothing else in the buffer
  // is invalid; otherwise a trailing C3 is replaced as well. The literal with FF is split in two
  // because a hex escape takes in every hex digit that follows, and "b" is one.
  const std::vector<Case> cases = {
      {"plain caf\xC3\xA9", "plain caf\xC3\xA9", ""},
      {"caf\xC3", "caf", "\xC3"},
      {"\xC3", "", "\xC3"},
      {"ok \xF0\x9F\x98", "ok ", "\xF0\x9F\x98"},
      {"\xE2\x82", "", "\xE2\x82"},
      // An invalid byte anywhere: all of it, each bad sequence one U+FFFD.
      {"a\xFF" "b\xC3", "a" + kReplacement + "b" + kReplacement, ""},
      {"\xED\xA0", kReplacement + kReplacement, ""},  // a surrogate can never be finished
      {"\xE0\x80", kReplacement + kReplacement, ""},  // nor an overlong form
      {"x\xC3(", "x" + kReplacement + "(", ""},
  };
  for (const auto& c : cases) {
    // The function takes the returned text out of its argument and leaves the held tail there, so
    // it is given a copy.
    std::string buffer = c.buffer;
    EXPECT_EQ(take_utf8_prefix(buffer), c.text) << testing::PrintToString(c.buffer);
    EXPECT_EQ(buffer, c.kept) << testing::PrintToString(c.buffer);
  }
}

TEST(MergeUtf8AndEnd, Table) {
  struct Case {
    const char* name;
    bool stream_filter;  // else the identity filter
    std::function<void(ScriptedSource&)> fill;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a character split across reads arrives whole", false,
       [](ScriptedSource& s) {
         s.data(0us, "caf\xC3");
         s.data(10000us, "\xA9!");
       },
       {"pump@1500:caf", "pump@10000:\xC3\xA9!"}},
      {"a lone first byte waits, then arrives whole", false,
       [](ScriptedSource& s) {
         // With the first byte held back there is no text to deliver, and the empty result must
         // not turn into a pump call at 1500.
         s.data(0us, "\xC3");
         s.data(10000us, "\xA9");
       },
       {"pump@10000:\xC3\xA9"}},
      {"a stray 0xFF gives U+FFFD", false, [](ScriptedSource& s) { s.data(0us, "a\xFF" "b"); },
       {"pump@0:a" + kReplacement + "b"}},
      {"end on an unfinished sequence and character: one unfiltered final call", true,
       [](ScriptedSource& s) {
         // Two remainders are pending at the end: the filter holds the unfinished sequence and the
         // decoder holds C3. They are joined into one call, in stream order, with C3 replaced
         // since nothing can complete it.
         s.data(0us, "x\x1b[?10");
         s.data(10000us, "\xC3");
       },
       {"pump@1500:x", "pump@10000:\x1b[?10" + kReplacement}},
      {"the same with the identity filter", false,
       [](ScriptedSource& s) {
         // The identity filter holds nothing back, so the unfinished sequence already leaves at
         // 1500 and the final call has just the replacement character.
         s.data(0us, "x\x1b[?10");
         s.data(10000us, "\xC3");
       },
       {"pump@1500:x\x1b[?10", "pump@10000:" + kReplacement}},
      {"a carried sequence completed by the next read is filtered whole", true,
       [](ScriptedSource& s) {
         s.data(0us, "\x1b[?10");
         s.data(10000us, "00h");
       },
       {"pump@10000:\x1b[?1000h"}},
      {"output the filter drops entirely makes no pump call", true,
       [](ScriptedSource& s) {
         // The second request for a mode that is already on is redundant, and the filter removes
         // it. The grid change that follows must still be recorded although the batch before it
         // came out empty.
         s.data(0us, "\x1b[?1000h");
         s.data(10000us, "\x1b[?1000h");
         s.grid(20000us, 90, 20);
       },
       {"pump@1500:\x1b[?1000h", "grid@20000:90x20"}},
  };
  for (const auto& c : cases) {
    // The filter remembers modes and carried bytes between calls, so each case needs a new one.
    StreamOptOutputFilter filter;
    EXPECT_EQ(run_script(c.fill, c.stream_filter ? &filter : nullptr), c.expected) << c.name;
  }
}

// ---- real threads ----

// Set when its owner is destroyed.
struct ExitSignal {
  // The promise must be declared before the future, because members are initialised in order of
  // declaration and the future is taken from it.
  std::promise<void> promise;
  // Tests copy this future before giving their signal away; the copy stays valid after the signal
  // itself is destroyed.
  std::shared_future<void> future = promise.get_future().share();
  ~ExitSignal() { promise.set_value(); }
};

// The wait is bounded so that a thread that hangs fails the test instead of blocking the whole
// run.
bool ends_within(const std::shared_future<void>& f, std::chrono::milliseconds limit = 5s) {
  return f.wait_for(limit) == std::future_status::ready;
}

// A source played from a list of steps: bytes to return, a grid change to report through the slot
// (between reads, as the keeper route does), or the end.
class ScriptedReader final : public sessions::ConsoleReader {
 public:
  // If a grid is given, the bytes of that step are ignored.
  struct Step {
    std::string bytes;
    std::optional<GridChange> grid;
  };
  ScriptedReader(std::vector<Step> steps, std::shared_ptr<sessions::GridCallbackSlot> slot,
                 std::shared_ptr<ExitSignal> gone)
      : steps_(std::move(steps)), slot_(std::move(slot)), gone_(std::move(gone)) {}

  // Grid steps are played inside the read that follows them, on the reader thread, so a change
  // lands after the bytes returned earlier and before the next ones. The bytes of a step must fit
  // the buffer. Returning zero means the end, so a step with neither bytes nor a grid would end
  // the stream early.
  Expected<std::size_t> read(std::span<char> buffer) override {
    while (index_ < steps_.size()) {
      const Step& step = steps_[index_++];
      if (step.grid) {
        slot_->call(step.grid->cols, step.grid->rows);
        continue;
      }
      std::copy(step.bytes.begin(), step.bytes.end(), buffer.begin());
      return step.bytes.size();
    }
    return std::size_t{0};
  }

 private:
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  std::shared_ptr<sessions::GridCallbackSlot> slot_;
  // Held only for its destructor: when the reader goes, its reference goes too, and the last one
  // fires the signal. It may be null if a test does not care when the reader ends.
  std::shared_ptr<ExitSignal> gone_;
};

struct Delivered {
  std::mutex mutex;
  std::vector<std::string> log;
  std::string text;
  // This takes the mutex, which is not recursive, so it must not be called while the caller
  // already holds it.
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(entry));
  }
};

TEST(OutputRoad, GridInStreamAndBothThreadsEndWhileTheSlotLivesOn) {
  auto slot = std::make_shared<sessions::GridCallbackSlot>();  // the live record's hold
  auto reader_gone = std::make_shared<ExitSignal>();
  auto merge_gone = std::make_shared<ExitSignal>();
  // The futures are taken now because both signals are given away before the threads start.
  auto reader_done = reader_gone->future;
  auto merge_done = merge_gone->future;
  auto delivered = std::make_shared<Delivered>();

  std::vector<ScriptedReader::Step> steps = {
      {"before", std::nullopt}, {"", GridChange{80, 24}}, {"after", std::nullopt}};
  OutputRoadSinks sinks;
  // The capture of merge_gone ties the signal to the life of the sinks, so it fires when the merge
  // side lets go of them.
  sinks.pump = [delivered, merge_gone](std::string_view text) {
    delivered->add("pump:" + std::string(text));
  };
  sinks.record_grid = [delivered](std::uint16_t cols, std::uint16_t rows) {
    delivered->add("grid:" + std::to_string(cols) + "x" + std::to_string(rows));
  };
  // Without this reset the test would keep a reference of its own, the signal would never fire,
  // and the wait below would time out.
  merge_gone.reset();
  auto started = spawn_output_road(
      "grid-road", std::make_unique<ScriptedReader>(std::move(steps), slot, std::move(reader_gone)),
      slot, std::move(sinks));
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(ends_within(reader_done));
  ASSERT_TRUE(ends_within(merge_done));
  EXPECT_TRUE(slot->is_set());
  // The hook outlives the road in the slot that the test still holds. Its call reports that a hook
  // is set, even though nobody receives the grid any more.
  EXPECT_TRUE(slot->call(120, 40));  // after the road ended: dropped, never blocks
  std::lock_guard lock(delivered->mutex);
  EXPECT_EQ(delivered->log, (std::vector<std::string>{"pump:before", "grid:80x24", "pump:after"}));
}

TEST(OutputRoad, ASetSlotKeepsItsHook) {
  auto slot = std::make_shared<sessions::GridCallbackSlot>();
  int earlier_calls = 0;
  // The slot keeps the first hook it is given. The road started below must accept that and leave
  // this one in place, so the scripted grid change reaches the counter.
  ASSERT_TRUE(slot->set([&](std::uint16_t, std::uint16_t) { ++earlier_calls; }));
  auto merge_gone = std::make_shared<ExitSignal>();
  auto merge_done = merge_gone->future;
  OutputRoadSinks sinks;
  sinks.pump = [merge_gone](std::string_view) {};
  merge_gone.reset();
  std::vector<ScriptedReader::Step> steps = {{"x", std::nullopt}, {"", GridChange{1, 1}}};
  ASSERT_TRUE(spawn_output_road("set-slot",
                                std::make_unique<ScriptedReader>(std::move(steps), slot, nullptr),
                                slot, std::move(sinks)));
  // The merge thread ends after the reader has played all its steps, so the plain counter can be
  // read once this wait is over.
  ASSERT_TRUE(ends_within(merge_done));
  EXPECT_EQ(earlier_calls, 1);
}

// An endless source of full reads, counting them; it ends once released.
class FloodReader final : public sessions::ConsoleReader {
 public:
  FloodReader(std::shared_ptr<std::atomic<int>> reads, std::shared_ptr<std::atomic<bool>> stop)
      : reads_(std::move(reads)), stop_(std::move(stop)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    // The flag is tested before the count, so the read that reports the end is not counted.
    if (*stop_) return std::size_t{0};
    ++*reads_;
    std::fill(buffer.begin(), buffer.end(), 'x');
    return buffer.size();
  }

 private:
  std::shared_ptr<std::atomic<int>> reads_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

TEST(OutputRoad, AStalledPumpStopsTheReaderAfter64Messages) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto merge_gone = std::make_shared<ExitSignal>();
  auto merge_done = merge_gone->future;
  OutputRoadSinks sinks;
  // The first call blocks until the release; later calls find the future ready and return at once,
  // letting the channel drain.
  sinks.pump = [released, merge_gone](std::string_view) { released.wait(); };
  merge_gone.reset();
  ASSERT_TRUE(spawn_output_road("stall", std::make_unique<FloodReader>(reads, stop), nullptr,
                                std::move(sinks)));

  // One chunk in the stalled pump, 64 waiting in the channel, one read held in the blocked send.
  const int expected = 1 + static_cast<int>(kOutputChannelCapacity) + 1;
  // With a capacity of 64 the target is 1 + 64 + 1 = 66 reads. That holds only if a full read
  // reaches the batch limit by itself; otherwise the merge thread would gather several chunks
  // before its first pump call.
  auto limit = std::chrono::steady_clock::now() + 5s;
  while (*reads < expected && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // room for a read that should not happen
  EXPECT_EQ(*reads, expected);

  *stop = true;
  // The stop flag is set first, so that the reader, once its blocked send gets through, finds the
  // end on its next read instead of flooding again.
  release.set_value();
  EXPECT_TRUE(ends_within(merge_done));
}

std::string os_thread_name() {
  // Linux limits thread names to 15 characters and a terminator, so this buffer has room to spare.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Notes the reader thread's label and system name on its first read.
class LabelReader final : public sessions::ConsoleReader {
 public:
  LabelReader(std::unique_ptr<sessions::ConsoleReader> inner, std::shared_ptr<Delivered> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    // The names are noted inside the read because that is code which runs on the reader thread
    // itself.
    if (!noted_) {
      noted_ = true;
      seen_->add("reader " + state::debug_thread_label() + " " + os_thread_name());
    }
    return inner_->read(buffer);
  }

 private:
  std::unique_ptr<sessions::ConsoleReader> inner_;
  std::shared_ptr<Delivered> seen_;
  bool noted_ = false;
};

TEST(OutputRoad, RealPtyEndToEndWithThreadNames) {
  sessions::SessionCommand command;
  // The shell's printf turns the octal escapes into C3 A9 and ESC, so the accented character and
  // the bold codes are real bytes on the terminal.
  command.argv = {"/bin/sh", "-c", "printf 'caf\\303\\251 '; printf '\\033[1mdone\\033[0m'"};
  auto console = sessions::local_console_open(command, 24, 80);
  ASSERT_TRUE(console) << console.error();
  auto reader = console->master->take_reader();
  ASSERT_TRUE(reader) << reader.error();

  const std::string id = "1b2c3d4e-5f60-4718-8a9b-0c1d2e3f4a5b";
  auto seen = std::make_shared<Delivered>();
  auto merge_gone = std::make_shared<ExitSignal>();
  auto merge_done = merge_gone->future;
  OutputRoadSinks sinks;
  bool first = true;
  // The flag is copied into the lambda, which is mutable so that it can clear its own copy after
  // the first call.
  sinks.pump = [seen, merge_gone, first](std::string_view text) mutable {
    if (first) {
      first = false;
      seen->add("merge " + state::debug_thread_label() + " " + os_thread_name());
    }
    // Taken only after add() has returned, since add() locks the same mutex.
    std::lock_guard lock(seen->mutex);
    seen->text += text;
  };
  merge_gone.reset();
  ASSERT_TRUE(spawn_output_road(id, std::make_unique<LabelReader>(std::move(*reader), seen), nullptr,
                                std::move(sinks)));
  // The master stays open: the reader sees the end (EIO) once the child is gone and drained.
  ASSERT_TRUE(ends_within(merge_done, 10s));
  EXPECT_EQ(console->process.wait_exit(), 0u);

  std::lock_guard lock(seen->mutex);
  EXPECT_NE(seen->text.find("caf\xC3\xA9 \x1b[1mdone\x1b[0m"), std::string::npos)
      << testing::PrintToString(seen->text);
  // The system names are the labels cut to 15 characters: "ptyreader-" leaves room for five of the
  // id and "merge-" for nine. The reader's entry comes first because it is made before any bytes
  // can reach the merge thread.
  EXPECT_EQ(seen->log, (std::vector<std::string>{"reader ptyreader-" + id + " ptyreader-1b2c3",
                                                 "merge merge-" + id + " merge-1b2c3d4e-"}));
}

TEST(OutputRoad, SpawnPtyReaderRecordsGridsInTheLiveSession) {
  auto core = host::host_core_new();
  const std::string id = "road-session";
  {
    std::lock_guard lock(core->desktop_state_lock);
    state::TerminalSession record;
    record.id = id;
    record.project_id = "project";
    // The record has no console behind it, because the test needs just its offsets and its grid
    // history.
    core->desktop_state.sessions.emplace(
        id, sessions::pty_session_new(std::move(record), nullptr,
                                      sessions::InputQueue{}, nullptr, 80, 24, std::nullopt));
  }
  auto slot = std::make_shared<sessions::GridCallbackSlot>();
  auto merge_gone = std::make_shared<ExitSignal>();
  auto merge_done = merge_gone->future;
  std::vector<ScriptedReader::Step> steps = {{"abc", std::nullopt}, {"", GridChange{100, 30}}};
  // The pump holds the core weakly, so a road that is still running does not keep the core alive.
  std::weak_ptr<host::HostCore> weak = core;
  auto pump = [weak, id, merge_gone](std::string_view text) {
    // Stands in for the pump's journalling: the end offset moves by the text's length.
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->desktop_state_lock);
      c->desktop_state.sessions.at(id).end_offset += text.size();
    }
  };
  merge_gone.reset();
  ASSERT_TRUE(spawn_pty_reader(core, id,
                               std::make_unique<ScriptedReader>(std::move(steps), slot, nullptr),
                               slot, std::move(pump)));
  {
    std::lock_guard lock(core->desktop_state_lock);
    // The flag must already be set when the spawn call returns, not at the first grid change.
    EXPECT_TRUE(core->desktop_state.sessions.at(id).grid_in_stream);
  }
  // The lock must not be held during this wait, because the pump needs it to move the offset.
  ASSERT_TRUE(ends_within(merge_done));
  std::lock_guard lock(core->desktop_state_lock);
  const auto& epochs = core->desktop_state.sessions.at(id).grid_epochs;
  ASSERT_FALSE(epochs.empty());
  // The three bytes of "abc" were pumped before the change was recorded, so the new grid starts at
  // offset 3. An offset of 0 would mean that the change had overtaken the text.
  EXPECT_EQ(epochs.back().offset, 3u);
  EXPECT_EQ(epochs.back().cols, 100);
  EXPECT_EQ(epochs.back().rows, 30);
}

}  // namespace
}  // namespace pellora::stream
