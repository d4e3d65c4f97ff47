// What compaction adds to a window's attach: desktop_session_attach on a session whose history is
// 4 MiB of a coding agent's redraw loop (2 MiB of saved segments from earlier trims plus 2 MiB of
// retained text, all on the alternate screen), against the same read with no drop ranges (the
// saved segments and the text joined and cut by grid, as the read would be without compaction).
// The attach's time is the "desktop state" hold: the read runs under the lock. The closing lines
// give the ratio of the two and how much of the history the attach sends.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "host/core/host_core.h"
#include "host/core/window_registry.h"
#include "host/model/history_segments.h"
#include "host/model/live_record.h"
#include "host/model/pty_session.h"
#include "host/sessions/session_ops.h"
#include "redraw_loop.h"

namespace {

using namespace pellora;

constexpr std::size_t kHalf = 2u << 20;

std::shared_ptr<host::HostCore> make_core() {
  auto core = host::host_core_new();
  state::TerminalSession record;
  record.id = "bench";
  record.project_id = "p";
  record.status = "running";
  host::NamedGuard guard(core->desktop_state_lock);
  auto live = sessions::pty_session_new(record, nullptr, {}, nullptr, 100, 30, std::nullopt);
  const std::string saved = bench::redraw_loop(kHalf);
  const std::string text = bench::redraw_loop(kHalf, false, false);
  stream::mode_journal_feed(live.base_journal, "\x1b[?1049h\x1b[20l");
  live.base_journal.savedSegments = {{saved, 100, 30}};
  live.history_view.journal = live.base_journal;
  live.tail_view.journal = live.base_journal;
  live.text.append(text);
  live.end_offset = saved.size() + text.size();
  live.grid_epochs = {{0, 100, 30}};
  core->desktop_state.sessions.insert_or_assign("bench", std::move(live));
  (void)host::windows_rebind_label(core->desktop_state.windows, "w", "p");
  return core;
}

const std::shared_ptr<host::HostCore> g_core = make_core();
std::size_t g_sent = 0;
std::size_t g_whole = 0;

std::size_t record_bytes(const nlohmann::json& record) {
  std::size_t n = 0;
  for (const auto& s : record["segments"]) n += s["data"].get_ref<const std::string&>().size();
  return n;
}

void BM_Attach(benchmark::State& state) {
  for (auto _ : state) {
    auto record = sessions::desktop_session_attach(*g_core, "w", "bench", 100, 30, false,
                                                   std::nullopt, std::nullopt);
    if (!record) {
      state.SkipWithError(record.error().c_str());
      return;
    }
    g_sent = record_bytes(*record);
    benchmark::DoNotOptimize(record);
  }
}

// The same read under the same lock with nothing left out.
void BM_AttachNoDropRanges(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<stream::ReplaySegment> segments;
    {
      host::NamedGuard guard(g_core->desktop_state_lock);
      const auto& live = g_core->desktop_state.sessions.at("bench");
      const stream::ReplaySource source = stream::replay_source_select(live, false);
      std::string joined;
      for (const auto& s : source.journal.savedSegments) joined += s.text;
      const std::size_t shift = joined.size();
      joined += source.text;
      segments.push_back({joined.substr(0, shift), 100, 30});
      for (const auto& run : stream::grid_epoch_runs_utf8(
               source.text.size(), live.grid_epochs, source.base_offset, stream::kReplayDefaultCols,
               stream::kReplayDefaultRows, source.text)) {
        segments.push_back({joined.substr(shift + run.start, run.end - run.start), run.cols, run.rows});
      }
    }
    nlohmann::json record = {{"segments", nlohmann::json::array()}};
    for (const auto& s : segments) {
      record["segments"].push_back({{"cols", s.cols}, {"rows", s.rows}, {"data", s.text}});
    }
    g_whole = record_bytes(record);
    benchmark::DoNotOptimize(record);
  }
}

BENCHMARK(BM_Attach)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachNoDropRanges)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
  const auto a = reporter.times.find("BM_Attach");
  const auto b = reporter.times.find("BM_AttachNoDropRanges");
  if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return 0;
  std::printf("attach on 4 MiB: %.1f ms holding \"desktop state\", %.2fx the read without drop "
              "ranges (%.1f ms); it sends %zu of %zu bytes (%.4f)\n",
              a->second, a->second / b->second, b->second, g_sent, g_whole,
              g_whole ? static_cast<double>(g_sent) / static_cast<double>(g_whole) : 0.0);
  return 0;
}
