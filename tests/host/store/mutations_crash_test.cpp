// Mutations that are killed part-way and a whole save seen through its system calls.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/store/state_mutations.h"
#include "mutations_fixture.h"
#include "probes.h"

namespace pellora::state::mutations_test {
namespace {

std::string project_id(long n) { return fmt::format("p{}", n); }

// A child keeps adding project N and reports "saved N" after each save; it is killed at a random
// moment. Every project it reported, and at most the one it was saving, is there at the next load.
TEST_F(MutationsTest, KilledWhileAddingProjectsLosesNoReportedOne) {
  (void)fresh_store();
  // The fixed seed repeats the same series of delays in each run with the same library.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> delay_ms(0, 50);
  long floor = 0;  // projects p1..p<floor> are saved
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // Each child loads what the previous kill left on disk, so the rounds build on one another
      // in a single state file.
      auto store = store_load_state(state_path(), options_);
      if (!store) ::_exit(1);
      // The loop has no normal end. The child leaves it by the kill or through _exit(1), which is
      // how the parent tells a failed save from a planned death.
      for (long n = floor + 1;; ++n) {
        auto order = store->state.project_order;
        order.push_back(project_id(n));
        Project p{project_id(n), fmt::format("Project {}", n), fmt::format("/nonexistent/{}", n), true,
                  std::nullopt, false};
        if (!store_upsert_project(*store, std::move(p), order)) ::_exit(1);
        const std::string line = fmt::format("saved {}\n", n);
        // The report goes out only after the save has returned. The other order would announce a
        // project that might not be on disk.
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own in round " << round;

    std::string reports;
    char buf[4096];
    // This ends at end of file, which needs both the parent's write end closed and the child dead.
    // What the child wrote before the kill can still be read from the pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // A child killed before its first report leaves this at the number already saved, so older
    // projects are still required.
    long reported = floor;
    std::istringstream lines(reports);
    for (std::string line; std::getline(lines, line);) {
      // getline reaches end of file only when the last line has no line feed. If "saved 10" is cut
      // to "saved 1" after "saved 9", the torn line is dropped and 9 stands.
      if (lines.eof()) break;  // a report torn by the kill does not count
      std::sscanf(line.c_str(), "saved %ld", &reported);
    }

    auto loaded = store_load_state(state_path(), options_);
    ASSERT_TRUE(loaded) << loaded.error();
    const auto& projects = loaded->state.projects;
    ASSERT_GE(static_cast<long>(projects.size()), reported) << "round " << round;
    // The kill can fall between a finished save and its report, so one more project is allowed.
    // After "saved 6" the file may hold 6 or 7 projects.
    ASSERT_LE(static_cast<long>(projects.size()), reported + 1) << "round " << round;
    for (std::size_t i = 0; i < projects.size(); ++i) {
      // The ids must run from p1 without a gap, a repeat or a change of order, which the count
      // alone would not show.
      ASSERT_EQ(projects[i].id, project_id(static_cast<long>(i) + 1)) << "round " << round;
    }
    // Taken from what was loaded and not from the reports, since an unreported project may be
    // there and the next child must start with the number after it.
    floor = static_cast<long>(projects.size());
  }
  for (const auto& name : durable_test::names_in(data())) {
    EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  }
}

// One line of strace's output: the call's name, its text and its result.
struct Call {
  std::string name;
  std::string text;
  long result = -1;
};

std::vector<Call> read_calls(const fs::path& log) {
  std::vector<Call> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto start = line.find_first_not_of("0123456789 ");  // after the pid
    auto paren = line.find('(', start);
    // The last " = " is used because the quoted arguments may contain the same text.
    auto eq = line.rfind(" = ");
    // Lines that are not a call with a result, such as signal notices, are passed over.
    if (start == std::string::npos || paren == std::string::npos || eq == std::string::npos) continue;
    Call c{line.substr(start, paren - start), line.substr(start), -1};
    // strtol stops at the first character that is not part of the number. For "812 fsync(5) = 0"
    // the name is fsync, the text starts at fsync and the result is 0, while "= -1 ENOENT" gives
    // -1.
    c.result = std::strtol(line.c_str() + eq + 3, nullptr, 10);
    calls.push_back(std::move(c));
  }
  return calls;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(MutationsTest, AWholeSaveSealsWritesFlushesRenamesAndFlushesTheFolder) {
  std::string why;
  if (!pellora::test_support::strace_can_trace(&why)) GTEST_SKIP() << why;
  // A state file holding a plain push grant: both saves (the load's and the change's) seal it.
  const std::string plain_grant = "plain-push-grant-0123456789";
  StateStore start = fresh_store();
  StoredDevice d;
  d.entry.id = "d1";
  d.push_grant = plain_grant;
  start.state.devices.push_back(d);
  {
    auto text = serialize_stored_state(start.state);
    ASSERT_TRUE(text);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the helper opens it.
    std::ofstream(state_path()) << *text;
  }
  const fs::path key = root_ / "helper-key" / "state.key";
  const fs::path log = root_ / "strace.log";
  // By default strace cuts strings to 32 characters, which could hide a plain grant inside a long
  // write, hence the large -s. With -f each line starts with a pid, which read_calls strips.
  auto run = durable_test::run_program(
      {"/usr/bin/strace", "-f", "-qq", "-s", "1000000", "-o", log.string(), "-e",
       "trace=open,openat,write,fsync,fdatasync,rename,renameat,renameat2,link,linkat", STATE_MUTATIONS_HELPER,
       "upsert", state_path().string(), key.string(), "p1", "/srv/p1"});
  std::vector<Call> calls = read_calls(log);
  ASSERT_EQ(run.status, 0) << run.out;

  // The quotes tie a match to a whole path argument. The target cannot match a temporary file's
  // name, and the folder cannot match a file inside it.
  const std::string target = "\"" + state_path().string() + "\"";
  const std::string temp_prefix = "\"" + state_path().string() + ".";
  const std::string folder = "\"" + data().string() + "\"";
  // The key is made once, before the first state file is written.
  std::size_t key_linked = calls.size();
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (has(calls[i].name, "link") && has(calls[i].text, "\"" + key.string() + "\"") && calls[i].result == 0) {
      key_linked = i;
      break;
    }
  }
  ASSERT_LT(key_linked, calls.size()) << "the key file was not linked into place";

