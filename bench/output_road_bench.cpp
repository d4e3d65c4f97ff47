// The output road's throughput on three corpora made at start in a scratch folder: a coloured build
// log (generated), `yes` and a full-screen vim redraw (both recorded with `script`). Each corpus goes
// through the real reader thread, channel, merge thread, stream filter and pump into a session with
// one window on a counting link and one authenticated device; the same corpus then goes through the
// same reader, channel and merge thread with the filter and the pump replaced by a copy. Reports
// MB/s of each and, per corpus, the road's rate over the copy's; the road is also run with the
// window alone, to show what writing the device's messages costs, and with the output scanners'
// hooks in place of the neutral ones (full-screen scan, host replies, notices, completion, folder
// reports), to show what reading the marks costs. The build log also goes through
// the host's whole pump (every road step the host installs) into a launcher session whose command
// was adopted, beside a plain session on an equal core: the launch-marker watch's cost.
//
//   output_road_bench [--benchmark_...]   (scratch folder under $PELLORA_BENCH_DIR, else $TMPDIR)

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "host/core/desktop_link.h"
#include "host/remote/remote_clients.h"
#include "host/model/pty_session.h"
#include "host/core/host_core.h"
#include "host/core/window_registry.h"
#include "host/road/output_pump.h"
#include "host/road/output_threads.h"
#include "host/road/completion_notices.h"
#include "host/road/host_replies.h"
#include "host/road/terminal_notices.h"
#include "host/road/tui_scan.h"
#include "host/desktop/cwd_follow.h"
#include "host/lifecycle/host_assembly.h"

