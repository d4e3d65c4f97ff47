// Pseudo consoles against real PTYs and real processes.

#include "platform/pty.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "group_stand_in.h"
#include "test_support.h"

namespace pellora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The default environment of command(): a PATH to find programs on, and the C locale so that their
// messages do not vary with the machine's language. The child gets this in place of the test's
// environment, not on top of it.
const std::vector<PtyEnvEntry> kBaseEnv = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};

PtySpawnRequest command(std::vector<std::string> argv, std::vector<PtyEnvEntry> env = kBaseEnv) {
  PtySpawnRequest r;
  r.argv = std::move(argv);
  r.env = std::move(env);
  return r;
}

// The script travels as a single argument, so its quoting and expansion are left to sh in the
// child.
PtySpawnRequest shell(const std::string& script) { return command({"sh", "-c", script}); }

// The pids of this process's children, zombies included.
std::set<pid_t> child_pids() {
  std::set<pid_t> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    // strtol stops at the first character that is no digit, so "self" leaves `end` on its "s" and
    // is passed over; a process folder such as "123" leaves it on the terminator.
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    // A process can end between the listing and this read, so an unreadable stat is skipped and
    // not treated as a failure.
    if (!std::getline(in, stat)) continue;
    // The program name stands in parentheses and may itself hold spaces or ")", so the search runs
    // from the end. In "12 (a) b) S 1" the last ")" is the one before "S", and two characters
    // further on the state begins.
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    long ppid;
    rest >> state >> ppid;
    if (ppid == getpid()) out.insert(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return out;
}

// A folder that goes with its scope. `path` is empty when mkdtemp fails; the tests assert on that
// before they build paths from it, and the destructor then removes nothing.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/pellora-pty-XXXXXX";
    const char* made = mkdtemp(tmpl);
    path = made ? made : "";
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const std::string& path, const std::string& body, mode_t mode) {
  // The temporary stream closes the file at the end of this statement, before a test runs it:
  // Linux refuses to execute a file that is still open for writing. The chmod that follows sets
  // the exact mode, whatever the umask took away at creation.
  std::ofstream(path) << body;
  chmod(path.c_str(), mode);
}

// A running console: one thread reads its output the way the keeper does, until end of output.
class Session {
 public:
  // The thread starts in the body, when the mutex, the condition variable and the buffer it uses
  // are already built. It reads through its own copy of the io handle, so a test may close or use
  // the master meanwhile. The thread holds `this`, so a Session must stay at one address.
  explicit Session(PtyChild child) : child_(std::move(child)) {
    reader_ = std::thread([this, io = child_.master.io()] {
      std::vector<char> buf(kPtyReadChunk);
      for (;;) {
        auto n = io.read(buf);
        // The lock is taken after read returns: a read that blocks for long must not keep output()
        // or the waits from seeing what has already come.
        std::lock_guard lock(mu_);
        // A read error ends the session just as zero bytes do; otherwise wait_end would sit out
        // its whole timeout after a failure.
        if (!n || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf.data(), *n);
        cv_.notify_all();
      }
    });
  }
  ~Session() {
    (void)child_.process.kill();
    // Closing has to come before the join: it wakes a reader that is still blocked in read.
    // Killing the child alone may not, since another process started from it can still hold the
    // console open.
    child_.master.close();
    reader_.join();
    (void)child_.process.wait_exit_for(5s);
  }

  PtyChild& child() { return child_; }
  PtyMaster& master() { return child_.master; }
  PtyProcess& process() { return child_.process; }

  // Looks through the whole output since the start, so text that came before the call counts at
  // once. The predicate does not look at `ended_`: when the output ends without the text, the call
  // still waits until the timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
  }
  bool wait_end(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The output's lines without the terminal's "\r".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(output());
    // A last piece without a newline is kept as a line, and a final newline adds no empty one:
    // "a\r\nb" gives "a" and "b", "a\r\n" gives just "a".
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    return out;
  }

 private:
  PtyChild child_;
  // Guards `out_` and `ended_`, which the reader thread writes and the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::thread reader_;
};

