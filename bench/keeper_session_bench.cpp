// Sessions through the terminal keeper against consoles the host opens itself, with real processes:
// - throughput: `cat` of one 64 MiB recorded build log (keeper -> link -> route -> HostedReader, and
//   a local console's reader);
// - round trip: single bytes through session_write_input, echoed by `stty raw -echo; cat`, with the
//   p50 and p99 latencies as counters.
// The keeper is the built `pellora`, started from its copy in a scratch data folder, as the host
// would start it.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "host/consoles/hosted_session.h"
#include "host/consoles/keeper_client.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/consoles/local_console.h"
#include "host/model/pty_session.h"
#include "host/model/session_input.h"
#include "host/core/host_core.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace pellora;
using Clock = std::chrono::steady_clock;

// main prepares a scratch folder, a host core and a keeper link once, runs the registered
// benchmarks and takes it all down again. The benchmarks share that state through scratch().
// open_console hides the kind of console behind one Console struct, so the measuring loops are the
// same code for both, and the benchmark argument alone picks the kind: 1 for the keeper, 0 for a
// local console. Each iteration opens a console of its own, while the keeper link stays the same
// throughout.
constexpr std::size_t kLogBytes = 64u << 20;
constexpr int kRoundTrips = 10'000;

struct Scratch {
  std::string base;
  std::string log_path;
  std::shared_ptr<host::HostCore> core;
  std::shared_ptr<sessions::KeeperClient> client;
  int next_id = 0;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// A build log of compiler lines, progress and warnings, repeated with changing numbers.
void write_build_log(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  for (std::size_t i = 0; written < kLogBytes; ++i) {
    std::string line = fmt::format(
        "[{:3}%] \x1b[32mBuilding CXX object src/module_{}/CMakeFiles/lib_{}.dir/source_{}.cpp.o\x1b[0m\n",
        (i / 97) % 101, i % 53, i % 17, i);
    if (i % 11 == 0) {
      line += fmt::format(
          "/work/src/module_{}/source_{}.cpp:{}:{}: warning: unused variable 'value_{}' "
          "[-Wunused-variable]\n      int value_{} = compute({});\n          ^~~~~~~\n",
          i % 53, i, i % 400 + 1, i % 60 + 1, i, i, i);
    }
    // Cuts the last line so that the file is exactly kLogBytes long, the total BM_CatBuildLog
    // checks for.
    line.resize(std::min(line.size(), kLogBytes - written));
    out << line;
    written += line.size();
  }
}

// The order matters: the folders and environment variables must be in place before the core and
// the link are made, and the keeper's configuration before keeper_link_get. Returns false when
// there is no scratch folder or no link, and main then still calls teardown.
bool setup() {
  char pattern[] = "/tmp/pellora-session-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  Scratch& s = scratch();
  s.base = pattern;
  for (const char* sub : {"run", "data", "home"}) fs::create_directories(s.base + "/" + sub);
  // The XDG rules ask for a runtime folder that only its owner can reach, while create_directories
  // leaves the mode to the umask.
  fs::permissions(s.base + "/run", fs::perms::owner_all);
  ::setenv("XDG_RUNTIME_DIR", (s.base + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (s.base + "/data").c_str(), 1);
  ::setenv("HOME", (s.base + "/home").c_str(), 1);
  sessions::KeeperClientConfig config;
  config.keeper_source = PELLORA_EXE;
  sessions::keeper_client_config_set(config);
  s.log_path = s.base + "/build.log";
  write_build_log(s.log_path);
  s.core = host::host_core_new();
  s.client = sessions::keeper_link_get(*s.core);
  return s.client != nullptr;
}

void teardown() {
  Scratch& s = scratch();
  if (s.client) {
    // The shutdown needs the client, so it comes before the references are dropped: the one held
    // here and the one in the core, which is reset under its lock. The wait of up to 5 s for the
    // process comes before the folder is deleted, so that the keeper does not lose its files while
    // still running.
    const auto pid = sessions::pty_client_shutdown_keeper(*s.client);
    s.client.reset();
    {
      std::lock_guard lock(s.core->pty_client_lock);
      s.core->pty_client.reset();
    }
    (void)platform::process_wait_exit(static_cast<pid_t>(pid), std::chrono::seconds(5));
  }
  // With an error code, a failed removal is ignored instead of throwing.
  std::error_code ec;
  fs::remove_all(s.base, ec);
}

// One console of either kind, with its reader and its input queue.
struct Console {
  std::unique_ptr<sessions::ConsoleMaster> master;
  std::unique_ptr<sessions::ConsoleKiller> killer;
  std::unique_ptr<sessions::ConsoleReader> reader;
  sessions::InputQueue input;
  std::string id;
};

// On failure the returned Console has no reader, which is what the callers test. Both kinds get
// the same shell command and the same grid of 24 rows and 80 columns.
Console open_console(bool keeper, const std::string& script) {
  Scratch& s = scratch();
  Console c;
  // The counter gives each console a new id, starting at bench-1, since all keeper sessions go
  // through one client.
  c.id = fmt::format("bench-{}", ++s.next_id);
  sessions::SessionCommand command;
  command.argv = {"/bin/sh", "-c", script};
  std::unique_ptr<sessions::ConsoleWriter> writer;
  if (keeper) {
    auto spawned = sessions::pty_client_spawn(s.client, c.id, command, 24, 80, "{}");
    if (!spawned) return c;
    auto handles = sessions::pty_session_handles_from_pair(std::move(*spawned), s.client);
    if (!handles) return c;
    c.master = std::move(handles->master);
    c.killer = std::move(handles->killer);
    c.reader = std::move(handles->reader);
    writer = std::move(handles->writer);
  } else {
    auto local = sessions::local_console_open(command, 24, 80);
    if (!local) return c;
    // The reader and writer are fetched through local->master, so this has to happen before the
    // master is moved into the Console.
    c.reader = std::move(*local->master->take_reader());
    writer = std::move(*local->master->writer());
    c.master = std::move(local->master);
    c.killer = std::move(local->killer);
  }
  c.input = sessions::spawn_pty_writer(c.id, std::move(writer));
  return c;
}

// Opening the console, starting the shell and closing the console again fall within the timed
// iteration, for both kinds alike.
void BM_CatBuildLog(benchmark::State& state) {
  const bool keeper = state.range(0) == 1;
  state.SetLabel(keeper ? "keeper" : "local");
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    // Raw output: the console adds no carriage returns, so exactly the file's bytes come back.
    Console c = open_console(keeper, "stty raw -echo; exec cat " + scratch().log_path);
    if (!c.reader) {
      state.SkipWithError("could not open the console");
      return;
    }
    std::size_t total = 0;
    // Reading stops at the byte count, so the end of the stream is not waited for. An error or an
    // early end leaves the total short, and the benchmark reports that instead of a rate.
    while (total < kLogBytes) {
      auto n = c.reader->read(std::span<char>(buf.data(), buf.size()));
      if (!n || *n == 0) break;
      total += *n;
    }
    if (total != kLogBytes) {
      state.SkipWithError("the output ended early");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLogBytes));
}

void BM_InputRoundTrip(benchmark::State& state) {
  const bool keeper = state.range(0) == 1;
  state.SetLabel(keeper ? "keeper" : "local");
  std::vector<double> micros;
  micros.reserve(kRoundTrips);
  for (auto _ : state) {
    // With the console's own echo off, each byte comes back once, from cat.
    Console c = open_console(keeper, "stty raw -echo; printf R; exec cat");
    if (!c.reader) {
      state.SkipWithError("could not open the console");
      return;
    }
    char byte = 0;
    // The shell's "R" says the console is raw and cat is about to read.
    while (byte != 'R') {
      auto n = c.reader->read(std::span<char>(&byte, 1));
      if (!n || *n == 0) {
        state.SkipWithError("no ready mark");
        return;
      }
    }
    micros.clear();
    // One byte is on its way at a time, so a sample is a full round trip with no queueing behind
    // earlier bytes. The letters cycle (i = 27 sends 'b'), so a stale echo of the previous byte
    // does not match.
    for (int i = 0; i < kRoundTrips; ++i) {
      const char sent = static_cast<char>('a' + i % 26);
      const auto start = Clock::now();
      sessions::session_write_input(c.input, c.id, std::string_view(&sent, 1));
      char got = 0;
      auto n = c.reader->read(std::span<char>(&got, 1));
      if (!n || *n != 1 || got != sent) {
        state.SkipWithError("the echo did not come back");
        return;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 10,000 sorted samples this is index 9900, which leaves 99 samples above it; the median is
  // index 5000.
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["round_trips"] = static_cast<double>(micros.size());
}

// Real time is used because much of the work runs in other processes, which this one's CPU time
// does not include.
BENCHMARK(BM_CatBuildLog)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InputRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Checked before setup, so a mistyped flag does not cost writing the log and starting a keeper.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!setup()) {
    std::fprintf(stderr, "keeper_session_bench: no terminal keeper could be started\n");
    teardown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  teardown();
  return 0;
}
