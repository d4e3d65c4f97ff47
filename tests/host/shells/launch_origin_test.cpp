// The walk up the ancestors of a process, over made-up tables and over this test's own parents.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <ostream>

#include "host/shells/launch_origin.h"

namespace pellora::sessions {
// Checks which launcher is found by walking up the parents of a process: a named program, the
// system, or unknown when the chain breaks off. Most cases feed launch_origin_walk from a map
// through walk(), and the last test compares the real answer with this process's own parent.
// PrintTo has to stand in the namespace of LaunchOrigin, because GoogleTest finds it through the
// argument's type when it prints a failed comparison.
void PrintTo(const LaunchOrigin& origin, std::ostream* os) { *os << launch_origin_text(origin); }
}  // namespace pellora::sessions

namespace {

using namespace pellora::sessions;

// One row of a made-up process table, keyed by pid. Only the order of the start values matters; no
// value stands for a start that could not be read.
struct Proc {
  pid_t ppid;
  std::string name;
  std::optional<std::uint64_t> start;
};

// A pid without a row yields nullopt, which is how a vanished process looks to the walk.
LaunchOrigin walk(const std::map<pid_t, Proc>& procs, pid_t self = 10) {
  return launch_origin_walk(self, [&](pid_t pid) -> std::optional<OriginEntry> {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return OriginEntry{it->second.ppid, it->second.name, it->second.start};
  });
}

// A parent may not have started after its child: 9 with start 60 above 10 with start 50 must be a
// newer process under a reused number, while 50 and 50 pass. "pellora-host" is walked past as well
// as "pellora", so the skipped names share a prefix.
TEST(LaunchOrigin, WalksPastThisProgramToTheFirstOtherAncestor) {
  struct Case {
    const char* what;
    std::map<pid_t, Proc> procs;
    LaunchOrigin origin;
  } cases[] = {
      {"a terminal's shell",
       {{10, {9, "pellora", 50}}, {9, {8, "bash", 40}}, {8, {1, "gnome-terminal-", 30}}},
       LaunchOrigin::from_program("bash")},
      {"this program started by itself, started by the desktop session",
       {{10, {9, "pellora", 50}}, {9, {8, "pellora-host", 40}}, {8, {1, "gnome-shell", 30}}},
       LaunchOrigin::system()},
      {"the user's systemd", {{10, {9, "pellora", 50}}, {9, {1, "systemd", 40}}},
       LaunchOrigin::system()},
      {"a D-Bus activation", {{10, {9, "pellora", 50}}, {9, {1, "dbus-broker", 40}}},
       LaunchOrigin::system()},
      {"names are compared in lower case",
       {{10, {9, "pellora", 50}}, {9, {1, "KWin_Wayland", 40}}}, LaunchOrigin::system()},
      {"a program name is given in lower case",
       {{10, {9, "pellora", 50}}, {9, {1, "Code", 40}}}, LaunchOrigin::from_program("code")},
      {"a parent started in the same tick", {{10, {9, "pellora", 50}}, {9, {1, "zsh", 50}}},
       LaunchOrigin::from_program("zsh")},
      {"a parent that started later (a reused pid)",
       {{10, {9, "pellora", 50}}, {9, {1, "bash", 60}}}, LaunchOrigin::unknown()},
      {"a parent that is gone", {{10, {9, "pellora", 50}}}, LaunchOrigin::unknown()},
      {"no parent", {{10, {0, "pellora", 50}}}, LaunchOrigin::unknown()},
      {"an unknown start", {{10, {9, "pellora", std::nullopt}}, {9, {1, "bash", 40}}},
       LaunchOrigin::unknown()},
      {"an unknown start further up",
       {{10, {9, "pellora", 50}}, {9, {8, "pellora", 40}}, {8, {1, "bash", std::nullopt}}},
       LaunchOrigin::unknown()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk(c.procs), c.origin) << c.what;
  }
}

TEST(LaunchOrigin, SixteenOfThisProgramInARowAreUnknown) {
  // The process itself and its pellora parents, 1000 <- 999 <- ...
  std::map<pid_t, Proc> procs;
  // Pids 1000 down to 981, each the child of the next lower one. Equal starts pass the order
  // check, so only the length of the row can stop the walk.
  for (pid_t pid = 1000; pid > 980; --pid) procs[pid] = {pid - 1, "pellora", 100};
  procs[980] = {1, "fish", 50};
  // From 1000 there are nineteen pellora parents, 999 to 981, before fish; from 996 there are
  // fifteen, 995 to 981.
  EXPECT_EQ(walk(procs, 1000), LaunchOrigin::unknown());
  // Fifteen pellora parents are followed by an answer.
  EXPECT_EQ(walk(procs, 996), LaunchOrigin::from_program("fish"));
}

// The restart's log line carries this text after "launcher: ", so a changed form breaks the clean
// restart tests too.
TEST(LaunchOrigin, LogForms) {
  EXPECT_EQ(launch_origin_text(LaunchOrigin::system()), "System");
  EXPECT_EQ(launch_origin_text(LaunchOrigin::unknown()), "Unknown");
  EXPECT_EQ(launch_origin_text(LaunchOrigin::from_program("bash")), "Program(\"bash\")");
}

TEST(LaunchOrigin, ThisTestsOwnParent) {
  auto parent = process_stat(::getppid());
  ASSERT_TRUE(parent.has_value());
  std::string name = process_display_name(::getppid(), parent->comm);
  // Origins hold lower-case names, so the expected name is folded the same way. The cast matters
  // because tolower is undefined for negative char values.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  LaunchOrigin origin = launch_origin_describe();
  // What started this test isn't known beforehand, so the expectation follows its name. A parent
  // whose name begins with "pellora" is left unchecked, since the walk goes on to an ancestor not
  // looked up here.
  if (launch_origin_is_system_name(name)) {
    EXPECT_EQ(origin, LaunchOrigin::system());
  } else if (name.rfind("pellora", 0) != 0) {
    EXPECT_EQ(origin, LaunchOrigin::from_program(name));
  }
}

}  // namespace
