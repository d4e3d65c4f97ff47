// The price of replay compaction: replay_compact_segments over 2 MiB of alternate-screen output
// against mode_journal_feed over the same bytes (the one other pass every trim makes), for a
// coding agent's redraw loop at 100 x 30, a stream heavy with REP at 200 x 50, and each of the replay
// harness's recordings (tests/replay/recordings, 100 x 30) repeated to 2 MiB. The closing lines give
// the time ratio and how much of the text the replay keeps.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "redraw_loop.h"
#include "common/mode_journal.h"
#include "host/stream/replay_compact.h"

namespace {

namespace stream = pellora::stream;

constexpr std::size_t kBytes = 2 * 1024 * 1024;

// Each row is a cursor move to column 1, one letter, and a REP that repeats it 199 times: 1 + 199
// = 200 cells, the full width of the 200 x 50 grid this text is measured on. A frame is 691 bytes
// (9 rows of 13, 41 rows of 14) that paint 10,000 cells, so the work per input byte is high. The
// letter changes with the frame, so a frame never repaints the one before it unchanged. The size
// is tested between frames, so the text ends on a whole frame, a little past kBytes.
std::string rep_stream() {
  std::string out = "\x1b[?1049h";
  for (int frame = 0; out.size() < kBytes; ++frame) {
    for (int row = 1; row <= 50; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H" + std::string(1, static_cast<char>('a' + frame % 26));
      out += "\x1b[199b";
    }
  }
  return out;
}

// Built once before main, so generating the text is never part of a timed loop.
const std::string g_redraw = pellora::bench::redraw_loop(kBytes);
const std::string g_rep = rep_stream();

std::size_t compacted_size(const std::string& text, std::uint16_t cols, std::uint16_t rows) {
  // A single run spans the whole text, so the compaction sees one grid size from start to end and
  // no resize.
  const std::vector<stream::GridRun> runs = {{0, text.size(), cols, rows}};
  std::size_t total = 0;
  for (const auto& s : stream::replay_compact_segments(text, 0, runs)) total += s.text.size();
  return total;
}

void compact(benchmark::State& state, const std::string& text, std::uint16_t cols,
             std::uint16_t rows) {
  // The summed size goes to DoNotOptimize so the compiler can't drop the pass. The time includes
  // building and freeing the segments.
  for (auto _ : state) benchmark::DoNotOptimize(compacted_size(text, cols, rows));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void journal(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A fresh journal each iteration, so no pass starts with the modes the previous one left
    // behind.
    stream::ModeJournal j;
    stream::mode_journal_feed(j, text);
    benchmark::DoNotOptimize(j.modes.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

struct Recording {
  std::string name;
  std::string text;
};

// The recordings, each repeated to 2 MiB; gzip unpacks them.
std::vector<Recording> load_recordings() {
  std::vector<Recording> out;
  const std::filesystem::path dir = std::filesystem::path(PELLORA_SOURCE_DIR) / "tests/replay/recordings";
  std::error_code ec;
  // With the error code, a folder that can't be opened gives an empty range instead of an
  // exception, and the bench runs without recordings.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".rec.gz")) continue;
    const std::string command = "gzip -dc '" + entry.path().string() + "'";
    // The deleter closes the pipe and waits for gzip on every way out of the loop body; it is not
    // called when popen returned null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) continue;
    std::string once;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) once.append(buffer, n);
    // Needed for the loop below to end: appending an empty string would never reach kBytes.
    if (once.empty()) continue;
    // Only whole copies are appended, so 1.5 MiB becomes 3 MiB, and a recording already at 2 MiB
    // or more appears once.
    std::string text;
    while (text.size() < kBytes) text += once;
    // The 7 characters cut are ".rec.gz": "shell.rec.gz" is listed as "shell".
    out.push_back({file.substr(0, file.size() - 7), std::move(text)});
  }
  return out;
}

const std::vector<Recording> g_recordings = load_recordings();

void BM_CompactRedraw(benchmark::State& state) { compact(state, g_redraw, 100, 30); }
void BM_JournalRedraw(benchmark::State& state) { journal(state, g_redraw); }
void BM_CompactRep(benchmark::State& state) { compact(state, g_rep, 200, 50); }
void BM_JournalRep(benchmark::State& state) { journal(state, g_rep); }
BENCHMARK(BM_CompactRedraw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalRedraw)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactRep)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalRep)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (const Recording& r : g_recordings) {
    // Registration must come before run_benchmarks. The lambda's reference stays valid because it
    // names an element of g_recordings, which is const and outlives main.
    benchmark::RegisterBenchmark(("BM_Compact/" + r.name).c_str(),
                                 [&r](benchmark::State& state) { compact(state, r.text, 100, 30); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_Journal/" + r.name).c_str(),
                                 [&r](benchmark::State& state) { journal(state, r.text); })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const auto report = [&](const char* name, const char* compact_name, const char* journal_name,
                          const std::string& text, std::uint16_t cols, std::uint16_t rows) {
    auto c = reporter.times.find(compact_name);
    auto j = reporter.times.find(journal_name);
    // A benchmark that left no time, for example one filtered out on the command line, gets no
    // line; the last test keeps the division below from a zero.
    if (c == reporter.times.end() || j == reporter.times.end() || j->second <= 0) return;
    std::printf("%s: compaction takes %.2fx the journal's time; the replay keeps %.4f of %zu bytes\n",
                name, c->second / j->second,
                static_cast<double>(compacted_size(text, cols, rows)) / static_cast<double>(text.size()),
                text.size());
  };
  report("redraw loop 100x30", "BM_CompactRedraw", "BM_JournalRedraw", g_redraw, 100, 30);
  report("REP stream 200x50", "BM_CompactRep", "BM_JournalRep", g_rep, 200, 50);
  for (const Recording& r : g_recordings) {
    const std::string c = "BM_Compact/" + r.name;
    const std::string j = "BM_Journal/" + r.name;
    // UseRealTime adds "/real_time" to the reported name, so the full key is, for example,
    // "BM_Compact/shell/real_time".
    auto ct = reporter.times_by_name.find(c + "/real_time");
    auto jt = reporter.times_by_name.find(j + "/real_time");
    if (ct == reporter.times_by_name.end() || jt == reporter.times_by_name.end() || jt->second <= 0) continue;
    // The kept share comes from one more, untimed compaction: 0.2500 means a quarter of the input
    // bytes remain.
    std::printf("recording %s: compaction takes %.2fx the journal's time; the replay keeps %.4f of %zu bytes\n",
                r.name.c_str(), ct->second / jt->second,
                static_cast<double>(compacted_size(r.text, 100, 30)) / static_cast<double>(r.text.size()),
                r.text.size());
  }
  return 0;
}