// A failed spawn is recorded as a test failure and gives null, so callers assert on the pointer
// before using it. The Session lives on the heap because its thread points back at it and it
// cannot be moved.
std::unique_ptr<Session> start(const PtySpawnRequest& request) {
  auto child = pty_spawn(request);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return nullptr;
  return std::make_unique<Session>(std::move(child).value());
}

// ---------------------------------------------------------------------------------------------------

TEST(PtyExit, OutputThenEndThenExitCode) {
  struct Case {
    const char* script;
    const char* output;
    std::uint32_t code;
  };
  // A process ended by a signal reports 128 plus the signal's number: SIGKILL is 9 and gives 137,
  // SIGTERM is 15 and gives 143. An ordinary exit keeps its own code.
  const Case cases[] = {
      {"echo hi; exit 7", "hi", 7},
      {"echo before; kill -9 $$", "before", 137},
      {"kill -TERM $$", "", 143},
      {"exit 0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = start(shell(c.script));
    ASSERT_TRUE(s);
    EXPECT_GT(s->child().pid, 0);
    EXPECT_EQ(s->child().pid, s->process().pid());
    ASSERT_TRUE(s->wait_end()) << "no end of output";
    EXPECT_NE(s->output().find(c.output), std::string::npos) << s->output();
    auto code = s->process().wait_exit_for(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    // The result is kept: a second wait gives it again.
    EXPECT_EQ(s->process().wait_exit(), c.code);
  }
}

TEST(PtyEnv, ChildGetsExactlyTheGivenEnvironment) {
  // A variable that exists in the parent alone: were the environment inherited, it would turn up
  // in the output of env and upset the comparison in each case.
  setenv("PELLORA_PARENT_ONLY", "leak", 1);
  struct Case {
    const char* name;
    std::vector<PtyEnvEntry> env;
    std::set<std::string> shown;
  };
  const Case cases[] = {
      {"two entries", {{"PATH", "/usr/bin:/bin"}, {"GREETING", "hello world"}},
       {"PATH=/usr/bin:/bin", "GREETING=hello world"}},
      // No PATH: "env" is still found, on /usr/bin:/bin.
      {"no PATH", {{"ONLY", "1"}}, {"ONLY=1"}},
      {"nothing", {}, {}},
      {"a name given twice keeps the later value", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, {"A=3", "B=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(command({"env"}, c.env));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_end());
    EXPECT_EQ(s->process().wait_exit(), 0u);
    auto lines = s->lines();
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), c.shown) << s->output();
    // The set above hides repeats, so the number of lines is compared too. With A given twice, a
    // child that got "A=3" two times would still match the set but would show three lines instead
    // of two.
    EXPECT_EQ(lines.size(), c.shown.size()) << s->output();
  }
  unsetenv("PELLORA_PARENT_ONLY");
}

TEST(PtyEnv, ProgramIsSearchedOnTheGivenPathOnly) {
  TempDir given, parents;
  ASSERT_FALSE(given.path.empty());
  ASSERT_FALSE(parents.path.empty());
  write_script(given.path + "/pellora-probe", "#!/bin/sh\necho probe-from-given \"$@\"\n", 0755);
  write_script(parents.path + "/pellora-parent-probe", "#!/bin/sh\necho parent\n", 0755);
  // A file of the same name that cannot run, earlier on the PATH, is passed over.
  ASSERT_EQ(mkdir((given.path + "/first").c_str(), 0700), 0);
  write_script(given.path + "/first/pellora-probe", "#!/bin/sh\necho wrong\n", 0644);

  // Copied into a string before setenv, which may invalidate the pointer getenv returned. The copy
  // is put back at the end, since the PATH belongs to the whole test process.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // The second probe can now be found on the test's own PATH, so the "not found" below proves that
  // the search leaves this PATH out.
  setenv("PATH", (parents.path + ":" + old_path).c_str(), 1);

  auto s = start(command({"pellora-probe", "x"},
                         {{"PATH", given.path + "/first:" + given.path + ":/usr/bin:/bin"}}));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->wait_for("probe-from-given x")) << s->output();
  EXPECT_EQ(s->process().wait_exit(), 0u);

  // On the parent's PATH only: not found.
  auto missing = pty_spawn(command({"pellora-parent-probe"}));
  // The failed start comes back as an error of pty_spawn itself, not as a child that starts and
  // then exits with some code.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "pellora-parent-probe: No such file or directory");

  // Only a file that cannot run: permission denied.
  auto denied = pty_spawn(command({"pellora-probe"}, {{"PATH", given.path + "/first"}}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "pellora-probe: Permission denied");

  setenv("PATH", old_path.c_str(), 1);
}

TEST(PtySpawn, BadRequestsFailAtOnceAndLeaveNoChild) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string not_executable = dir.path + "/data.txt";
  write_script(not_executable, "just text\n", 0644);
  const std::string missing_dir = dir.path + "/missing";

  struct Case {
    const char* name;
    PtySpawnRequest request;
    std::string error;
  };
  auto with_cwd = [](PtySpawnRequest r, std::string cwd) {
    r.cwd = std::move(cwd);
    return r;
  };
  using namespace std::string_literals;
  // The "s" suffix keeps embedded NULs: "a\0b"s has three characters, while the same literal taken
  // as a C string would end after "a". The expected messages show the byte as a backslash and a
  // zero, so they hold no NUL themselves.
  const Case cases[] = {
      {"program not on PATH", command({"pellora-no-such-program"}),
       "pellora-no-such-program: No such file or directory"},
      {"program path that does not exist", command({dir.path + "/nope", "arg"}),
       dir.path + "/nope: No such file or directory"},
      {"program that is not executable", command({not_executable}), not_executable + ": Permission denied"},
      {"program that is a folder", command({dir.path}), dir.path + ": Permission denied"},
      {"missing working folder", with_cwd(command({"true"}), missing_dir),
       "cannot enter " + missing_dir + ": No such file or directory"},
      {"working folder that is a file", with_cwd(command({"true"}), not_executable),
       "cannot enter " + not_executable + ": Not a directory"},
      {"empty argv", command({}), "there is no program to start"},
      {"empty program name", command({""}), "the program name is empty"},
      {"NUL in an argument", command({"echo", "a\0b"s}), "argument 1 contains a NUL byte: \"a\\0b\""},
      {"NUL in the program", command({"ec\0ho"s}), "argument 0 contains a NUL byte: \"ec\\0ho\""},
      {"NUL in the working folder", with_cwd(command({"true"}), "/tmp\0x"s),
       "the working folder contains a NUL byte: \"/tmp\\0x\""},
      {"NUL in an env value", command({"true"}, {{"PATH", "/usr/bin:/bin"}, {"BAD", "x\0y"s}}),
       "the value of the environment variable BAD contains a NUL byte"},
      {"NUL in an env name", command({"true"}, {{"B\0AD"s, "x"}}),
       "the environment name \"B\\0AD\" contains a NUL byte"},
      {"empty env name", command({"true"}, {{"PATH", "/usr/bin:/bin"}, {"", "x"}}),
       "environment entry 1 has an empty name"},
      {"env name with =", command({"true"}, {{"A=B", "x"}}), "the environment name \"A=B\" contains \"=\""},
  };
  // Zombies count in this snapshot, so a spawn that fails after its fork must also have reaped the
  // child, or the sets differ. Comparing with the state before allows for children the test
  // process already had.
  const auto before = child_pids();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    auto r = pty_spawn(c.request);
    EXPECT_LT(Clock::now() - t0, 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(child_pids(), before) << "a child was left behind";
  }
  errno = 0;
  // With no children at the start, waitpid must find nothing to wait for and fail with ECHILD. A
  // child left running would make it return 0, and a zombie would give its pid. With other
  // children present the call could reap one of them, so it is skipped.
  if (before.empty()) {
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

TEST(PtySpawn, ConcurrentSpawnsKeepTheirConsolesApart) {
  // Spawn workers run on threads of their own, while other consoles live: each console gets its own
  // output, and its end of output is not held back by the long-lived children started beside it.
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::vector<std::future<std::string>> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The async policy gives each worker a thread of its own; the default policy may put the work
    // off until get() and run the workers one after another. Failures come back as text, and an
    // empty string means success.
    workers.push_back(std::async(std::launch::async, [t]() -> std::string {
      std::vector<std::unique_ptr<Session>> sleepers;
      for (int i = 0; i < kRounds; ++i) {
        auto sleeper = pty_spawn(command({"sleep", "30"}));
        if (!sleeper) return sleeper.error();
        // Kept until the worker returns, so in round i there are i + 1 sleepers of this thread
        // alive while the quick console runs.
        sleepers.push_back(std::make_unique<Session>(std::move(sleeper).value()));
        const std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
        auto quick = pty_spawn(command({"echo", word}));
        if (!quick) return quick.error();
        Session s(std::move(quick).value());
        // If a sleeper had inherited the quick console's terminal, the end of output would be held
        // back until that sleeper went, up to 30 s. The limit of 3 s lies far enough below that to
        // tell the two apart.
        if (!s.wait_end(3s)) return word + ": no end of output while other consoles live";
        // The whole output is compared, so a stray byte from a neighbour's console fails too. The
        // terminal turns the newline of echo into "\r\n".
        if (s.output() != word + "\r\n") return word + ": got " + s.output();
      }
      return "";
    }));
  }
  for (auto& w : workers) EXPECT_EQ(w.get(), "");
}

TEST(PtyConsole, ChildLeadsItsOwnSessionOnTheConsole) {
  // A descriptor the child must not inherit.
  const int null_fd = open("/dev/null", O_RDONLY);
  // F_DUPFD takes the lowest free number from 57 up and leaves close-on-exec off, so the
  // descriptor would survive an exec unless the spawn closes it. The number is high enough to
  // stand out in the child's list.
  const int leaked = fcntl(null_fd, F_DUPFD, 57);
  close(null_fd);
  ASSERT_GE(leaked, 57);
  // $$ stays the shell's pid even inside $(...), so both /proc reads describe the shell and not
  // the cat or ls that does the reading. The unquoted $(...) joins the names into one line.
  auto s = start(shell("tty; cat /proc/$$/stat; echo fds: $(ls /proc/$$/fd); echo done"));
  close(leaked);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("done")) << s->output();
  auto lines = s->lines();
  ASSERT_GE(lines.size(), 3u) << s->output();
  EXPECT_EQ(lines[0].rfind("/dev/pts/", 0), 0u) << lines[0];

  // pid (comm) state ppid pgrp session tty_nr tpgid
  const std::string& stat = lines[1];
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session, tty_nr, tpgid;
  rest >> state >> ppid >> pgrp >> session >> tty_nr >> tpgid;
  const long pid = s->child().pid;
  // In a session and group that carry its own pid the child is the leader of both. The foreground
  // group below must be the same one, since that is where the terminal sends the signal for
  // Ctrl+C.
  EXPECT_EQ(session, pid) << stat;
  EXPECT_EQ(pgrp, pid) << stat;
  // Zero here would mean that the process has no controlling terminal.
  EXPECT_NE(tty_nr, 0) << stat;
  EXPECT_EQ(tpgid, pid) << "the child is not the console's foreground: " << stat;
  EXPECT_EQ(ppid, getpid());

  std::string fds = lines[2];
  EXPECT_EQ(fds.find(std::to_string(leaked)), std::string::npos) << fds;
  // Compared as a prefix, because the shell may hold further descriptors of its own while it runs
  // $(...).
  EXPECT_EQ(fds.rfind("fds: 0 1 2", 0), 0u) << fds;
}

TEST(PtyConsole, SizeAtStartAndAfterResize) {
  // The first read holds the shell until the test has resized the console; the second keeps it
  // alive while the size is asked for again.
  auto request = shell("stty size; read x; stty size; read x");
  request.cols = 100;
  request.rows = 30;
  auto s = start(request);
  ASSERT_TRUE(s);
  // stty prints rows before columns, so 100 columns by 30 rows appear as "30 100".
  EXPECT_TRUE(s->wait_for("30 100")) << s->output();
  auto size = s->master().size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 100);
  EXPECT_EQ(size->rows, 30);

  // The resize comes from another handle, as the connection task's would.
  ASSERT_TRUE(s->master().io().resize(132, 43));
  // This newline releases the shell's first read. Sent before the resize, it could let stty print
  // the old size.
  ASSERT_TRUE(s->master().write_all("\n"));
  EXPECT_TRUE(s->wait_for("43 132")) << s->output();
  size = s->master().size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->cols, 132);
  EXPECT_EQ(size->rows, 43);
}

