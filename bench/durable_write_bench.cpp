// The price of durability: a durable write (unique temporary file, write, fsync, rename, fsync of
// the folder) of a 200 KB buffer against a plain write and rename of the same bytes in the same
// folder. The closing line gives the ratio. Set DURABLE_BENCH_DIR to measure on another disk.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support.h"
#include "common/atomic_file.h"

namespace {

namespace fs = std::filesystem;

fs::path g_dir;
const std::string g_bytes = [] {
  std::string s(200 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}();

void BM_DurableWrite(benchmark::State& state) {
  const fs::path target = g_dir / "durable.json";
  for (auto _ : state) {
    if (!pellora::state::durable_write(target, g_bytes)) state.SkipWithError("the durable write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_DurableWrite)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainWriteRename(benchmark::State& state) {
  for (auto _ : state) {
    if (!pellora::bench::plain_write_rename(g_dir, g_bytes)) state.SkipWithError("the plain write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_PlainWriteRename)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto dir = pellora::bench::make_bench_dir("DURABLE_BENCH_DIR", "durable-bench");
  if (!dir) return 1;
  g_dir = *dir;

  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto durable = reporter.times.find("BM_DurableWrite");
  auto plain = reporter.times.find("BM_PlainWriteRename");
  if (durable != reporter.times.end() && plain != reporter.times.end() && plain->second > 0) {
    std::printf("durable write / plain write+rename: %.1fx (%s)\n", durable->second / plain->second, g_dir.c_str());
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
