// The snapshot and the per-process readers against real processes, and the text parsers.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "host/shells/process_table.h"
#include "support.h"

namespace {

using namespace ptree_test;
using namespace pellora::sessions;
using Argv = std::vector<std::string>;

// Starts a program that stays until killed.
struct Sleeper {
  // A direct child of this test. Until the destructor waits for it, the system can't give its
  // number to another process.
  pid_t pid;
  explicit Sleeper(Argv argv) : pid(start_process(argv, {"PATH=/usr/bin:/bin"})) {}
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    // The kill has to come first, or this would last as long as the program does. Waiting also
    // removes the zombie, which would otherwise stay in later snapshots.
    wait_child(pid);
  }
};

// A name may itself hold spaces and parentheses, so the fields can be counted only from the last
// ")". In "42 (a) b) (c) R 9 ..." the name is "a) b) (c", R is the state and 9 the parent; the
// start time is the twentieth field after the name.
TEST(ProcessStatParse, TakesTheNameBetweenTheFirstOpenAndTheLastCloseParenthesis) {
  struct Case {
    std::string line;
    // No value marks a line the parser must refuse; ppid and start are not looked at then.
    std::optional<std::string> comm;
    pid_t ppid;
    std::uint64_t start;
  } cases[] = {
      {"42 (bash) S 7 42 42 34816 42 4194560 1 2 3 4 5 6 7 8 20 0 1 0 123456 9 10 11\n", "bash", 7,
       123456},
      {"42 (a) b) (c) R 9 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 77 1 1\n", "a) b) (c", 9, 77},
      {"42 (with space) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1 1", "with space", 1, 5},
      {"42 () Z 3 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 18446744073709551615 0", "", 3,
       18446744073709551615ull},
      {"42 (cut) S 1 1 1 0 -1 0 0", std::nullopt, 0, 0},       // no start field
      {"42 (x) S notanumber 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5 1", std::nullopt, 0, 0},
      {"42 noparen S 1", std::nullopt, 0, 0},
      {"", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto stat = process_stat_parse(c.line);
    ASSERT_EQ(stat.has_value(), c.comm.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->comm, *c.comm);
    EXPECT_EQ(stat->ppid, c.ppid);
    EXPECT_EQ(stat->start_ticks, c.start);
  }
}

// A quote only switches whether white space separates, and is itself dropped. In a\"b c" the
// backslash stays, the first quote opens, the space is kept and the last quote closes, which gives
// the single argument a\b c.
TEST(SplitCommandLine, QuotesToggleAndWhiteSpaceSeparates) {
  struct Case {
    std::string text;
    Argv args;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"prog \"two words\" x", {"prog", "two words", "x"}},
      {"prog \"\" x", {"prog", "", "x"}},         // a lone pair of quotes is an empty argument
      {"ab\"\"cd", {"abcd"}},                     // glued quotes add nothing
      {"a\\\"b c\"", {"a\\b c"}},                // a backslash does not escape the quote
      {"a\\b", {"a\\b"}},
      {"x\xC2\xA0y\nz\xE3\x80\x80w", {"x", "y", "z", "w"}},  // no-break space, line break, U+3000
      {"\"a b", {"a b"}},                          // an open quote runs to the end
      {"a\xFF b", {"a\xFF", "b"}},                 // a stray byte is kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_command_line(c.text), c.args) << c.text;
  }
}

TEST(ProcessTable, SnapshotListsALiveChildWithItsParentNameAndStart) {
  const auto before = std::chrono::system_clock::now();
  Sleeper sleeper({"/bin/sleep", "300"});
  const auto after = std::chrono::system_clock::now();
  // Between fork and exec the child still bears this test's name, so the snapshot has to wait
  // until "sleep" shows.
  ASSERT_TRUE(wait_until([&] {
    auto stat = process_stat(sleeper.pid);
    return stat && stat->comm == "sleep";
  }));

  auto table = process_table_snapshot();
  ASSERT_TRUE(table.contains(sleeper.pid));
  EXPECT_EQ(table.name(sleeper.pid), "sleep");
  EXPECT_EQ(table.parent(sleeper.pid), ::getpid());
  auto kids = table.children(::getpid());
  EXPECT_NE(std::find(kids.begin(), kids.end(), sleeper.pid), kids.end());
  EXPECT_TRUE(table.contains(::getpid()));
  EXPECT_GT(table.size(), 2u);

  // Ticks are 1/CLK_TCK s (10 ms here); the boot time is read to the microsecond.
  auto start = table.start_time(sleeper.pid);
  ASSERT_TRUE(start.has_value());
  // 30 ms is three ticks of slack: a start counted in whole ticks can come out slightly earlier
  // than the clock read before it.
  EXPECT_GE(*start, before - std::chrono::milliseconds(30));
  EXPECT_LE(*start, after + std::chrono::milliseconds(30));
  // Exactly equal, not just close: the snapshot and the single reader must turn the same ticks
  // into the same time.
  EXPECT_EQ(process_start_time(sleeper.pid), start);
}

