/*
 * Sets up what the supervision tests share: a data folder and a mark in the environment, a real
 * keeper, an app played by the test process, and the starts that the recorder wrote down. A test
 * starts a keeper, attaches with attach_app, spawns shells through that client and drops it, then
 * polls with wait_starts until the relaunched binary has left its file in the data folder. The
 * environment is changed for the whole process, so SetUp saves the old values and TearDown puts
 * them back.
 */
#include "supervision_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "keeper/host_files.h"

namespace pellora::supervision_test {

namespace fs = std::filesystem;

void SupervisionTest::SetUp() {
  SessionsTest::SetUp();
  fs::create_directories(data_dir());
  const std::pair<const char*, std::string> values[] = {{"PELLORA_DATA_DIR", data_dir()},
                                                        {"SUPERVISION_TEST_MARK", kKeeperMark}};
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name);
    // The old value is saved before it is overwritten, with nullopt for a variable that was unset,
    // so that TearDown can tell unset from empty.
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
}

void SupervisionTest::TearDown() {
  SessionsTest::TearDown();
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

// The path of the running test binary, so that a keeper relaunching "the app" starts this program
// again and main turns to the recorder. It is empty if the link cannot be read.
std::string recorder_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

std::vector<RecordedStart> SupervisionTest::recorded_starts() const {
  std::vector<std::pair<fs::file_time_type, RecordedStart>> found;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The recorder writes to "relaunched-12.txt.tmp" and then renames it; that name's extension is
    // ".tmp", so a half-written file is passed over.
    if (name.rfind("relaunched-", 0) != 0 || it->path().extension() != ".txt") continue;
    RecordedStart start;
    // 11 is the length of "relaunched-", and atol stops at the dot: "relaunched-4321.txt" gives
    // 4321.
    start.pid = static_cast<pid_t>(std::atol(name.c_str() + 11));
    std::istringstream in(keeper_test::read_file(it->path().string()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("mark=", 0) == 0) {
        start.mark = line.substr(5);
      } else {
        start.args.push_back(line);
      }
    }
    found.emplace_back(fs::last_write_time(it->path(), ec), std::move(start));
  }
  // A folder is listed in no set order, so the starts are put in order of writing, oldest first.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RecordedStart> out;
  for (auto& [time, start] : found) out.push_back(std::move(start));
  return out;
}

// Returns true at count starts or more, so a test that needs an exact number has to check the size
// afterwards.
bool SupervisionTest::wait_starts(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (recorded_starts().size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<std::string> SupervisionTest::keeper_env() const {
  auto env = folders_->keeper_env();
  env.push_back("PELLORA_DATA_DIR=" + data_dir());
  env.push_back(fmt::format("SUPERVISION_TEST_MARK={}", kKeeperMark));
  return env;
}

std::optional<pid_t> SupervisionTest::start_keeper_from_copy() {
  auto pid = keeper::keeper_start(false, keeper_test::pellora_exe());
  if (!pid) return std::nullopt;
  // The space after the pid matters: without it, pid 12 would also match a line about pid 123.
  if (!wait_log(fmt::format("listening pid={} ", *pid))) return std::nullopt;
  return *pid;
}

std::unique_ptr<Client> SupervisionTest::attach_app(const std::string& exe,
                                                    std::vector<std::string> relaunch,
                                                    Control::Welcome* welcome) {
  Control::Hello hello;
  hello.protocol = wire::kKeeperProtocol;
  hello.role = wire::KeeperRole::App;
  hello.pid = keeper_test::own_pid();
  hello.exe = exe;
  hello.relaunch = std::move(relaunch);
  // A keeper that is not reachable yet or answers busy is tried again every 20 ms with a new
  // connection, for about 30 s. The deadline is checked after an attempt, so at least one is made.
  const auto deadline = Clock::now() + 30s;
  for (;;) {
    auto client = std::make_unique<Client>(folders_->socket_path());
    if (client->connected() && client->send(Control{hello})) {
      auto got = client->read_until([](const wire::KeeperFrame& frame) {
        return keeper_test::control_as<Control::Welcome>(frame) ||
               keeper_test::control_as<Control::Busy>(frame);
      });
      if (got) {
        if (const auto* w = keeper_test::control_as<Control::Welcome>(client->frames[*got])) {
          if (welcome) *welcome = *w;
          return client;
        }
      }
    }
    if (Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<std::uint32_t> SupervisionTest::spawn_bash(Client& app, const std::string& id,
                                                         std::uint64_t req) {
  // With --norc bash skips the user's startup file, which could otherwise change what the tests
  // read.
  auto spawned = app.spawn(keeper_test::spawn_of(req, id, {"bash", "--norc", "-i"}, *folders_));
  if (!spawned) return std::nullopt;
  return spawned->pid;
}

std::optional<pid_t> parent_of(pid_t pid) {
  const std::string stat = keeper_test::read_file(fmt::format("/proc/{}/stat", pid));
  // The process name stands in parentheses and may itself hold spaces or a ")", so the last one is
  // sought: "12 (a) b) S 7" leaves "S 7", the state and then the parent. An empty read, as for a
  // process that is gone, has none and gives nullopt.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  if (!(in >> state >> parent)) return std::nullopt;
  return parent;
}

}  // namespace pellora::supervision_test
