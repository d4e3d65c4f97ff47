// The price of keeping alternate-screen output for replay while the retained text is trimmed: the
// output pump, at the canonical level (no full-screen detection), over 8 MiB in 8 KiB chunks of a
// coding agent's redraw loop (past the 2 MiB budget, so every chunk trims and the views fold their
// cut into compacted saved segments) and of the same loop with CJK text in every frame (which the
// compaction model cannot follow, so little is left out), against `seq` output on the main screen,
// whose trims simply discard. The closing lines give each rate and its ratio to seq's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_support.h"
#include "host/core/host_core.h"
#include "host/model/pty_session.h"
#include "host/road/output_pump.h"
#include "redraw_loop.h"

namespace {

using namespace pellora;

constexpr std::size_t kBytes = 8u << 20;
constexpr std::size_t kChunk = 8192;

std::string seq_output() {
  std::string out;
  for (int i = 1; out.size() < kBytes; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

const std::string g_seq = seq_output();
const std::string g_redraw = bench::redraw_loop(kBytes);
const std::string g_cjk = bench::redraw_loop(kBytes, true);

void pump(benchmark::State& state, const std::string& text) {
  std::size_t saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto core = host::host_core_new();
    {
      state::TerminalSession record;
      record.id = "bench";
      record.project_id = "p";
      record.status = "running";
      host::NamedGuard guard(core->desktop_state_lock);
      core->desktop_state.sessions.emplace(
          "bench", sessions::pty_session_new(record, nullptr, {}, nullptr, 100, 30, std::nullopt));
    }
    state.ResumeTiming();
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
      stream::terminal_output_pump(*core, "bench", text.substr(at, kChunk));
    }
    state.PauseTiming();
    {
      host::NamedGuard guard(core->desktop_state_lock);
      saved = core->desktop_state.sessions.at("bench").base_journal.savedSegments.size();
    }
    core.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["saved_segments"] = static_cast<double>(saved);
}

void BM_PumpSeq(benchmark::State& state) { pump(state, g_seq); }
void BM_PumpRedraw(benchmark::State& state) { pump(state, g_redraw); }
void BM_PumpRedrawCjk(benchmark::State& state) { pump(state, g_cjk); }
BENCHMARK(BM_PumpSeq)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpRedraw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PumpRedrawCjk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
  const auto seq = reporter.times.find("BM_PumpSeq");
  if (seq == reporter.times.end()) return 0;
  // Adjusted real times are per iteration, in milliseconds here.
  const auto rate = [](double ms) { return static_cast<double>(kBytes) / (ms * 1e-3) / 1e6; };
  for (const char* name : {"BM_PumpSeq", "BM_PumpRedraw", "BM_PumpRedrawCjk"}) {
    const auto t = reporter.times.find(name);
    if (t == reporter.times.end()) continue;
    std::printf("%-18s %8.1f MB/s  %.3f of seq\n", name, rate(t->second), seq->second / t->second);
  }
  return 0;
}
