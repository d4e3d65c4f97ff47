// What a save of the state file costs: store_save_state (sealing the secrets, serialising, the
// durable write) for a large state (200 projects, 50 devices, 20 launchers), against serialising
// alone and against a plain write and rename of the same bytes in the same folder. The closing
// lines give both ratios to the plain write. Set STATE_BENCH_DIR to measure on another disk.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "host/store/state_store.h"

namespace {

namespace fs = std::filesystem;
using namespace pellora::state;

// Builds one large state on first use and lets the four benchmarks share it, so the ratios compare
// work on the same data. main picks the folder and stores it here before it runs anything, because
// the state file, the sealer's key and the plain write all take their place from this variable.
// The reporter collects times by benchmark name during the run; main divides them afterwards and
// then deletes the folder.
fs::path g_dir;

StateStore make_store() {
  StateStore store;
  store.path = g_dir / "pellora.json";
  store.sealer = std::make_shared<SecretSealer>(g_dir / "key" / "state.key");
  StoredState& s = store.state;
  s.host = {new_uuid_v4(), "bench-host"};
  s.settings = settings_default();
  s.network.host_secret = "a-host-secret-of-a-realistic-length-0123456789";
  s.network.custom_relays = OverlayRelays{"custom", {"https://relay-a.example", "https://relay-b.example"}, "tok"};
  for (int i = 0; i < 200; ++i) {
    s.projects.push_back(Project{fmt::format("project-{}", new_uuid_v4()), fmt::format("Project {}", i),
                                 fmt::format("/home/user/src/project-{}", i), true, "2026-12-17T02:04:40.123Z",
                                 false});
    // The id holds a UUID made inside the push above, so it is read back from the stored project;
    // a second new_uuid_v4 call would give an order that names no project.
    s.project_order.push_back(s.projects.back().id);
  }
  for (int i = 0; i < 50; ++i) {
    StoredDevice d;
    d.entry.id = new_uuid_v4();
    d.entry.name = fmt::format("Device {}", i);
    d.entry.platform = "android";
    d.entry.added_at = "2026-12-17T02:04:40.123Z";
    d.entry.last_seen_at = "2026-12-17T02:04:40.123Z";
    d.entry.key_fingerprint = "SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    d.public_key = std::string(44, 'k');
    d.push_token = std::string(152, 't');
    d.push_grant = fmt::format("push-grant-{}", i);
    s.devices.push_back(std::move(d));
  }
  for (int i = 0; i < 20; ++i) {
    s.launchers.push_back(Launcher{"launcher-" + new_uuid_v4(), fmt::format("Launcher {}", i),
                                   fmt::format("make -C /home/user/src/project-{} watch", i), "bash"});
  }
  s.window_geometry = WindowGeometry{100, 80, 1320, 820, false};
  return store;
}

// The static is built once, on the first call. A call before main sets g_dir would give the store
// relative paths, in the current folder.
const StateStore& bench_store() {
  static const StateStore store = make_store();
  return store;
}

void BM_StoreSaveState(benchmark::State& state) {
  const StateStore& store = bench_store();
  // Set here, outside the timed loop, so the figure does not depend on which benchmark ran before.
  store_set_save_check(false);
  for (auto _ : state) {
    if (!store_save_state(store)) state.SkipWithError("the save failed");
  }
}
// Reports wall-clock time: a durable write spends much of its time waiting on the disk, which CPU
// time leaves out.
BENCHMARK(BM_StoreSaveState)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with the read-back check of test builds.
void BM_StoreSaveStateChecked(benchmark::State& state) {
  const StateStore& store = bench_store();
  store_set_save_check(true);
  for (auto _ : state) {
    if (!store_save_state(store)) state.SkipWithError("the save failed");
  }
  // Leaves the check off for whatever runs next in this process.
  store_set_save_check(false);
}
BENCHMARK(BM_StoreSaveStateChecked)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SerialiseOnly(benchmark::State& state) {
  const StateStore& store = bench_store();
  for (auto _ : state) {
    auto text = serialize_stored_state(store.state);
    if (!text) state.SkipWithError("the serialisation failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SerialiseOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainWriteRename(benchmark::State& state) {
  auto text = store_serialize_state(bench_store());
  if (!text) {
    state.SkipWithError("the serialisation failed");
    return;
  }
  // The bytes are made once, before the loop, so the timed part holds the write and the rename but
  // no serialising.
  const std::string bytes = *text;
  for (auto _ : state) {
    if (!pellora::bench::plain_write_rename(g_dir, bytes)) state.SkipWithError("the plain write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteRename)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  auto dir = pellora::bench::make_bench_dir("STATE_BENCH_DIR", "state-bench");
  if (!dir) return 1;
  g_dir = *dir;

  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;

  auto plain = reporter.times.find("BM_PlainWriteRename");
  // A benchmark filter on the command line can leave a name without a time; the ratios need this
  // one as their divisor, so without it nothing is printed.
  if (plain != reporter.times.end() && plain->second > 0) {
    for (const char* name : {"BM_StoreSaveState", "BM_StoreSaveStateChecked", "BM_SerialiseOnly"}) {
      auto it = reporter.times.find(name);
      if (it != reporter.times.end()) {
        // A save of 300 us against a plain write of 100 us prints 3.00.
        std::printf("%s / plain write+rename: %.2f\n", name, it->second / plain->second);
      }
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed clean-up from throwing; the results are already
  // printed.
  fs::remove_all(g_dir, ec);
  return 0;
}
