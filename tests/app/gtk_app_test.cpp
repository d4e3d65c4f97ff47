// The desktop app on a real display (Xvfb) and session bus: its windows, page, typing and
// lifecycle with a real host, keeper and bash; the resize band and geometry reports against a
// scripted host; the file manager's ShowItems against a D-Bus mock. Run by run_with_display.sh; a
// probe skips everything where no display, bus or X tools are at hand.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/client_settings.h"
#include "host_fixture.h"
#include "loop_fixture.h"
#include "platform/desktop_open.h"

namespace pellora::app_test {
namespace {

using Clock = std::chrono::steady_clock;
using host_main_test::HostFolders;
using keeper_test::Process;
using keeper_test::read_file;

// The output of a shell command line, or none when it failed.
// X tools read window names in the locale's character set: UTF-8, for the em dash of the titles.
std::optional<std::string> run(const std::string& command) {
  const std::string line = "export LC_ALL=C.UTF-8; " + command;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

bool on_path(const char* program) {
  return run(fmt::format("command -v {} >/dev/null 2>&1 && echo yes", program)).value_or("") == "yes\n";
}

// Why this machine cannot run the display tests, if it cannot.
std::optional<std::string> display_missing() {
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) return fmt::format("{} is unset (run under run_with_display.sh)", name);
  }
  for (const char* tool : {"xdotool", "xprop", "xwininfo", "import", "convert"}) {
    if (!on_path(tool)) return fmt::format("{} is not installed", tool);
  }
  return std::nullopt;
}

template <class F>
bool wait_until(F done, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A project window's title, "<project> — Pellora" (the search ignores case, and the GDK leader
// window is called "pellora").
constexpr const char* kProjectWindow = "^.+ .+ Pellora$";

struct XWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

int field(const std::string& text, std::string_view name) {
  auto at = text.find(name);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

std::optional<XWindow> x_window(const std::string& id) {
  auto info = run("xwininfo -id " + id);
  if (!info) return std::nullopt;
  return XWindow{id, field(*info, "Absolute upper-left X:"), field(*info, "Absolute upper-left Y:"),
                 field(*info, "Width:"), field(*info, "Height:")};
}

// The first mapped window whose name matches the regular expression.
std::optional<XWindow> find_window(const std::string& name, std::chrono::milliseconds timeout = 90s) {
  std::optional<XWindow> found;
  wait_until(
      [&] {
        auto ids = run(fmt::format("xdotool search --onlyvisible --name '{}'", name));
        if (!ids || ids->empty()) return false;
        found = x_window(ids->substr(0, ids->find('\n')));
        return found.has_value();
      },
      timeout);
  return found;
}

// The colour of one screen pixel, as "#rrggbb".
std::string screen_pixel(int x, int y, const std::string& folder) {
  const std::string shot = folder + "/screen.png";
  if (!run(fmt::format("import -window root '{}'", shot))) return "no screenshot";
  auto text = run(fmt::format("convert '{}' -crop 1x1+{}+{} txt:-", shot, x, y));
  if (!text) return "unreadable";
  // "0,0: (18,19,21)  #121315  srgb(18,19,21)" after a header line that starts with "#".
  auto at = text->find("  #");
  return at == std::string::npos ? *text : text->substr(at + 2, 7);
}

// The background of the built-in light terminal scheme, as screen_pixel writes a colour.
std::string light_terminal_background() {
  const auto table = nlohmann::json::parse(read_file(PELLORA_SOURCE_DIR "/src/host/stream/terminal-schemes.json"));
  const auto id = table.at("defaultLightSchemeId").get<std::string>();
  for (const auto& scheme : table.at("schemes")) {
    if (scheme.at("id") != id) continue;
    std::string colour = scheme.at("background").get<std::string>();
    for (auto& c : colour) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return colour;
  }
  return "no light scheme";
}

// A running process whose arguments hold `flag` followed by `value`; none when there is none.
std::optional<pid_t> process_with_argument(const std::string& flag, const std::string& value) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path().string() + "/cmdline");
    std::vector<std::string> args;
    for (std::size_t at = 0; at < cmdline.size();) {
      const auto end = cmdline.find('\0', at);
      args.push_back(cmdline.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == flag && args[i + 1] == value) return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The exit code of a child that is not a Process of this test (one adopted as its subreaper).
std::optional<int> wait_adopted(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return code;
}

std::vector<std::string> display_env() {
  std::vector<std::string> env{"PELLORA_SYNC_DEBUG=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1",
                               "LANG=C.UTF-8"};
  for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY"}) {
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  }
  return env;
}

// Keeps every line of a log that holds `needle`, even when a later writer empties the file.
class LogCatch {
 public:
  LogCatch(std::string path, std::string needle)
      : path_(std::move(path)), needle_(std::move(needle)), thread_([this] { run(); }) {}
  ~LogCatch() {
    stop_ = true;
    thread_.join();
  }
  // The whole lines seen so far (time-stamped, so each once).
  std::string caught() {
    std::lock_guard lock(mutex_);
    return caught_;
  }
  std::size_t count() { return host_main_test::count_of(caught(), needle_); }

 private:
  void run() {
    while (!stop_) {
      const std::string text = read_file(path_);
      for (std::size_t at = text.find(needle_); at != std::string::npos; at = text.find(needle_, at + 1)) {
        const auto end = text.find('\n', at);
        if (end == std::string::npos) break;  // not whole yet
        const auto begin = text.rfind('\n', at);
        const std::string line = text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin + 1));
        std::lock_guard lock(mutex_);
        if (caught_.find(line) == std::string::npos) caught_ += line + "\n";
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::string path_, needle_;
  std::mutex mutex_;
  std::string caught_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = display_missing()) GTEST_SKIP() << *missing;
  }
  void TearDown() override { host_main_test::kill_processes_inside(folders_.base()); }

  // What the started programs printed, for failure messages.
  std::string outputs() const {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator(folders_.base())) {
      if (entry.path().extension() == ".out") out += entry.path().filename().string() + ":\n" + read_file(entry.path());
    }
    return out;
  }

