// The price of the 2 MiB cap on a session's retained text: 50 MB of plain shell output (`seq`
// style) journaled in 4 KiB chunks the way the output pump does it (append at the end offset, trim
// to the cap, advance the inline views), once into a record that is already at the cap and once
// into fresh records that never reach it. The closing line gives the at-cap rate over the
// below-cap rate; a trim that moved the whole text per chunk would show here as a ratio far below 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "host/model/pty_session.h"
#include "host/model/live_record.h"

namespace {

using pellora::sessions::LiveSession;
namespace stream = pellora::stream;

constexpr std::size_t kCorpusBytes = 50'000'000;
constexpr std::size_t kChunk = 4096;

const std::string g_corpus = [] {
  std::string out;
  out.reserve(kCorpusBytes + 16);
  for (std::uint64_t k = 1; out.size() < kCorpusBytes; ++k) out += std::to_string(k) + "\n";
  out.resize(kCorpusBytes);
  return out;
}();

LiveSession new_session() {
  pellora::state::TerminalSession record;
  record.id = "bench";
  record.status = "running";
  return pellora::sessions::pty_session_new(std::move(record), nullptr, {}, nullptr, 120, 30,
                                            std::nullopt);
}

void journal_chunk(LiveSession& s, std::string_view chunk) {
  s.text.append(chunk);
  s.end_offset += chunk.size();
  stream::session_text_trim(s, stream::kRetainedTextBudget);
  stream::inline_views_advance(s);
}

// Every chunk of the corpus into one record that stays at the cap.
void BM_AtCap(benchmark::State& state) {
  LiveSession s = new_session();
  journal_chunk(s, std::string_view(g_corpus).substr(0, stream::kRetainedTextBudget));
  for (auto _ : state) {
    for (std::size_t at = 0; at < g_corpus.size(); at += kChunk) {
      journal_chunk(s, std::string_view(g_corpus).substr(at, kChunk));
    }
    benchmark::DoNotOptimize(s.text.size());
  }
  if (s.text.size() < stream::kRetainedTextBudget - 4096) state.SkipWithError("the trim lost history");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_corpus.size()));
}
BENCHMARK(BM_AtCap)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same chunks in stretches that end just below the cap, each into a fresh record.
void BM_BelowCap(benchmark::State& state) {
  constexpr std::size_t kStretch = stream::kRetainedTextBudget - kChunk;
  for (auto _ : state) {
    for (std::size_t start = 0; start < g_corpus.size(); start += kStretch) {
      state.PauseTiming();
      LiveSession s = new_session();
      state.ResumeTiming();
      const std::size_t end = std::min(g_corpus.size(), start + kStretch);
      for (std::size_t at = start; at < end; at += kChunk) {
        journal_chunk(s, std::string_view(g_corpus).substr(at, std::min(kChunk, end - at)));
      }
      benchmark::DoNotOptimize(s.text.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_corpus.size()));
}
BENCHMARK(BM_BelowCap)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto at_cap = reporter.times.find("BM_AtCap");
  auto below = reporter.times.find("BM_BelowCap");
  if (at_cap != reporter.times.end() && below != reporter.times.end() && at_cap->second > 0) {
    // Both move the same bytes per iteration: the rates are in the inverse ratio of the times.
    std::printf("retained text, 50 MB plain in 4 KiB chunks at the 2 MiB cap: %.2f of the below-cap rate\n",
                below->second / at_cap->second);
  }
  return 0;
}