TEST(PtyConsole, InputReachesTheChild) {
  // Raw mode without echo is switched on for the large input: the terminal then passes bytes on
  // without waiting for a newline and does not copy them into the output. head stops after exactly
  // 300000 bytes, and wc reports how many arrived.
  auto s = start(shell("read line; echo \"got:$line\"; stty raw -echo; echo ready; head -c 300000 | wc -c"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->master().write_all("hello there\n"));
  // The terminal echoes the typed line as well, so the "got:" in front is what shows that the
  // shell read it.
  EXPECT_TRUE(s->wait_for("got:hello there")) << s->output();
  // The large input must wait for raw mode. In line mode the terminal holds a limited line and
  // drops what goes beyond it, and no newline would come to complete that line.
  ASSERT_TRUE(s->wait_for("ready"));
  // Much more than the console buffers at once: write_all has to wait for the child to read.
  ASSERT_TRUE(s->master().io().write_all(std::string(300000, 'x')));
  EXPECT_TRUE(s->wait_for("300000")) << s->output().substr(0, 200);
  EXPECT_EQ(s->process().wait_exit(), 0u);
}

// Puts the test process into a state that would harm a console program if it passed it on. Ignored
// signals and the blocked mask both survive an exec, so a child shows clean ones only if the spawn
// resets them. TearDown restores the old state, which the other tests in the process share.
class PtySignals : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int_);
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    // The mask belongs to the calling thread, and this is also the thread that calls pty_spawn in
    // these tests.
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    // A parent started by posix_spawn has glibc's own real-time signal 32 ignored; glibc's
    // sigaction refuses to touch it, so set it through the kernel.
    KernelSigaction ign32{SIG_IGN, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, 32, &ign32, &old_32_, sizeof(ign32.mask));
  }
  void TearDown() override {
    ::syscall(SYS_rt_sigaction, 32, &old_32_, nullptr, sizeof(old_32_.mask));
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  // The layout the rt_sigaction system call itself takes, which differs from glibc's struct
  // sigaction. The mask has one bit for each of 64 signals; its size is passed along, and the
  // kernel refuses a size other than its own.
  struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  };
  struct sigaction old_int_ {};
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
  KernelSigaction old_32_{};
};