  HostFolders folders_;
};

// ---- the app with a real host, keeper and bash ----

TEST_F(DisplayTest, RealHostWindowPageTypingSecondStartHostLossRestartAndClose) {
  ASSERT_TRUE(app::save_client_dont_ask_file(folders_.data() + "/pellora/client.json"));
  const std::string log = folders_.log_path();
  LogCatch started(log, "started the host pid=");
  LogCatch ready(log, "page ready label=terminal-");
  // Once per load: the page has drawn its pane, so its key handlers are in place.
  LogCatch panes(log, "page pane label=terminal-");
  Process app = host_main_test::start_pellora(folders_, {"--keep-environment"}, display_env());

  // A frameless 1320 x 820 window titled after its project, at least 680 x 560.
  auto window = find_window(kProjectWindow);
  ASSERT_TRUE(window) << outputs() << read_file(log);
  EXPECT_EQ(window->width, 1320);
  EXPECT_EQ(window->height, 820);
  const std::string props = run("xprop -id " + window->id).value_or("");
  EXPECT_NE(props.find("program specified minimum size: 680 by 560"), std::string::npos) << props;
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0"), std::string::npos) << props;
  EXPECT_TRUE(wait_until([&] { return !started.caught().empty(); }, 60s)) << read_file(log);

  // The page draws the project's first terminal: a pixel well inside it, below the prompt, takes
  // the background of the light terminal scheme (this desktop, on a bus of its own with no portal
  // and GTK's defaults, prefers no dark theme). Only the page paints it: until the page draws, the
  // window and the web view are #121315 throughout.
  const std::string background = light_terminal_background();
  std::string pane;
  EXPECT_TRUE(wait_until(
      [&] {
        pane = screen_pixel(window->x + window->width * 3 / 4, window->y + window->height * 3 / 4, folders_.base());
        return pane == background;
      },
      120s))
      << pane << " where the page draws its terminal on " << background << "\n" << read_file(log);

  // The page runs in a secure context with web locks.
  ASSERT_TRUE(keeper_test::wait_file_contains(log, "page ready label=terminal-", 90s)) << read_file(log);
  const std::string text = read_file(log);
  EXPECT_NE(text.find("secure=true locks=true"), std::string::npos) << text;
  // Its title bar is on the page's own light background too (the chrome follows the theme).
  std::string bar;
  EXPECT_TRUE(wait_until([&] {
    bar = screen_pixel(window->x + window->width - 200, window->y + 8, folders_.base());
    return bar == "#ECECEF";
  })) << bar;

  // Keys typed into the window reach bash in the project's first session.
  ASSERT_TRUE(keeper_test::wait_file_contains(log, "page pane label=", 90s)) << read_file(log);
  ASSERT_TRUE(run(fmt::format("xdotool windowfocus --sync {} type --delay 20 'touch \"$HOME/ok\"'", window->id)));
  ASSERT_TRUE(run("xdotool key Return"));
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(folders_.home() + "/ok"); }, 60s)) << read_file(log);

  // A second start hands over to this app and ends at once.
  Process second = host_main_test::start_pellora(folders_, {"--keep-environment"}, display_env());
  EXPECT_EQ(second.wait(60s), 0);

  // The host killed: the app starts another, and the page reloads.
  auto owners = host_main_test::wait_host_owners(folders_.headless_log(), 1);
  ASSERT_FALSE(owners.empty()) << read_file(folders_.headless_log());
  const pid_t first_host = owners.back();
  ASSERT_EQ(ready.count(), 1u) << ready.caught();
  ASSERT_TRUE(host_main_test::pin_host(first_host, folders_).signal(SIGKILL));
  owners = host_main_test::wait_host_owners(folders_.headless_log(), 2, 120s);
  ASSERT_EQ(owners.size(), 2u) << read_file(folders_.headless_log());
  const pid_t second_host = owners.back();
  EXPECT_TRUE(wait_until([&] { return ready.count() >= 2; }, 120s)) << ready.caught() << read_file(log);

  // Ctrl+Shift+F5 in the page restarts the app: it ends with 0 after starting its successor with
  // "--relaunched-from <pid>", which opens the project's window again from reopen.json on the same
  // host. This test adopts the successor, to see its exit code.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoSubreaper {
    ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_subreaper;
  LogCatch reopened(log, ", 1 to reopen");
  ASSERT_TRUE(wait_until([&] { return panes.count() >= 2; }, 120s)) << panes.caught() << read_file(log);
  auto reloaded = find_window(kProjectWindow);
  ASSERT_TRUE(reloaded);
  ASSERT_TRUE(run(fmt::format("xdotool windowfocus --sync {} key ctrl+shift+F5", reloaded->id)));
  const pid_t first_app = app.pid();
  std::optional<pid_t> successor;
  EXPECT_TRUE(wait_until([&] {
    successor = process_with_argument("--relaunched-from", std::to_string(first_app));
    return successor.has_value();
  })) << read_file(log);
  EXPECT_EQ(app.wait(60s), 0) << read_file(log);
  ASSERT_TRUE(successor) << outputs() << read_file(log);
  EXPECT_TRUE(wait_until([&] { return reopened.count() >= 1; }, 90s)) << read_file(log);
  EXPECT_TRUE(wait_until([&] { return ready.count() >= 3; }, 90s)) << ready.caught() << read_file(log);
  EXPECT_TRUE(keeper_test::process_running(second_host));

  // The close button: the app ends with 0 and the host stays.
  auto reopened_window = find_window(kProjectWindow);
  ASSERT_TRUE(reopened_window) << read_file(log);
  ASSERT_TRUE(run(fmt::format("xdotool mousemove --sync {} {} click 1",
                              reopened_window->x + reopened_window->width - 22, reopened_window->y + 17)));
  EXPECT_EQ(wait_adopted(*successor, 60s), 0) << read_file(log);
  EXPECT_TRUE(keeper_test::process_running(second_host));
}

