/*
 * Drives the file functions through real folders, child processes and a system call trace, and
 * compares exact bytes, modes and error texts. Crash tests fork a writer, kill it with SIGKILL and
 * let the parent judge what is left on disk. The contents they use can be rebuilt from their own
 * first line, so one read tells a whole file from a torn one. A kill does not lose what the kernel
 * already holds, so the flush order is checked apart, by running durable_helper under strace.
 * Cases that depend on the user are skipped or run as nobody.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "probes.h"
#include "test_support.h"

namespace pellora::state {
namespace {

using durable_test::names_in;
using durable_test::run_program;
using durable_test::TempDir;
namespace fs = std::filesystem;

// Folds both failures, a read error (outer result) and a missing file (inner optional), into one
// marker, so a comparison prints it instead of dereferencing an empty result. It does not stop the
// test.
std::string read_or_die(const fs::path& p) {
  auto got = read_whole_file(p);
  if (!got || !*got) return "<unreadable>";
  return **got;
}

// ---------------------------------------------------------------- writing

TEST(DurableWrite, MakesPrivateFoldersAndFilesAndReplacesWhole) {
  TempDir tmp;
  const fs::path target = tmp / "a/b/pellora.json";
  // Neither `a` nor `b` exists yet. The longer first content matters: overwriting in place without
  // truncating would leave its tail behind "second".
  ASSERT_TRUE(durable_write(target, "first, and longer than the second"));
  ASSERT_TRUE(durable_write(target, "second"));
  EXPECT_EQ(read_or_die(target), "second");

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const fs::path& dir : {tmp / "a", tmp / "a/b"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  // The temporary file sat under another name, so a single name here shows it was renamed and not
  // copied.
  EXPECT_EQ(names_in(tmp / "a/b"), std::vector<std::string>{"pellora.json"});

  // An empty content is a real, empty file.
  ASSERT_TRUE(durable_write(target, ""));
  EXPECT_EQ(read_or_die(target), "");
}

// A folder that already exists where the program keeps its own files: its own private folder is
// used as it is, one others may only read or enter is tightened, and anything another user could
// have written to (or a symbolic link to elsewhere) is refused with nothing written in it.
TEST(EnsurePrivateFolder, ExistingFolders) {
  enum class Setup { Own, OwnReadable, GroupWritable, WorldWritable, ForeignOwner, Symlink, File };
  struct Case {
    std::string name;
    Setup setup;
    std::string reason;  // empty: accepted, and 0700 afterwards; "-": not a folder at all
  };
  const Case cases[] = {
      {"own 0700", Setup::Own, ""},
      {"own 0755", Setup::OwnReadable, ""},
      {"own 0770", Setup::GroupWritable, "its mode is 0770"},
      {"own 0777", Setup::WorldWritable, "its mode is 0777"},
      {"owned by uid 65534", Setup::ForeignOwner, "it belongs to uid 65534"},
      {"a symbolic link to an own folder", Setup::Symlink, "it is a symbolic link"},
      {"a file", Setup::File, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a folder to another uid takes root; other users lose just this case.
    if (c.setup == Setup::ForeignOwner && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    TempDir tmp;
    const fs::path dir = tmp / "pellora";
    switch (c.setup) {
      case Setup::Own: ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); break;
      // mkdir's mode is cut by the umask, so chmod sets the exact bits: under umask 022, mkdir
      // with 0770 would give 0750 and the case would test something else.
      case Setup::OwnReadable: ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); ASSERT_EQ(::chmod(dir.c_str(), 0755), 0); break;
      case Setup::GroupWritable: ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); ASSERT_EQ(::chmod(dir.c_str(), 0770), 0); break;
      case Setup::WorldWritable: ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0); ASSERT_EQ(::chmod(dir.c_str(), 0777), 0); break;
      case Setup::ForeignOwner:
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        break;
      case Setup::Symlink:
        ASSERT_EQ(::mkdir((tmp / "elsewhere").c_str(), 0700), 0);
        ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), dir.c_str()), 0);
        break;
      case Setup::File: ASSERT_TRUE(durable_write(dir, "x")); break;
    }
    // lstat looks at the link itself. With stat, the symbolic link case would compare the folder
    // it points to.
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0);

    // The same folder is tried directly and as the parent of a write; both must give the same
    // verdict and, when refused, the same text.
    auto made = ensure_private_folder(dir);
    auto written = durable_write(dir / "pellora.json", "{}");
    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
    if (c.reason.empty()) {
      ASSERT_TRUE(made) << made.error();
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(after.st_mode & 07777, 0700u);
      continue;
    }
    const std::string expected =
        c.reason == "-" ? fmt::format("could not create the folder {}: Not a directory", dir.string())
                        : fmt::format("the folder {} is not private ({})", dir.string(), c.reason);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), expected);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), expected);
    EXPECT_EQ(after.st_mode, before.st_mode) << "a refused folder is left as it was";
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(fs::exists(dir / "pellora.json"));
    // Matters for the symbolic link: a write that followed it would land here. In the other cases
    // `elsewhere` does not exist.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "pellora.json"));
  }
}

// Below the program's own root every folder is its own: missing ones are made 0700, existing ones
// are checked and tightened too, and the folders above the root are left as they are.
TEST(EnsurePrivateFolder, EveryFolderBelowTheOwnRoot) {
  TempDir tmp;
  const fs::path above = tmp / "share";
  const fs::path root = above / "pellora";
  ASSERT_EQ(::mkdir(above.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "host").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root / "host").c_str(), 0755), 0);

  // `host` exists and `abc` and `def` do not, so one call covers both tightening and making
  // folders.
  ASSERT_TRUE(ensure_private_folder(root / "host" / "abc" / "def", root));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in a
  // function that returns one. If lstat fails, the mode comes back as 0 and the caller's
  // comparison fails too.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(above), 0755u);
  for (const fs::path& p : {root, root / "host", root / "host" / "abc", root / "host" / "abc" / "def"}) {
    EXPECT_EQ(mode(p), 0700u) << p;
  }

  // One of them open to others' writes refuses the whole.
  ASSERT_EQ(::chmod((root / "host").c_str(), 0777), 0);
  // The folders asked for are still 0700 from the first call; the error has to name the ancestor
  // at fault, not the leaf.
  auto refused = ensure_private_folder(root / "host" / "abc" / "def", root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            fmt::format("the folder {} is not private (its mode is 0777)", (root / "host").string()));
}

TEST(DurableWrite, FailureNamesThePathAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const fs::path target = tmp / "taken";
  fs::create_directory(target);
  ASSERT_TRUE(durable_write(target / "inner", "x"));  // something inside, so rename cannot replace it

  // The parent folder is fine, so the failure comes at the final replacement, when a temporary
  // file already exists and has to be removed again.
  auto done = durable_write(target, "bytes");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), fmt::format("could not replace {}: Is a directory", target.string()));
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"taken"});

  // A parent that is a file cannot become a folder.
  ASSERT_TRUE(durable_write(tmp / "file", "x"));
  auto nested = durable_write(tmp / "file/inner", "x");
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().find((tmp / "file").string()), std::string::npos) << nested.error();
  EXPECT_NE(nested.error().find("Not a directory"), std::string::npos) << nested.error();
}

// A temporary name is the target's name, a decimal number, lower-case hex digits and `.tmp`,
// joined by dots. The false cases each break one part: no number, empty hex, a letter for the
// number, capital hex, another target, or a corrupt copy's suffix.
TEST(DurableWrite, TemporaryNamesNeverTakeTheTargetsName) {
  struct Case {
    const char* name;
    bool temp;
  } cases[] = {
      {"pellora.json.123.00ff00ff00ff00ff.tmp", true}, {"pellora.json.1.a.tmp", true},
      {"pellora.json", false},                         {"pellora.json.tmp", false},
      {"pellora.json.123..tmp", false},                {"pellora.json.x.ab.tmp", false},
      {"pellora.json.corrupt-1700000000000", false},   {"pellora.json.12.AB.tmp", false},
      {"other.json.12.ab.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_durable_temp_name(c.name, "pellora.json"), c.temp) << c.name;
}

// ---------------------------------------------------------------- crashes and races

WriteStep g_kill_at;
// The hook receives just the step, so the step to die at comes through the global, which the child
// inherits at fork. SIGKILL cannot be caught: no destructor or cleanup runs, as in a real crash.
void kill_at_step(WriteStep s) {
  if (s == g_kill_at) ::raise(SIGKILL);
}

TEST(DurableWrite, KilledAtEveryStepLeavesTheOldOrTheNewBytes) {
  const std::string old_bytes(10000, 'o');
  const std::string new_bytes = std::string(30000, 'n') + "end";
  const WriteStep steps[] = {WriteStep::temp_created, WriteStep::half_written, WriteStep::written,
                             WriteStep::synced, WriteStep::renamed};
  for (WriteStep s : steps) {
    SCOPED_TRACE(static_cast<int>(s));
    TempDir tmp;
    const fs::path target = tmp / "pellora.json";
    ASSERT_TRUE(durable_write(target, old_bytes));

    g_kill_at = s;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Set in the child alone, so the parent's own later write runs through.
      set_write_step_hook(&kill_at_step);
      (void)durable_write(target, new_bytes);
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // Also proves that the step was reached: if the hook were not called for it, the child would
    // finish and exit with 0.
    ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);

    // The rename is the switch. Dying at any step before it must leave the old 10000 bytes, and
    // dying right after it the new 30003.
    EXPECT_EQ(read_or_die(target), s == WriteStep::renamed ? new_bytes : old_bytes);
    int leftovers = 0;
    for (const auto& name : names_in(tmp.path())) {
      if (name == "pellora.json") continue;
      EXPECT_TRUE(is_durable_temp_name(name, "pellora.json")) << name;
      ++leftovers;
    }
    // Up to `synced` the temporary file is still there under its own name; after the rename that
    // name is gone.
    EXPECT_EQ(leftovers, s == WriteStep::renamed ? 0 : 1);

    // The next writer is not disturbed by the leftover, and the leftover is never what is read.
    ASSERT_TRUE(durable_write(target, "after"));
    EXPECT_EQ(read_or_die(target), "after");
  }
}

// The number stands at both ends of a long filler, so a cut or mixed file does not match. For 7
// this is 2 + 4000 + 1 + 6 = 4009 bytes.
std::string counter_content(long n) { return fmt::format("{}\n{}\nend {}\n", n, std::string(4000, 'x'), n); }

// The value of a complete counter file, or -1 when it is torn or foreign.
long counter_value(const std::string& s) {
  // Reads the leading number, rebuilds the whole content from it and compares. The marker from
  // read_or_die has no number and so gives -1 as well.
  long n = -1;
  if (std::sscanf(s.c_str(), "%ld", &n) != 1 || s != counter_content(n)) return -1;
  return n;
}

// In each round a child saves rising numbers and reports them through a pipe until it is killed
// after 0 to 50 ms. The parent then compares the file with the reports. The file carries over
// between rounds, so a loss would also show against earlier rounds.
TEST(DurableWrite, KilledAtRandomTimesLosesNothingReported) {
  TempDir tmp;
  const fs::path target = tmp / "counter";
  ASSERT_TRUE(durable_write(target, counter_content(0)));
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(0, 50);
  long floor = 0;  // the highest value known to be saved
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const long start = floor + 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      for (long n = start;; ++n) {
        // Saving comes before reporting, so a report that arrives stands for a finished write. A
        // failed write exits with 1, which the parent tells apart from the kill.
        if (!durable_write(target, counter_content(n))) ::_exit(1);
        std::string line = fmt::format("saved {}\n", n);
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer failed on its own";

    std::string reports;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) reports.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // Starts from the last known value, since a child killed at once reports nothing and the file
    // must still hold what it held.
    long last_reported = floor;
    std::istringstream lines(reports);
    std::string line;
    while (std::getline(lines, line)) {
      if (lines.eof()) break;  // a torn last report (without its newline) does not count
      long v = 0;
      if (std::sscanf(line.c_str(), "saved %ld", &v) == 1) last_reported = v;
    }

    const long value = counter_value(read_or_die(target));
    // The file may be one ahead of the reports, when the kill falls between the save and its
    // report. With 41 as the last report, 41 and 42 pass; 40 is a loss and 43 a missing report. A
    // torn file counts as -1 and fails here too.
    ASSERT_GE(value, last_reported) << "round " << round;
    ASSERT_LE(value, last_reported + 1) << "round " << round;
    // Takes the value found and not the one reported, so an unreported 42 makes the next round
    // start at 43.
    floor = value;
  }
}

// The body is 400 pieces of eight hex digits, each telling writer and sequence: writer 1, sequence
// 1 begins with 1eef0001. The writers' numbers lie 7919 apart, more than the 400 pieces, so no
// piece of one equals a piece of another, and a mix of two writes cannot match.
std::string racer_content(int writer, int seq) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += fmt::format("{:04x}{:04x}", writer * 7919 + i, seq);
  return fmt::format("{} {}\n{}\n", writer, seq, body);
}

TEST(DurableWrite, ConcurrentWritersNeverShowATornFile) {
  TempDir tmp;
  const fs::path target = tmp / "shared.json";
  // The reader starts at once and treats a missing file as a failure, so a complete file has to be
  // there before the fork.
  ASSERT_TRUE(durable_write(target, racer_content(0, 0)));
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    if (writers[w] == 0) {
      for (int i = 1; i <= 500; ++i) {
        if (!durable_write(target, racer_content(w + 1, i))) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  int reads = 0;
  int running = 2;
  int exit_codes[2] = {-1, -1};
  bool torn = false;
  while (running > 0) {
    auto got = read_whole_file(target);
    ASSERT_TRUE(got && *got) << (got ? "missing" : got.error());
    int w = -1, seq = -1;
    if (std::sscanf((*got)->c_str(), "%d %d", &w, &seq) != 2 || **got != racer_content(w, seq)) torn = true;
    ++reads;
    for (int k = 0; k < 2; ++k) {
      int st = 0;
      // WNOHANG returns 0 while the child still runs, so reading goes on. A reaped pid is set to 0
      // to keep it from being waited for again.
      if (writers[k] > 0 && ::waitpid(writers[k], &st, WNOHANG) == writers[k]) {
        exit_codes[k] = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        writers[k] = 0;
        --running;
      }
    }
  }
  EXPECT_FALSE(torn);
  EXPECT_EQ(exit_codes[0], 0);
  EXPECT_EQ(exit_codes[1], 0);
  // With hardly any reads during the writes, the absence of a torn file would prove little.
  EXPECT_GT(reads, 10);
  int w = -1, seq = -1;
  ASSERT_EQ(std::sscanf(read_or_die(target).c_str(), "%d %d", &w, &seq), 2);
  // Whichever writer renames last, that rename is its own final one, number 500.
  EXPECT_EQ(seq, 500);
}

TEST(DurableWrite, SystemCallsComeInTheDurableOrder) {
  std::string why;
  if (!pellora::test_support::strace_can_trace(&why)) GTEST_SKIP() << why;
  TempDir tmp;
  const fs::path target = tmp / "pellora.json";
  // The log lies beside the folder under test, where TempDir does not hold it, so it is removed by
  // hand before the first assertion can leave the test.
  const fs::path log = tmp.path().parent_path() / (tmp.path().filename().string() + ".strace");
  auto r = run_program({"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e",
                        "trace=open,openat,write,fsync,fdatasync,rename,renameat,renameat2", DURABLE_HELPER,
                        "write", target.string(), "hello"});
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  fs::remove(log);
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(read_or_die(target), "hello");

  // strace ends a line with the call's result, so an open that ends in `= 5` gives descriptor 5.
  auto fd_of = [](const std::string& l) { return std::stoi(l.substr(l.rfind("= ") + 2)); };
  // Returns lines.size() for no match. Each search below begins at the previous match, which is
  // what turns separate matches into a check of their order.
  auto find = [&](std::size_t from, auto pred) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (pred(lines[i])) return i;
    }
    return lines.size();
  };
  auto has = [](const std::string& l, const std::string& s) { return l.find(s) != std::string::npos; };
  const std::string temp_prefix = "\"" + target.string() + ".";

  std::size_t open = find(0, [&](const std::string& l) {
    return has(l, "open") && has(l, temp_prefix) && has(l, ".tmp\"") && has(l, "O_EXCL");
  });
  ASSERT_LT(open, lines.size()) << "no exclusive open of a temporary file";
  const int temp_fd = fd_of(lines[open]);
  std::size_t write = find(open, [&](const std::string& l) { return has(l, fmt::format("write({}, ", temp_fd)); });
  ASSERT_LT(write, lines.size()) << "no write to the temporary file";
  // fdatasync is in the trace but does not match this text; the test asks for fsync.
  std::size_t sync = find(write, [&](const std::string& l) { return has(l, fmt::format("fsync({})", temp_fd)); });
  ASSERT_LT(sync, lines.size()) << "the temporary file is not flushed after the write";
  // The closing quote tells the target from the temporary name, which begins with the same path.
  std::size_t rename = find(sync, [&](const std::string& l) {
    return has(l, "rename") && has(l, temp_prefix) && has(l, "\"" + target.string() + "\"") && has(l, "= 0");
  });
  ASSERT_LT(rename, lines.size()) << "no rename after the flush";
  std::size_t dir_open = find(rename, [&](const std::string& l) {
    return has(l, "open") && has(l, "\"" + tmp.path().string() + "\"") && has(l, "O_DIRECTORY");
  });
  ASSERT_LT(dir_open, lines.size()) << "the folder is not opened after the rename";
  // The kernel may hand out the temporary file's number again, so the search begins at this open
  // and cannot match the earlier flush. Flushing the folder is what makes the rename itself last
  // through a power loss.
  const int dir_fd = fd_of(lines[dir_open]);
  EXPECT_LT(find(dir_open, [&](const std::string& l) { return has(l, fmt::format("fsync({})", dir_fd)); }),
            lines.size())
      << "the folder is not flushed";
}

// ---------------------------------------------------------------- reading

TEST(ReadWholeFile, OnlyAMissingFileIsMissing) {
  TempDir tmp;
  ASSERT_TRUE(durable_write(tmp / "there", std::string("a\0b", 3)));
  fs::create_directory(tmp / "folder");

  auto there = read_whole_file(tmp / "there");
  ASSERT_TRUE(there && *there);
  EXPECT_EQ(**there, std::string("a\0b", 3));

  auto missing = read_whole_file(tmp / "absent");
  // Missing is a success with nothing inside, so a caller can tell it from a file that exists but
  // cannot be read.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  auto folder = read_whole_file(tmp / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            fmt::format("could not read {}: Is a directory; it is left as it is", (tmp / "folder").string()));
}

TEST(ReadWholeFile, AnUnreadableFileIsAnErrorAndStaysAsItIs) {
  TempDir tmp;
  const fs::path file = tmp / "pellora.json";
  const std::string bytes = "{\"host\": {}}";
  ASSERT_TRUE(durable_write(file, bytes));
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  const std::string expected = fmt::format("could not read {}: Permission denied; it is left as it is", file.string());
  std::string why;
  if (::geteuid() == 0 && !pellora::test_support::can_run_as_nobody(&why)) GTEST_SKIP() << why;
  if (::geteuid() == 0) {
    // Root reads everything: read as nobody, through the folder that nobody may pass but not list.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
    // Drops uid, gid and extra groups, then reads through the helper, whose exit code 2 means that
    // the error text is on its output.
    auto r = run_program({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                          DURABLE_HELPER, "read", file.string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, expected);
  } else {
    auto got = read_whole_file(file);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), expected);
  }

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The same inode shows that the file was not replaced by a new one of equal content.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mode & 07777, 0u);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_EQ(read_or_die(file), bytes);
}

// ---------------------------------------------------------------- corrupt copies

TEST(KeepCorruptCopy, KeepsTheBytesBesideTheFileUnderItsTime) {
  TempDir tmp;
  const fs::path file = tmp / "pellora.json";
  const std::string bytes = "{\"host\": ,}";
  ASSERT_TRUE(durable_write(file, bytes));

  auto copy = keep_corrupt_copy(file, bytes, "expected value at line 1 column 10", 1700000000123);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, tmp / "pellora.json.corrupt-1700000000123");
  EXPECT_EQ(read_or_die(*copy), bytes);
  // The original stays in place: this is a copy, not a move.
  EXPECT_EQ(read_or_die(file), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(KeepCorruptCopy, ACopyThatCannotBeWrittenIsAnErrorAndTouchesNothing) {
  TempDir tmp;
  const fs::path file = tmp / "pellora.json";
  ASSERT_TRUE(durable_write(file, "[]"));
  const fs::path copy = corrupt_copy_path(file, 42);
  fs::create_directory(copy);  // the copy's name is taken by a folder that is not empty
  ASSERT_TRUE(durable_write(copy / "x", "x"));

  auto kept = keep_corrupt_copy(file, "[]", "struct StoredState at line 1 column 1", 42);
  ASSERT_FALSE(kept);
  // The message carries both causes: why the file does not read, and why its copy could not be
  // written.
  EXPECT_EQ(kept.error(), fmt::format("{} does not read (struct StoredState at line 1 column 1) and could not be "
                                      "kept as {}: Is a directory; it is left as it is",
                                      file.string(), copy.string()));
  auto names = names_in(tmp.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"pellora.json", "pellora.json.corrupt-42"}));
  EXPECT_EQ(read_or_die(file), "[]");
}

}  // namespace
}  // namespace pellora::state