// Built by hand with pid, parent, name and start. Of the children 11, 12 and 20 of pid 10 only 12
// is left, as the other two are marked as console hosts.
TEST(ProcessTable, ConsoleHostsAreNoChildren) {
  ProcessTable table;
  table.add(10, 1, "bash", 5);
  table.add(11, 10, "host", 6);
  table.add(12, 10, "vim", 7);
  table.add(13, 13, "self-parent", 7);
  table.add(14, 0, "orphan", 7);
  table.add_console_host(11);
  // Marked before it is added, so the mark must hold whichever call comes first.
  table.add_console_host(20);
  table.add(20, 10, "later-host", 8);
  EXPECT_TRUE(table.is_console_host(11));
  ASSERT_EQ(table.children(10).size(), 1u);
  EXPECT_EQ(table.children(10)[0], 12);
  // Pid 13 names itself as parent; listing it as its own child would send a walk down the tree
  // round in circles.
  EXPECT_TRUE(table.children(13).empty());
  // Parent 0 means no parent, so 14 is not listed under it.
  EXPECT_TRUE(table.children(0).empty());
  EXPECT_EQ(table.name(12), "vim");
  EXPECT_FALSE(table.name(99).has_value());
}

// Linux keeps at most 15 bytes of a process name, so the longer one must come from the
// executable's file name or from argv[0].
TEST(ProcessTable, LongNamesCutByTheKernelAreRestored) {
  TempDir dir;
  // A copy: the executable's own name is the long one.
  const std::string copy = dir.file("averyveryverylongname");
  std::filesystem::copy_file("/bin/sleep", copy);
  // A link: the executable is sleep, but argv[0] carries the long name.
  const std::string link = dir.file("anotherverylongprogram");
  std::filesystem::create_symlink("/bin/sleep", link);
  // A name of exactly 15 bytes that nothing longer begins with stays as it is.
  const std::string exact = dir.file("fifteen-letters");
  std::filesystem::copy_file("/bin/sleep", exact);

  // Declared after dir, so the three programs are killed before dir is destroyed.
  Sleeper a({copy, "300"});
  Sleeper b({link, "300"});
  Sleeper c({exact, "300"});
  // Waits for the cut forms, such as the 15 letters "averyveryverylo", so the snapshot really has
  // something to restore.
  ASSERT_TRUE(wait_until([&] {
    auto sa = process_stat(a.pid), sb = process_stat(b.pid), sc = process_stat(c.pid);
    return sa && sa->comm == "averyveryverylo" && sb && sb->comm == "anotherverylong" && sc &&
           sc->comm == "fifteen-letters";
  }));
  auto table = process_table_snapshot();
  EXPECT_EQ(table.name(a.pid), "averyveryverylongname");
  EXPECT_EQ(table.name(b.pid), "anotherverylongprogram");
  EXPECT_EQ(table.name(c.pid), "fifteen-letters");
}

TEST(ProcessCommandLine, ArgvIsKeptByteForByteAndTextIsQuotedWhereNeeded) {
  // The loop keeps sh itself running; a shell may replace itself with a lone last command, and the
  // arguments read would then be those of sleep. The words after the script are only its
  // parameters: an empty one, one with a space and one that isn't valid UTF-8.
  const Argv argv = {"/bin/sh", "-c", "while :; do sleep 1; done", "", "two words", "bad\xFFutf8"};
  Sleeper s(argv);
  ASSERT_TRUE(wait_until([&] { return process_argv(s.pid) == argv; }));
  // Quotes appear only around empty arguments and those with spaces. The stray byte becomes
  // U+FFFD, three bytes in UTF-8, so exact bytes are to be had from process_argv alone.
  EXPECT_EQ(process_command_line(s.pid),
            "/bin/sh -c \"while :; do sleep 1; done\" \"\" \"two words\" bad\xEF\xBF\xBDutf8");
  EXPECT_EQ(split_command_line(*process_command_line(s.pid)),
            (Argv{"/bin/sh", "-c", "while :; do sleep 1; done", "", "two words",
                  "bad\xEF\xBF\xBDutf8"}));
  // /bin/sh is often a link, and the reader reports the file it leads to.
  EXPECT_EQ(process_exe(s.pid), std::filesystem::canonical("/bin/sh").string());
}

TEST(ProcessCommandLine, VanishedProcessesHaveNothing) {
  pid_t pid = start_process({"/bin/true"}, {});
  // The child has to be waited for before the checks: a zombie still has its entry under /proc, so
  // process_stat could still find it.
  ASSERT_EQ(wait_child(pid), 0);
  EXPECT_FALSE(process_argv(pid).has_value());
  EXPECT_FALSE(process_command_line(pid).has_value());
  EXPECT_FALSE(process_start_time(pid).has_value());
  EXPECT_FALSE(process_stat(pid).has_value());
  EXPECT_FALSE(process_exe(pid).has_value());
}

}  // namespace
