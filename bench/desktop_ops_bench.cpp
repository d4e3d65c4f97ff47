// Typing through the desktop operations: `write_session` calls classified, queued on
// "desktop-ops", decoded and handed to the session input function, against calls of that input
// function made directly, both into the same live session whose input queue a thread drains. The
// closing line gives the cost of the operation road as a ratio.
#include <utility>  // ahead of Boost.Asio

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "host/desktop/desktop_ops.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"
#include "host/lifecycle/host_lifecycle.h"
#include "host/road/viewer_input.h"

namespace {

using namespace pellora;

// One timed iteration makes 256 calls, so the single settle() at the end of a dispatched batch is
// shared among 256 operations and hardly shows in the time of one. The closing line multiplies by
// the same number to get calls per second.
constexpr int kBatch = 256;

struct Bench {
  std::shared_ptr<host::HostCore> core = host::host_core_new();
  sessions::DesktopJobSender jobs;
  sessions::ReplySender replies;
  // Kept as a member so that the receiving end lives as long as the sender handed to the
  // operations; nothing here reads from it.
  sessions::Receiver<wire::Bytes> reply_rx;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> drained{0};
  std::thread drainer;

  Bench() {
    auto [input, queue] = sessions::make_channel<std::string>(sessions::kSessionInputChunks);
    state::TerminalSession record;
    record.id = "s1";
    record.project_id = "p";
    record.status = "running";
    record.shell_id = "sh";
    record.created_at = "2026-01-01T00:00:00+00:00";
    auto live = sessions::pty_session_new(std::move(record), nullptr, std::move(input), nullptr, 80,
                                          24, std::nullopt);
    {
      // Held for the insertion only; the block ends before the drainer and the job thread are
      // started.
      host::NamedGuard guard(core->desktop_state_lock);
      core->desktop_state.sessions.emplace("s1", std::move(live));
    }
    drainer = std::thread([this, rx = std::move(queue)]() mutable {
      // The 5 ms limit on each wait lets the loop look at `stop` even when no input arrives; with
      // an unbounded wait the join in the destructor could hang.
      while (!stop.load()) {
        if (rx.recv_for(std::chrono::milliseconds(5))) drained.fetch_add(1);
      }
    });
    jobs = state::desktop_ops_start(core);
    auto [tx, rx] = sessions::make_channel<wire::Bytes>();
    replies = std::move(tx);
    reply_rx = std::move(rx);
  }
  // The drainer has to be told to stop and joined here, because destroying a std::thread that is
  // still joinable ends the process. The job sender is let go before that, so the queue is still
  // being drained at that moment.
  ~Bench() {
    jobs.reset();
    stop = true;
    drainer.join();
    host::NamedGuard guard(core->desktop_state_lock);
    core->desktop_state.sessions.clear();
  }

  // Waits until "desktop-ops" has run everything queued before this call.
  void settle() {
    // The job holds a reference to this local promise, so the function may not return before the
    // wait is over. The wait covers earlier jobs because they run in the order they were queued.
    std::promise<void> done;
    auto f = done.get_future();
    jobs.send([&done] { done.set_value(); });
    f.wait();
  }
};

Bench& bench() {
  // Built on the first call and shared by both benchmarks, so both type into the same session and
  // the setup is paid once, outside the timed loops.
  static Bench b;
  return b;
}

void BM_DirectInput(benchmark::State& state) {
  auto& b = bench();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      stream::desktop_session_input(*b.core, "client", "s1", "x", std::nullopt);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DirectInput)->UseRealTime();

void BM_DispatchedWrite(benchmark::State& state) {
  auto& b = bench();
  const nlohmann::json args = {{"sessionId", "s1"}, {"data", "x"}};
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      sessions::desktop_op_intake(b.core, b.jobs, b.replies, {std::nullopt, "write_session", "client", args});
    }
    // Inside the timed loop on purpose: without it the iteration would measure only the queueing
    // and leave the work itself to run later.
    b.settle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DispatchedWrite)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // The lookup gives 0 for a benchmark that was filtered out on the command line, and the check
  // below then drops the closing line instead of dividing by zero.
  const double direct = reporter.times["BM_DirectInput"];
  const double dispatched = reporter.times["BM_DispatchedWrite"];
  if (direct > 0 && dispatched > 0) {
    // Times are nanoseconds per iteration of 256 calls: 512,000 ns gives 256 * 1e9 / 512,000 =
    // 500,000 calls/s.
    std::printf("write_session: %.0f calls/s dispatched, %.0f calls/s direct; dispatched/direct time "
                "ratio %.2f\n",
                kBatch * 1e9 / dispatched, kBatch * 1e9 / direct, dispatched / direct);
  }
  return 0;
}
