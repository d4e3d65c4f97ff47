// The two runners of bench/road_e2e.sh; each prints "<bytes> <seconds>".
//
//   road_e2e_client raw FILE COLS ROWS
//       `cat FILE` on a fresh PTY (forkpty); the master read in 16 KiB reads until EIO. Seconds from
//       the fork to the end of output.
//   road_e2e_client road PELLORA FILE COLS ROWS
//       A host core whose keeper client starts PELLORA's copy as the keeper (on the folders of the
//       environment); `cat FILE` is created as a keeper session the way session creation makes
//       one, with its output road and the pump, and one window on a link that counts what it is
//       sent. Seconds from the spawn request to the last byte the window got.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/core/desktop_link.h"
#include "host/consoles/keeper_limits.h"
#include "host/sessions/keeper_link_registry.h"
#include "host/model/pty_session.h"
#include "host/sessions/sessions_create.h"
#include "host/core/host_core.h"
#include "host/core/window_registry.h"
#include "host/road/output_pump.h"

namespace {

using namespace pellora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run_raw(const char* file, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  const auto start = Clock::now();
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    ::execlp("cat", "cat", file, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(16384);
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: the child side is gone
    total += static_cast<unsigned long long>(n);
  }
  const auto end = Clock::now();
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  std::printf("%llu %.6f\n", total, seconds(end - start));
  return 0;
}

// The window: counts the bytes of its frames and notes when the last one came.
class CountingLink final : public host::DesktopLink {
 public:
  bool is_connected() const override { return true; }
  bool has_window(const std::string&) const override { return true; }
  void set_connected(bool) override {}
  void set_window(const std::string&, bool) override {}
  void send_output(const std::string&, const std::string&, std::uint64_t,
                   std::string_view data) override {
    std::string frame(data);
    bytes += frame.size();
    last_ns = Clock::now().time_since_epoch().count();
  }
  void emit(const std::string&, const std::string&, const nlohmann::json&) override {}
  Status<> leave_handoff() override { return Ok{}; }
  Status<> leave_exit() override { return Ok{}; }

  std::atomic<unsigned long long> bytes{0};
  std::atomic<Clock::rep> last_ns{0};
};

int run_road(const char* pellora, const char* file, std::uint16_t cols, std::uint16_t rows) {
  sessions::KeeperClientConfig config;
  config.keeper_source = pellora;
  sessions::keeper_client_config_set(config);
  auto link = std::make_shared<CountingLink>();
  auto core = host::host_core_new(link);
  if (!sessions::keeper_link_get(*core)) {
    std::fprintf(stderr, "no keeper\n");
    return 1;
  }
  state::TerminalSession record;
  record.id = "bench";
  record.project_id = "p";
  record.status = "running";
  {
    host::NamedGuard guard(core->desktop_state_lock);
    (void)host::windows_rebind_label(core->desktop_state.windows, "w", "p");
    host::windows_add_to_set(core->desktop_state.windows, "w", "bench");
  }
  sessions::SessionCommand command;
  command.argv = {"cat", file};
  command.env = {{"PATH", "/usr/bin:/bin"}};

  const auto start = Clock::now();
  auto created = sessions::sessions_create(*core, record, command, cols, rows, "{}");
  if (!created) {
    std::fprintf(stderr, "spawn: %s\n", created.error().c_str());
    return 1;
  }
  if (!created->hosted) {
    std::fprintf(stderr, "the session did not go to the keeper\n");
    return 1;
  }
  if (!stream::session_output_start(core, "bench", std::move(created->reader),
                                    created->grid_slot)) {
    std::fprintf(stderr, "could not start the output road\n");
    return 1;
  }
  (void)sessions::hosted_event_take(created->exit);
  // The exit can overtake the last output on its way through the road: wait until it is quiet.
  unsigned long long seen = link->bytes.load();
  for (;;) {
    std::this_thread::sleep_for(300ms);
    const unsigned long long now = link->bytes.load();
    if (now == seen) break;
    seen = now;
  }
  const Clock::time_point last{Clock::duration(link->last_ns.load())};
  std::printf("%llu %.6f\n", seen, seconds(last - start));
  std::fflush(stdout);

  // Close the session so the keeper, left without sessions and host, ends.
  sessions::LiveSession gone;
  {
    host::NamedGuard guard(core->desktop_state_lock);
    gone = std::move(core->desktop_state.sessions.at("bench"));
    core->desktop_state.sessions.clear();
  }
  if (gone.killer) (void)gone.killer->kill();
  gone = sessions::LiveSession{};
  {
    host::NamedGuard guard(core->pty_client_lock);
    core->pty_client.reset();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "raw" && argc == 5) {
    return run_raw(argv[2], static_cast<std::uint16_t>(std::atoi(argv[3])),
                   static_cast<std::uint16_t>(std::atoi(argv[4])));
  }
  if (mode == "road" && argc == 6) {
    return run_road(argv[2], argv[3], static_cast<std::uint16_t>(std::atoi(argv[4])),
                    static_cast<std::uint16_t>(std::atoi(argv[5])));
  }
  std::fprintf(stderr,
               "usage: road_e2e_client raw FILE COLS ROWS\n"
               "       road_e2e_client road PELLORA FILE COLS ROWS\n");
  return 2;
}
