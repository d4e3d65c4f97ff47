// The desktop view a window gets with every "desktop-state" broadcast: state_for_window and its JSON
// text for a workspace of 200 sessions in 20 projects and 50 paired devices (10 of them connected,
// each viewing a few sessions), against dumping an equal document that is already built. The
// closing line gives the cost of building the view as a ratio.

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "host/view/desktop_view.h"
#include "host/core/host_core.h"
#include "host/records/record_json.h"
#include "host/core/window_registry.h"
#include "host/road/viewports.h"

namespace {

using namespace pellora;

// The sizes fit together: 200 sessions over 20 projects make 10 per project, and the 10 connected
// devices view 3 sessions each, so 30 of the 200 have a viewer.
constexpr int kSessions = 200;
constexpr int kProjects = 20;
constexpr int kDevices = 50;
constexpr int kConnected = 10;

// Fills a new core directly, without going through the host's operations. Each call returns an
// independent workspace of the same shape, so the two benchmarks share no state.
std::shared_ptr<host::HostCore> workspace() {
  auto core = host::host_core_new();
  core->default_terminal_probe = [] { return false; };
  const auto now = std::chrono::steady_clock::now();
  // The clock is frozen at the instant the viewport claims below are made with, so a claim's age
  // is zero however long the benchmark runs.
  core->monotonic_now = [now] { return now; };
  {
    // This lock is released at the end of the block, before the one for the remote clients is
    // taken, so the two are not nested here.
    host::NamedGuard guard(core->desktop_state_lock);
    auto& ds = core->desktop_state;
    auto& stored = ds.store.state;
    for (int p = 0; p < kProjects; ++p) {
      state::Project project;
      project.id = fmt::format("project-{:02}", p);
      project.name = fmt::format("Project {}", p);
      project.path = "/tmp";
      project.persistent = true;
      project.created_at = "2026-01-01T00:00:00+00:00";
      stored.projects.push_back(project);
      // The order list holds ids only, and gets them in the same sequence as the projects
      // themselves.
      stored.project_order.push_back(project.id);
    }
    for (int d = 0; d < kDevices; ++d) {
      state::StoredDevice device;
      device.entry.id = fmt::format("device-{:02}", d);
      device.entry.name = fmt::format("Phone {}", d);
      device.entry.platform = d % 2 ? "ios" : "android";
      device.entry.added_at = "2026-01-01T00:00:00+00:00";
      device.entry.last_seen_at = "2026-01-02T00:00:00+00:00";
      stored.devices.push_back(device);
    }
    for (int s = 0; s < kSessions; ++s) {
      state::TerminalSession record;
      record.id = fmt::format("session-{:03}", s);
      // Sessions are dealt out in turn: 0, 20, 40 and so on up to 180 belong to project-00.
      record.project_id = fmt::format("project-{:02}", s % kProjects);
      record.title = fmt::format("bash — ~/work/{}", s);
      record.cwd = fmt::format("/home/user/work/{}", s);
      record.shell_id = "bash";
      record.status = "running";
      // The index is read as seconds, so the times are distinct and rise with it: session 125 gets
      // 00:02:05.
      record.created_at = fmt::format("2026-01-01T00:{:02}:{:02}+00:00", s / 60, s % 60);
      // The record is passed without a move because its id is still needed for the map and the
      // order list below.
      auto live = sessions::pty_session_new(record, nullptr, sessions::InputQueue{}, nullptr, 120, 30,
                                            std::nullopt);
      // Three neighbouring sessions go to each device: session 7 is claimed by device-02, and
      // session 29, the last one, by device-09.
      if (s < kConnected * 3) {
        stream::viewport_claim(live, sessions::ViewerKey::remote(fmt::format("device-{:02}", s / 3)),
                               80, 24, now);
      }
      ds.sessions.emplace(record.id, std::move(live));
      ds.session_order.push_back(record.id);
    }
    (void)host::windows_rebind_label(ds.windows, "main", "project-00");
    host::windows_note_label(ds.windows, "main", host::kOriginHost);
    // A valid choice, since session 0 falls into project-00 (0 % 20), the project that window
    // "main" was just bound to.
    ds.selected_sessions["project-00"] = "session-000";
  }
  {
    host::NamedGuard guard(core->remote_clients_lock);
    for (int c = 0; c < kConnected; ++c) {
      auto& entry = core->remote_clients.by_client_id[fmt::format("client-{}", c)];
      // The same ids as in the viewport claims above, so the devices that view sessions are the
      // ones that count as connected.
      entry.device_id = fmt::format("device-{:02}", c);
      // The clock is an optional function; without one the time of the last message is 0.
      entry.last_message_ms = core->clock ? core->clock() : 0;
    }
  }
  return core;
}

// The workspace is made once, outside the timing. Each iteration then pays for collecting the
// view, turning it into a JSON value and writing the text.
void BM_StateForWindowDump(benchmark::State& state) {
  auto core = workspace();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto view = host::state_for_window(*core, "main");
    std::string text = state::dump_compact(state::to_value(view));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateForWindowDump)->UseRealTime();

void BM_PlainDump(benchmark::State& state) {
  auto core = workspace();
  // View and JSON value are made once before the loop, so only the writing of the text is timed.
  const nlohmann::json document = state::to_value(host::state_for_window(*core, "main"));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = state::dump_compact(document);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Reported by both benchmarks, so that the two text sizes can be compared before trusting the
  // ratio.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlainDump)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const double view = reporter.times["BM_StateForWindowDump"];
  const double plain = reporter.times["BM_PlainDump"];
  if (view > 0 && plain > 0) {
    // Nanoseconds divided by 1e3 give microseconds: 400,000 ns against 100,000 ns prints 400.0 us,
    // 100.0 us and ratio 4.00.
    std::printf("desktop view (%d sessions, %d devices): %.1f us built and dumped, %.1f us plain dump; "
                "ratio %.2f\n",
                kSessions, kDevices, view / 1e3, plain / 1e3, view / plain);
  }
  return 0;
}
