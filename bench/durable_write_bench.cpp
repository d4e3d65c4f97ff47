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

#include "host/state/atomic_file.h"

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
  const fs::path target = g_dir / "plain.json";
  const fs::path temp = g_dir / "plain.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, g_bytes.data(), g_bytes.size()) == static_cast<ssize_t>(g_bytes.size());
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) state.SkipWithError("the plain write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes.size()));
}
BENCHMARK(BM_PlainWriteRename)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console output, plus the mean real time of each benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("DURABLE_BENCH_DIR");
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/durable-bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto durable = reporter.times.find("BM_DurableWrite");
  auto plain = reporter.times.find("BM_PlainWriteRename");
  if (durable != reporter.times.end() && plain != reporter.times.end() && plain->second > 0) {
    std::printf("durable write / plain write+rename: %.1fx (%s)\n", durable->second / plain->second, g_dir.c_str());
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
