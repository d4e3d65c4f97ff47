// The process-table snapshot with the running-programs walk, against a bare loop that lists /proc
// and reads each process's stat file, in the same run, with 1000 extra sleeping children of this
// process in the table. Prints the ratio of the two at the end.
//
// Build: add_executable(process_table_bench process_table_bench.cpp) linked with
// pellora_process_tree and benchmark::benchmark.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/shells/process_table.h"
#include "host/shells/process_tree.h"

namespace {

constexpr int kSleepers = 1000;
std::vector<pid_t> g_sleepers;

void start_sleepers() {
  const pid_t parent = ::getpid();
  for (int i = 0; i < kSleepers; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) g_sleepers.push_back(pid);
  }
  // Wait (at most 30 s) until every child runs sleep, so both loops see the same table.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t pid : g_sleepers) {
    while (std::chrono::steady_clock::now() < deadline) {
      auto stat = pellora::sessions::process_stat(pid);
      if (stat && stat->comm == "sleep") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

void stop_sleepers() {
  for (pid_t pid : g_sleepers) ::kill(pid, SIGKILL);
  for (pid_t pid : g_sleepers) ::waitpid(pid, nullptr, 0);
}

void BM_SnapshotAndRunningPrograms(benchmark::State& state) {
  std::size_t programs = 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    auto table = pellora::sessions::process_table_snapshot();
    auto names = pellora::sessions::process_tree_running_programs(table, ::getpid());
    programs = names.size();
    processes = table.size();
    benchmark::DoNotOptimize(names);
  }
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["programs"] = static_cast<double>(programs);
}
BENCHMARK(BM_SnapshotAndRunningPrograms)->Unit(benchmark::kMillisecond);

void BM_BareReaddirAndStatFile(benchmark::State& state) {
  std::size_t processes = 0;
  char path[300];
  char buf[1024];
  for (auto _ : state) {
    processes = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) break;
    while (dirent* ent = ::readdir(dir)) {
      if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
      std::snprintf(path, sizeof path, "/proc/%s/stat", ent->d_name);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      ::close(fd);
      if (n > 0) ++processes;
      benchmark::DoNotOptimize(buf);
    }
    ::closedir(dir);
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_BareReaddirAndStatFile)->Unit(benchmark::kMillisecond);

// Keeps the real time per iteration of every benchmark for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  start_sleepers();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop_sleepers();
  auto snapshot = reporter.times.find("BM_SnapshotAndRunningPrograms");
  auto bare = reporter.times.find("BM_BareReaddirAndStatFile");
  if (snapshot != reporter.times.end() && bare != reporter.times.end() && bare->second > 0) {
    std::printf("snapshot + running programs / bare readdir + stat: %.2f\n",
                snapshot->second / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