TEST_F(PtySignals, DispositionsAndMaskAreReset) {
  // grep is started without a shell between, so /proc/self is the spawned process itself and
  // nothing else has had a chance to change its signals.
  auto s = start(command({"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"}));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_end());
  EXPECT_EQ(s->process().wait_exit(), 0u);
  auto lines = s->lines();
  // Signal n shows as bit n - 1. An inherited ignore of SIGINT (2) would give a final digit of 2,
  // and a SIGTERM (15) left blocked would appear as 4000. Zeros throughout mean that neither list
  // kept an entry.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}))
      << s->output();
}

TEST_F(PtySignals, CtrlCEndsTheForegroundProgram) {
  auto s = start(shell("echo ready; exec sleep 100"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("ready"));
  // Byte 3 is the terminal's default interrupt character: the terminal turns it into SIGINT for
  // the foreground group. The fixture ignores SIGINT in the parent, so a sleep that inherited this
  // would live on; one that dies of it reports 128 + 2 = 130.
  ASSERT_TRUE(s->master().write_all("\x03"));
  EXPECT_EQ(s->process().wait_exit_for(30s), std::optional<std::uint32_t>(130u));
}

TEST(PtyClose, ClosingTheMasterHangsUpTheChild) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string mark = dir.path + "/hup";
  struct Case {
    const char* name;
    PtySpawnRequest request;
    std::uint32_t code;
  };
  // Without a trap, SIGHUP (1) ends the process with 128 + 1 = 129. The trap exits with 0 instead
  // and leaves a file as proof that it ran. Its loop sleeps in short steps because a shell runs a
  // trap only after the command in the foreground has returned.
  const Case cases[] = {
      {"sleep dies of SIGHUP", shell("echo ready; exec sleep 100"), 129},
      {"a shell's HUP trap runs",
       shell("trap \"echo HUP > " + mark + "; exit 0\" HUP; echo ready; while :; do sleep 0.1; done"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start(c.request);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("ready"));
    // Having delivered "ready", the reader needs a moment to go back into read; the pause makes it
    // likely that the close meets a blocked one.
    std::this_thread::sleep_for(50ms);
    // The reader is blocked in read now; closing wakes it with end of output.
    s->master().close();
    EXPECT_TRUE(s->master().closed());
    EXPECT_TRUE(s->wait_end(30s)) << "the blocked reader was not woken";
    EXPECT_EQ(s->process().wait_exit_for(30s), std::optional<std::uint32_t>(c.code));
  }
  EXPECT_EQ(read_file(mark), "HUP\n");
}

TEST(PtyClose, HandlesOutliveTheMasterButDoNotKeepItOpen) {
  auto child = pty_spawn(shell("echo ready; exec sleep 100"));
  ASSERT_TRUE(child) << child.error();
  // Both handles are taken before the master is moved away, and are used after its new owner has
  // gone.
  PtyIo io = child->master.io();
  PtyProcess process = child->process;
  {
    PtyMaster owner = std::move(child->master);
    std::vector<char> buf(kPtyReadChunk);
    std::string seen;
    // One read may bring just a part of the word, so the pieces are collected until it is
    // complete.
    while (seen.find("ready") == std::string::npos) {
      auto n = io.read(buf);
      ASSERT_TRUE(n && *n > 0);
      seen.append(buf.data(), *n);
    }
  }  // the owner goes: the console closes although `io` still lives
  EXPECT_EQ(process.wait_exit_for(30s), std::optional<std::uint32_t>(129u));
  EXPECT_TRUE(io.closed());
  std::vector<char> buf(16);
  // After the close, a read reports end of output as zero bytes and not as an error, so a reader's
  // loop ends normally. Writing, resizing and asking for the size fail instead.
  auto n = io.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto w = io.write_all("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "the console is closed");
  EXPECT_FALSE(io.resize(10, 10));
  EXPECT_FALSE(io.size());
}

TEST(PtyClose, BlockedWriterIsWokenByClose) {
  // Raw mode matters here: in line mode the terminal may throw away input beyond its line limit,
  // and the write could then finish although nobody reads.
  auto s = start(shell("stty raw -echo; echo ready; exec sleep 100"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("ready"));
  // 4 << 20 is 4 MiB, far more than a terminal buffers. The lambda owns its copy of the io handle,
  // so the writer does not touch the Session from its thread.
  auto writer = std::async(std::launch::async,
                           [io = s->master().io()] { return io.write_all(std::string(4 << 20, 'x')); });
  // Nobody reads the input, so the write cannot finish.
  ASSERT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  s->master().close();
  ASSERT_EQ(writer.wait_for(2s), std::future_status::ready);
  auto result = writer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the console is closed");
  EXPECT_EQ(s->process().wait_exit_for(30s), std::optional<std::uint32_t>(129u));
}

TEST(PtyKill, KillEndsTheProcess) {
  auto s = start(command({"sleep", "100"}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->process().wait_exit_for(100ms), std::nullopt);
  // From a copy of the handle, while another thread waits for the exit.
  auto waiter = std::async(std::launch::async, [p = s->process()] { return p.wait_exit(); });
  // Gives the other thread time to be inside wait_exit before the kill comes.
  std::this_thread::sleep_for(50ms);
  PtyProcess killer = s->process();
  ASSERT_TRUE(killer.kill());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  // The kernel hands out an exit status once, yet the waiting copy and the session's own handle
  // both get 137 (128 + 9), so the copies must share the stored result.
  EXPECT_EQ(waiter.get(), 137u);
  EXPECT_EQ(s->process().wait_exit(), 137u);
  EXPECT_TRUE(s->wait_end());
  // The process is gone and reaped: a kill now reaches nobody.
  EXPECT_FALSE(killer.kill());
}

// A group signal reaches every process of the group the process leads, not only the leader: a
// job the shell left in the background goes with it (it holds the console too, so the output ends
// only once both have).
TEST(PtyGroupSignal, ReachesTheWholeGroupOfTheLeader) {
  // A shell that runs a script has no job control, so the background sleep stays in the shell's
  // own group. The exec keeps the pid, so the second sleep is the leader.
  auto s = start(shell("sleep 100 & echo started; exec sleep 100"));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for("started"));
  ASSERT_TRUE(s->process().signal_group(SIGKILL));
  EXPECT_EQ(s->process().wait_exit_for(30s), std::optional<std::uint32_t>(137u));
  EXPECT_TRUE(s->wait_end());
  // Ended: its group is signalled no more.
  EXPECT_FALSE(s->process().signal_group(SIGKILL));
}

// Once the leader has ended and been reaped, its pid, and so its group's id, may go to another
// process. Here it does, on purpose, in a PID namespace: the new process leads a group of its own
// and blocks SIGHUP, which would stay pending there. The ended leader's group signal reaches it not.
TEST(PtyGroupSignal, NeverReachesTheGroupOfAProcessThatTookTheEndedLeadersPid) {
  std::string why;
  if (!test_support::pid_reuse_can_be_arranged(&why)) GTEST_SKIP() << why;
  const int code = test_support::run_in_pid_namespace([] {
    auto child = pty_spawn(command({"sleep", "100"}));
    if (!child) return 10;
    const pid_t leader = child->pid;
    // wait_exit must have returned before the next step: until the leader is reaped, its zombie
    // keeps the pid and no other process can be given it.
    if (!child->process.kill() || child->process.wait_exit() != 137u) return 11;
    if (!test_support::next_pid_will_be(leader)) return 12;
    int ready[2];
    if (::pipe(ready) != 0) return 13;
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // The fork is expected to receive the leader's old pid. The comparison below confirms it, and
    // also catches a failed fork, which gives -1.
    const pid_t taker = ::fork();
    if (taker == 0) {
      ::setpgid(0, 0);
      ::sigprocmask(SIG_BLOCK, &hup, nullptr);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    char byte = 0;
    // The taker writes its byte after it has made its group and blocked SIGHUP. Reading it first
    // rules out a signal that arrives too early to be left pending.
    if (taker != leader || ::read(ready[0], &byte, 1) != 1) return 14;
    const bool sent = static_cast<bool>(child->process.signal_group(SIGHUP));
    // Read while the taker still lives, since its pending signals go with it. A signal sent to a
    // group is pending for the process as a whole, hence the shared set.
    const auto pending = pellora::test_support::shared_pending_signals(taker);
    ::kill(taker, SIGKILL);
    ::waitpid(taker, nullptr, 0);
    if (!pending) return 15;
    // SIGHUP is signal 1, so its bit is 1 << 0, the lowest of the set.
    if (*pending & (1ULL << (SIGHUP - 1))) return 1;  // the other process's group heard it
    return sent ? 2 : 0;
  });
  EXPECT_EQ(code, 0) << "1: the group that took the pid was signalled; 2: a signal was said to be "
                        "sent; 10 and up: the arrangement failed";
}

}  // namespace
}  // namespace pellora::platform