// ---- windows against a scripted host ----

class FakeHostWindows : public DisplayTest {
 protected:
  // The next geometry the app reports, skipping every other message.
  std::optional<wire::ObservedWindow> next_geometry(ScriptedHost& host, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto message = host.read_message(std::max(left, 1ms));
      if (!message) return std::nullopt;
      if (auto* g = std::get_if<wire::ClientMsg::Geometry>(&message->msg)) return g->observed;
    }
    return std::nullopt;
  }
  // The next geometry that differs from `before`. The app reports a window's geometry once it has
  // been still for a while, so the report of where a window stood before a gesture may come in
  // before the gesture's own, or be merged into it, depending on how busy the machine is.
  std::optional<wire::ObservedWindow> next_geometry_other_than(ScriptedHost& host, const wire::ObservedWindow& before,
                                                               std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto observed = next_geometry(host, std::max(left, 1ms));
      if (!observed || !(*observed == before)) return observed;
    }
  }
};

TEST_F(FakeHostWindows, ResizeBandWidensAndMovesReportOneGeometry) {
  host_main_test::EnvOverride env(folders_);
  ScriptedHost host(fmt::format("pellora-ui-{}", ::geteuid()));
  Process app = host_main_test::start_pellora(folders_, {}, display_env());
  ASSERT_TRUE(host.accept_hello(60s));
  ASSERT_TRUE(host.send(wire::HostMsg{welcome()}));
  wire::Placement placement;
  placement.size = {800, 600};
  placement.position = std::array<double, 2>{100, 100};
  ASSERT_TRUE(host.send(wire::HostMsg{wire::HostMsg::Open{
      7, wire::OpenWindow{"terminal-fake", "fake — Pellora", true, true, true, placement}}}));
  for (;;) {
    auto message = host.read_message(60s);
    ASSERT_TRUE(message);
    if (auto* opened = std::get_if<wire::ClientMsg::Opened>(&message->msg)) {
      EXPECT_EQ(opened->request, 7u);
      EXPECT_TRUE(std::holds_alternative<wire::OpenOutcome::Window>(opened->outcome.outcome));
      break;
    }
  }
  auto window = find_window("^fake .+ Pellora$");
  ASSERT_TRUE(window) << outputs();
  ASSERT_EQ(window->width, 800);
  wire::ObservedWindow opened_at;
  opened_at.x = 100;
  opened_at.y = 100;
  opened_at.width = 800;
  opened_at.height = 600;
  opened_at.scale_factor = 1.0;

  // A press 3 px inside the right edge and a drag of 100 px widen the window by 100. One xdotool
  // run for the whole drag, so that its steps follow each other well within the app's quiet period.
  const int edge_x = window->x + window->width - 3;
  const int mid_y = window->y + window->height / 2;
  std::string drag = fmt::format("xdotool mousemove --sync {} {} mousedown 1", edge_x, mid_y);
  for (int step = 1; step <= 10; ++step) drag += fmt::format(" mousemove --sync {} {}", edge_x + 10 * step, mid_y);
  ASSERT_TRUE(run(drag + " mouseup 1"));
  EXPECT_TRUE(wait_until([&] {
    auto now = x_window(window->id);
    return now && now->width == 900;
  })) << x_window(window->id).value_or(XWindow{}).width;
  auto widened = next_geometry_other_than(host, opened_at, 30s);
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->x, 100);
  EXPECT_EQ(widened->width, 900u);
  EXPECT_EQ(widened->height, 600u);

  // Five moves 100 ms apart: one report, about 500 ms after the last, in physical pixels.
  std::string moves = "xdotool";
  for (int i = 1; i <= 5; ++i) {
    moves += fmt::format(" windowmove --sync {} {} {}", window->id, 100 + 20 * i, 120);
    if (i < 5) moves += " sleep 0.1";  // the pace of the user's moves
  }
  ASSERT_TRUE(run(moves));
  const Clock::time_point last_move = Clock::now();
  auto moved = next_geometry_other_than(host, *widened, 30s);
  const auto reported = Clock::now();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 200);
  EXPECT_EQ(moved->y, 120);
  EXPECT_EQ(moved->width, 900u);
  EXPECT_DOUBLE_EQ(moved->scale_factor, 1.0);
  EXPECT_GE(reported - last_move, 450ms);
  // Nothing more follows the burst.
  EXPECT_FALSE(next_geometry(host, 1500ms));
}