namespace {

using namespace pellora;
namespace fs = std::filesystem;

struct Corpus {
  std::string name;
  std::string bytes;
};

std::vector<Corpus>& corpora() {
  static std::vector<Corpus> all;
  return all;
}

// ---- corpora ----

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The session `script` recorded, without its first and last lines (its own notes).
std::optional<std::string> record_with_script(const fs::path& dir, const std::string& name,
                                              const std::string& command) {
  const fs::path out = dir / (name + ".typescript");
  const std::string line = fmt::format("script -q -e -c \"stty rows 50 cols 160; {}\" '{}' < /dev/null > /dev/null 2>&1",
                                       command, out.string());
  if (std::system(line.c_str()) != 0) return std::nullopt;
  std::string text = read_all(out);
  const auto first = text.find('\n');
  if (first == std::string::npos) return std::nullopt;
  text.erase(0, first + 1);
  const auto done = text.rfind("\nScript done");
  if (done != std::string::npos) text.erase(done + 1);
  return text;
}

// Lines of a colourful compiler run: progress, commands, warnings with carets, test results.
std::string build_log(std::size_t target) {
  std::string log;
  std::uint32_t seed = 12345;
  auto rnd = [&](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const char* dirs[] = {"host/stream", "host/sessions", "keeper", "wire", "platform", "host/state"};
  const char* words[] = {"live_record", "output_pump", "viewer_input", "stream_filter", "ring",
                         "keeper_client", "named_lock", "state_file", "frame", "utf8"};
  std::size_t n = 0;
  while (log.size() < target) {
    const unsigned pct = static_cast<unsigned>((n++ / 7) % 101);
    const char* dir = dirs[rnd(6)];
    const char* word = words[rnd(10)];
    switch (rnd(6)) {
      case 0:
        log += fmt::format(
            "\x1b[1m/work/src/{}/{}.cpp:{}:{}: \x1b[35mwarning: \x1b[0m\x1b[1munused variable "
            "\xE2\x80\x98{}\xE2\x80\x99 [\x1b[35m-Wunused-variable\x1b[0m\x1b[1m]\x1b[0m\r\n"
            "  {} |   int \x1b[35m{}\x1b[0m = {};\r\n      |       \x1b[35m^~~~\x1b[0m\r\n",
            dir, word, rnd(900) + 1, rnd(80) + 1, word, rnd(900) + 1, word, rnd(100));
        break;
      case 1:
        log += fmt::format("\x1b[32m[ RUN      ]\x1b[0m {}Test.Case{}\r\n\x1b[32m[       OK ]\x1b[0m "
                           "{}Test.Case{} ({} ms)\r\n",
                           word, rnd(40), word, rnd(40), rnd(200));
        break;
      default:
        log += fmt::format("[{:3}%] \x1b[32mBuilding CXX object src/{}/CMakeFiles/pellora_{}.dir/{}.cpp.o"
                           "\x1b[0m\r\n",
                           pct, dir, word, word);
        break;
    }
  }
  return log;
}

bool make_corpora(const fs::path& dir) {
  corpora().push_back({"build-log", build_log(8u << 20)});

  auto yes = record_with_script(dir, "yes", "yes | head -c 8388608");
  if (!yes) return false;
  corpora().push_back({"yes", std::move(*yes)});

  {
    std::ofstream file(dir / "lines.txt");
    for (int i = 1; i <= 60000; ++i) {
      file << i << " lorem ipsum dolor sit amet, consectetur adipiscing elit; sed do eiusmod\n";
    }
  }
  auto vim = record_with_script(
      dir, "vim",
      fmt::format("TERM=xterm-256color vim -u NONE -i NONE -N -n -c 'syntax on' -c 'set number' -c "
                  "'for i in range(1000) | exe \\\"normal! \\\\<C-f>\\\" | redraw! | endfor' -c 'qa!' "
                  "{}",
                  (dir / "lines.txt").string()));
  if (!vim) return false;
  corpora().push_back({"vim-redraw", std::move(*vim)});
  return true;
}

// ---- the road's ends ----

// Reads a corpus in reads of up to 16 KiB, then ends.
class CorpusReader final : public sessions::ConsoleReader {
 public:
  explicit CorpusReader(const std::string& bytes) : bytes_(bytes) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// A window link that builds each frame's copy and counts it.
class CountingLink final : public host::DesktopLink {
 public:
  bool is_connected() const override { return true; }
  bool has_window(const std::string&) const override { return true; }
  void set_connected(bool) override {}
  void set_window(const std::string&, bool) override {}
  void send_output(const std::string&, const std::string&, std::uint64_t,
                   std::string_view data) override {
    std::string frame(data);
    benchmark::DoNotOptimize(frame.data());
    bytes += frame.size();
  }
  void emit(const std::string&, const std::string&, const nlohmann::json&) override {}
  Status<> leave_handoff() override { return Ok{}; }
  Status<> leave_exit() override { return Ok{}; }
  std::atomic<std::uint64_t> bytes{0};
};

// Runs one road over the corpus and waits until its merge thread has ended.
void run_road(const std::string& corpus, stream::OutputRoadSinks sinks,
              stream::OutputRoadOptions options) {
  auto promise = std::make_shared<std::promise<void>>();
  auto ended = promise->get_future();
  struct Token {
    std::shared_ptr<std::promise<void>> p;
    ~Token() { p->set_value(); }
  };
  auto token = std::make_shared<Token>();
  token->p = promise;
  auto pump = std::move(sinks.pump);
  sinks.pump = [pump = std::move(pump), token](std::string_view text) { pump(text); };
  token.reset();
  if (!stream::spawn_output_road("bench", std::make_unique<CorpusReader>(corpus), nullptr,
                                 std::move(sinks), std::move(options))) {
    std::fprintf(stderr, "could not start the road\n");
    std::exit(1);
  }
  ended.wait();
}

void bm_road_with(benchmark::State& state, const Corpus* corpus, bool with_device,
                  bool scanners = false) {
  auto link = std::make_shared<CountingLink>();
  auto core = host::host_core_new(link);
  if (scanners) {
    host::tui_road_install(core->road);
    host::host_replies_road_install(core->road);
    host::terminal_notices_road_install(core->road);
    host::completion_road_install(core->road);
    sessions::cwd_follow_road_install(core->road);
  }
  {
    state::TerminalSession record;
    record.id = "bench";
    record.project_id = "p";
    record.status = "running";
    host::NamedGuard guard(core->desktop_state_lock);
    core->desktop_state.sessions.emplace(
        "bench", sessions::pty_session_new(record, nullptr, {}, nullptr, 160, 50, std::nullopt));
    (void)host::windows_rebind_label(core->desktop_state.windows, "w", "p");
    host::windows_add_to_set(core->desktop_state.windows, "w", "bench");
  }
  auto device = remote::remote_client_connect(*core, "c");
  if (with_device) {
    remote::remote_client_authenticate(*core, "c", "dev");
    remote::remote_client_set_attached(*core, "c", "bench", true);
  }
  std::uint64_t device_bytes = 0;
  for (auto _ : state) {
    stream::OutputRoadSinks sinks;
    sinks.pump = [&core](std::string_view text) {
      stream::terminal_output_pump(*core, "bench", std::string(text));
    };
    run_road(corpus->bytes, std::move(sinks), {});
    state.PauseTiming();
    while (auto message = device.try_recv()) device_bytes += message->size();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes.size()));
  state.counters["window_bytes"] = static_cast<double>(link->bytes.load()) / state.iterations();
  state.counters["device_bytes"] = static_cast<double>(device_bytes) / state.iterations();
}

void bm_road(benchmark::State& state, const Corpus* corpus) { bm_road_with(state, corpus, true); }

// The same with the scanners' hooks.
void bm_road_scanners(benchmark::State& state, const Corpus* corpus) {
  bm_road_with(state, corpus, true, true);
}

// The same with the window only: what the device's message writing costs.
void bm_road_window_only(benchmark::State& state, const Corpus* corpus) {
  bm_road_with(state, corpus, false);
}

// The whole pump the host assembles, into a plain session or a launcher session whose command was
// adopted (every chunk is searched for its marker, which never comes).
void bm_launcher_with(benchmark::State& state, const Corpus* corpus, bool adopted) {
  auto link = std::make_shared<CountingLink>();
  auto core = host::host_core_new(link);
  state::host_assemble_core(*core);
  {
    state::TerminalSession record;
    record.id = "bench";
    record.project_id = "p";
    record.status = "running";
    auto session = sessions::pty_session_new(record, nullptr, {}, nullptr, 160, 50, std::nullopt);
    if (adopted) {
      session.launcher.state = stream::LauncherState::Adopted;
      session.launcher.adopted_pid = 4242;
      session.launcher.token = "Zq4pXw9LmT2vB7sK";
    }
    host::NamedGuard guard(core->desktop_state_lock);
    core->desktop_state.sessions.emplace("bench", std::move(session));
    (void)host::windows_rebind_label(core->desktop_state.windows, "w", "p");
    host::windows_add_to_set(core->desktop_state.windows, "w", "bench");
  }
  for (auto _ : state) {
    stream::OutputRoadSinks sinks;
    sinks.pump = [&core](std::string_view text) {
      stream::terminal_output_pump(*core, "bench", std::string(text));
    };
    run_road(corpus->bytes, std::move(sinks), {});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes.size()));
  state.counters["window_bytes"] = static_cast<double>(link->bytes.load()) / state.iterations();
}

void bm_launcher_plain(benchmark::State& state, const Corpus* corpus) {
  bm_launcher_with(state, corpus, false);
}

void bm_launcher_adopted(benchmark::State& state, const Corpus* corpus) {
  bm_launcher_with(state, corpus, true);
}

void bm_copy(benchmark::State& state, const Corpus* corpus) {
  std::string copy;
  std::uint64_t copied = 0;
  for (auto _ : state) {
    stream::OutputRoadSinks sinks;
    sinks.pump = [&](std::string_view text) {
      copy.assign(text);
      copied += copy.size();
    };
    stream::OutputRoadOptions options;
    options.make_filter = [] { return std::make_unique<stream::IdentityOutputFilter>(); };
    run_road(corpus->bytes, std::move(sinks), std::move(options));
  }
  benchmark::DoNotOptimize(copied);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  auto dir = pellora::bench::make_bench_dir("PELLORA_BENCH_DIR", "pellora-road-bench");
  if (!dir) return 1;
  const bool made = make_corpora(*dir);
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (!made) {
    std::fprintf(stderr, "could not record the corpora (needs script, yes, head and vim)\n");
    return 1;
  }
  for (const auto& corpus : corpora()) {
    benchmark::RegisterBenchmark(("road/" + corpus.name).c_str(), bm_road, &corpus)->UseRealTime();
    benchmark::RegisterBenchmark(("road-window-only/" + corpus.name).c_str(), bm_road_window_only,
                                 &corpus)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("road-scanners/" + corpus.name).c_str(), bm_road_scanners,
                                 &corpus)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("copy/" + corpus.name).c_str(), bm_copy, &corpus)->UseRealTime();
    if (corpus.name != "build-log") continue;
    benchmark::RegisterBenchmark(("launcher-plain/" + corpus.name).c_str(), bm_launcher_plain,
                                 &corpus)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("launcher-adopted/" + corpus.name).c_str(), bm_launcher_adopted,
                                 &corpus)
        ->UseRealTime();
  }
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  std::printf("\n%-12s %10s %10s %10s %12s %10s %8s %8s %9s\n", "corpus", "bytes", "road MB/s",
              "window MB/s", "scanned MB/s", "copy MB/s", "ratio", "window", "scanned");
  for (const auto& corpus : corpora()) {
    const auto road = reporter.times.find("road/" + corpus.name);
    const auto window = reporter.times.find("road-window-only/" + corpus.name);
    const auto scanned = reporter.times.find("road-scanners/" + corpus.name);
    const auto copy = reporter.times.find("copy/" + corpus.name);
    if (road == reporter.times.end() || copy == reporter.times.end() ||
        window == reporter.times.end() || scanned == reporter.times.end()) {
      continue;
    }
    // Adjusted real times are per iteration in the default unit (ns).
    auto rate = [&](double ns) { return corpus.bytes.size() / (ns * 1e-9) / 1e6; };
    const double road_mbs = rate(road->second);
    const double window_mbs = rate(window->second);
    const double scanned_mbs = rate(scanned->second);
    const double copy_mbs = rate(copy->second);
    // ratio and window: over the copy; scanned: the scanners' road over the neutral road.
    std::printf("%-12s %10zu %10.1f %10.1f %12.1f %10.1f %8.3f %8.3f %9.3f\n", corpus.name.c_str(),
                corpus.bytes.size(), road_mbs, window_mbs, scanned_mbs, copy_mbs,
                road_mbs / copy_mbs, window_mbs / copy_mbs, scanned_mbs / road_mbs);
  }
  const auto plain = reporter.times.find("launcher-plain/build-log");
  const auto adopted = reporter.times.find("launcher-adopted/build-log");
  if (plain != reporter.times.end() && adopted != reporter.times.end()) {
    const double bytes = static_cast<double>(corpora().front().bytes.size());
    std::printf("\nlauncher (build-log, whole pump): plain %.1f MB/s, adopted %.1f MB/s, "
                "adopted/plain time %.3f\n",
                bytes / (plain->second * 1e-9) / 1e6, bytes / (adopted->second * 1e-9) / 1e6,
                adopted->second / plain->second);
  }
  return 0;
}
