#pragma once
// What the file-writing benchmarks share: a scratch folder, the plain write+rename they are
// measured against, and a reporter that keeps each benchmark's mean time for the closing ratios.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace pellora::bench {

// A fresh folder under $<env_var>, else $TMPDIR, else /tmp; nothing when it cannot be made.
inline std::optional<std::filesystem::path> make_bench_dir(const char* env_var, const char* stem) {
  const char* base = std::getenv(env_var);
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + stem + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return std::nullopt;
  }
  return std::filesystem::path(tmpl);
}

// The baseline: write the bytes to a temp file in `dir` and rename it over "plain.json", with no
// flush to the disk.
inline bool plain_write_rename(const std::filesystem::path& dir, std::string_view bytes) {
  const std::filesystem::path target = dir / "plain.json";
  const std::filesystem::path temp = dir / "plain.json.tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) ::close(fd);
  return ok && ::rename(temp.c_str(), target.c_str()) == 0;
}

// The console output, plus the mean real time of each benchmark by function name, and by its full
// name with arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
        times_by_name[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> times;
  std::map<std::string, double> times_by_name;
};

// Runs every benchmark of the binary with `reporter`; false when the arguments were not understood.
inline bool run_benchmarks(int& argc, char** argv, RatioReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace pellora::bench