  // A save has to pass through these phases in order and return to idle. The first flush puts the
  // content on disk before the rename gives it the real name, and the flush of the folder makes
  // the rename itself last.
  enum class Phase { idle, open, written, synced, renamed, folder_open };
  Phase phase = Phase::idle;
  long fd = -1;
  int saves = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const bool is_open = c.name == "open" || c.name == "openat";
    if (is_open && has(c.text, temp_prefix) && has(c.text, ".tmp\"")) {
      ASSERT_EQ(phase, Phase::idle) << "a new temporary file before the last save ended: " << c.text;
      EXPECT_TRUE(has(c.text, "O_EXCL")) << c.text;
      EXPECT_GT(i, key_linked) << "the state was written before its key existed";
      ASSERT_GE(c.result, 0) << c.text;
      // Descriptor numbers are reused, so fd follows the file of the current step: the temporary
      // file here, the folder after the rename.
      fd = c.result;
      phase = Phase::open;
    } else if (c.name == "write" && has(c.text, fmt::format("write({}, ", fd)) &&
               (phase == Phase::open || phase == Phase::written)) {
      EXPECT_FALSE(has(c.text, plain_grant)) << "a secret was written in the clear";
      // One save may take several writes, so this phase accepts more of them, and each is searched
      // for the plain grant.
      phase = Phase::written;
    } else if (c.name == "fsync" && has(c.text, fmt::format("fsync({})", fd))) {
      // The same call serves both flushes, and the phase tells which one it is. Only fsync counts:
      // an fdatasync would leave the phase at written and fail the rename check.
      if (phase == Phase::written) {
        phase = Phase::synced;
      } else if (phase == Phase::folder_open) {
        phase = Phase::idle;
        ++saves;
      } else {
        ADD_FAILURE() << "a flush out of order: " << c.text;
      }
    } else if (has(c.name, "rename") && has(c.text, temp_prefix) && has(c.text, target)) {
      ASSERT_EQ(phase, Phase::synced) << "renamed before the temporary file was flushed: " << c.text;
      ASSERT_EQ(c.result, 0) << c.text;
      phase = Phase::renamed;
    } else if (is_open && phase == Phase::renamed && has(c.text, folder) && has(c.text, "O_DIRECTORY")) {
      fd = c.result;
      phase = Phase::folder_open;
    }
  }
  EXPECT_EQ(phase, Phase::idle) << "the last save did not end with a flush of the folder";
  EXPECT_EQ(saves, 2) << "one save closes the load, one saves the change";

  // What landed is the change, with the grant sealed.
  std::ifstream in(state_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_FALSE(has(text, plain_grant));
  // Looking for the plain grant alone would also pass if the grant had been lost, so its sealed
  // form has to be present.
  EXPECT_TRUE(has(text, "\"pushGrant\": \"sealed:1:")) << text;
  EXPECT_TRUE(has(text, "\"/srv/p1\"")) << text;
}

}  // namespace
}  // namespace pellora::state::mutations_test