// ---- the file manager ----

TEST_F(DisplayTest, ShowItemAsksTheFileManagerForTheFile) {
  if (!std::filesystem::exists("/usr/bin/python3") ||
      !run("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null && echo ok")) {
    GTEST_SKIP() << "python3-dbusmock is not installed";
  }
  const std::string calls = folders_.base() + "/filemanager.log";
  std::vector<std::string> env = folders_.env();
  env.push_back(fmt::format("DBUS_SESSION_BUS_ADDRESS={}", std::getenv("DBUS_SESSION_BUS_ADDRESS")));
  Process mock({"/usr/bin/python3", "-m", "dbusmock", "--session", "-l", calls, "org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
               env, folders_.base() + "/dbusmock.out");
  const std::string add =
      "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
      "--method org.freedesktop.DBus.Mock.AddMethod org.freedesktop.FileManager1 ShowItems ass '' '' "
      ">/dev/null 2>&1 && echo ok";
  ASSERT_TRUE(wait_until([&] { return run(add).value_or("") == "ok\n"; }, 60s));

  const std::string file = folders_.home() + "/a b.txt";
  std::ofstream(file) << "x";
  ASSERT_TRUE(platform::file_manager_show_item(file));
  EXPECT_TRUE(keeper_test::wait_file_contains(calls, "ShowItems", 30s));
  const std::string seen = read_file(calls);
  EXPECT_NE(seen.find(platform::file_uri_of(file)), std::string::npos) << seen;
  EXPECT_NE(platform::file_uri_of(file).find("a%20b.txt"), std::string::npos);
}

}  // namespace
}  // namespace pellora::app_test
