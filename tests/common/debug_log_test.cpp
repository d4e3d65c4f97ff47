/*
 * Drives the debug log through its public functions and compares what they leave behind: file
 * bytes, permissions, open-scope text and the standard error of child processes. The fixture
 * points XDG_RUNTIME_DIR at a temporary folder, so a log call made in a test lands under that
 * folder. Clock and switch belong to the process and labels to a thread, so tests set them before
 * the calls whose exact text they compare. Where several processes or a redirected standard error
 * are needed, a test forks; the child leaves with _exit, and the parent waits for it before
 * reading the files.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/debug_log.h"
#include "common/process_flags.h"

namespace {

namespace fs = std::filesystem;
using namespace pellora::state;

// Atomic because scopes entered on other threads may read it through fake_clock. It is not reset
// between tests, so a test that installs fake_clock stores its own value first.
std::atomic<std::int64_t> g_fake_ms{0};
std::int64_t fake_clock() { return g_fake_ms.load(); }

// A file that is missing or cannot be opened reads as an empty string, so a comparison with ""
// alone does not prove that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// getline drops the line feed and also returns a last line that has none. Tests that care about
// the final line feed therefore use read_file instead. A missing file gives no lines.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Each test gets a fresh XDG_RUNTIME_DIR and leaves the process-wide switches as it found them.
class DebugLog : public ::testing::Test {
 protected:
  // The old value is copied before the variable is overwritten, because the pointer from getenv
  // may not survive a setenv.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    char tmpl[] = "/tmp/pellora-debug-log-test-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and root_ is
    // taken from it only afterwards. A failure here is fatal, and googletest then skips the test
    // body.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }

  // Googletest runs this after a failed ASSERT too, so a test that stops half way does not hand
  // its clock, switch or environment to the next one.
  void TearDown() override {
    debug_set_clock(nullptr);
    sync_debug_set(false);
    if (old_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The fixture does not create this folder. Tests that plant something in it make it themselves;
  // in the others the first log call has to create it.
  fs::path dir() const { return root_ / "pellora"; }
  fs::path log() const { return dir() / "pellora-sync.log"; }

  fs::path root_;
  // Empty means the variable was unset, which is different from set to "": teardown then unsets it
  // instead of storing an empty value.
  std::optional<std::string> old_runtime_;
};

TEST_F(DebugLog, KeeperLineHasTheDocumentedForm) {
  EXPECT_EQ(debug_log_path(), log().string());
  // The label is set on a thread of its own, so the test's main thread keeps the label it had. The
  // join makes sure the line is written before the file is read.
  std::thread keeper([] {
    debug_set_thread_label("terminal-keeper");
    debug_log_echo("terminal-keeper",
                   "listening pid=" + std::to_string(::getpid()) + " on /run/user/0/pellora/pellora-pty-0");
  });
  keeper.join();
  std::vector<std::string> lines = read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  std::regex form(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[terminal-keeper\] \(t=terminal-keeper\) listening pid=\d+ on .+)");
  EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  // read_lines strips the terminator, so the line feed that ends the entry is checked on the raw
  // bytes.
  EXPECT_EQ(read_file(log()).back(), '\n');

  struct stat st {};
  ASSERT_EQ(::stat(log().c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0600, with nothing extra set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(DebugLog, TimeIsUtcWithMilliseconds) {
  // The edge rows matter most. 1738332309042 ends in 42 ms and must be padded to ".042".
  // 951868799999 is the last millisecond of 29 February 2000, a leap day. -1 must round down to
  // second -1 plus 999 ms, giving 23:59:59.999 of the day before; division that truncates toward
  // zero would yield second 0 and a negative fraction.
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1797473080123, "2026-12-17T02:04:40.123Z"},
      {1738332309042, "2025-01-31T14:05:09.042Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(debug_format_time(c.ms), c.text);
  }
  // The injected clock stamps the lines.
  g_fake_ms = 1797473080123;
  debug_set_clock(fake_clock);
  debug_set_thread_label("main");
  // The formatted text already ends in its line feed, and debug_log must write exactly these
  // bytes, which the read below confirms.
  EXPECT_EQ(debug_format_line("host", "hello"), "2026-12-17T02:04:40.123Z [host] (t=main) hello\n");
  debug_log("host", "hello");
  EXPECT_EQ(read_file(log()), "2026-12-17T02:04:40.123Z [host] (t=main) hello\n");
}

TEST_F(DebugLog, ThreadLabels) {
  // A thread without a label logs as "tid" and its kernel thread id.
  std::string unlabelled;
  pid_t tid = 0;
  std::thread([&] {
    // The id is taken inside the thread, since gettid answers for the calling thread; it is
    // compared after the join.
    tid = ::gettid();
    unlabelled = debug_thread_label();
  }).join();
  EXPECT_EQ(unlabelled, "tid" + std::to_string(tid));

  // A long label: the system keeps its first 15 bytes, the log keeps all of it.
  std::string label, os_name;
  std::thread([&] {
    debug_set_thread_label("ptyreader-session-0123456789");
    label = debug_thread_label();
    // The buffer is far larger than the 16 bytes Linux allows for a thread name with its
    // terminator, so a name that comes back shortened was not cut by the buffer.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    os_name = name;
  }).join();
  EXPECT_EQ(label, "ptyreader-session-0123456789");
  EXPECT_EQ(os_name, "ptyreader-sessi");
}

TEST_F(DebugLog, ASymlinkAtTheLogPathIsNotFollowed) {
  fs::create_directories(dir());
  // Mode 0700 rules the folder's permissions out as the reason for a refusal, leaving the symbolic
  // link as the thing under test.
  fs::permissions(dir(), fs::perms::owner_all, fs::perm_options::replace);
  fs::path target = root_ / "target";
  write_file(target, "untouched\n");
  fs::create_symlink(target, log());

  // Two kinds of write are tried: one that appends and one that empties the file first. Following
  // the link would add a line to the target in the first case and wipe its text in the second.
  debug_log_echo("host", "must not land");
  debug_start_log("host session");

  EXPECT_EQ(read_file(target), "untouched\n");
  // symlink_status looks at the link itself, so this also shows that the log did not replace the
  // link with a regular file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(log())));
}

TEST_F(DebugLog, RefusesAFolderThatIsASymlink) {
  fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, dir());
  debug_log("host", "must not land");
  // The link's target is a folder this test made itself, so anything created through the link
  // would show up here.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(DebugLog, RefusesAFolderOfAnotherUser) {
  // Only root can chown to another user, so the test is skipped for everyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  fs::create_directories(dir());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  debug_log("host", "must not land");
  EXPECT_FALSE(fs::exists(log()));
}

// Logs one line on a thread of its own; whether the call returned within `bound`. A call that hangs
// on the FIFO is let go by opening the FIFO's other end, so that the test ends either way.
bool debug_log_returns_within(const fs::path& fifo, std::chrono::milliseconds bound) {
  std::promise<void> returned;
  auto done = returned.get_future();
  // The thread uses the promise by reference, so it has to be joined before this function returns;
  // the join below does that on both paths.
  std::thread caller([&returned] {
    debug_log("host", "goes nowhere");
    returned.set_value();
  });
  const bool in_time = done.wait_for(bound) == std::future_status::ready;
  if (!in_time) {
    // A non-blocking open for reading succeeds without a writer, and it releases a thread that is
    // blocked opening the same FIFO for writing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // The reader stays open until the call has returned. Closing it earlier could leave the
    // released writer with no reader, and its write would then raise SIGPIPE.
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  caller.join();
  return in_time;
}

TEST_F(DebugLog, AFifoAtTheLogPathDoesNotHang) {
  fs::create_directories(dir());
  ASSERT_EQ(::mkfifo(log().c_str(), 0600), 0);
  // Nobody reads the FIFO: opening it to write would wait for a reader.
  EXPECT_TRUE(debug_log_returns_within(log(), std::chrono::seconds(30)));

  // Someone reads it: the open succeeds, and the log still writes nothing into what is no file.
  const int reader = ::open(log().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(debug_log_returns_within(log(), std::chrono::seconds(30)));
  char byte;
  // read returns 0 when no writer has the FIFO open and -1 when one has but sent nothing. Both are
  // below 1; only a byte that was really written gives 1.
  EXPECT_LT(::read(reader, &byte, 1), 1) << "the log wrote into the FIFO";
  ::close(reader);
  struct stat st {};
  // lstat describes the entry at the path itself, so a FIFO swapped for a regular file or a link
  // would be noticed.
  ASSERT_EQ(::lstat(log().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(DebugLog, TightensAFolderOthersCanReadAndRefusesOneTheyCanWrite) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  // With mode 0755 others can read the folder but not write to it. The log then tightens it to
  // 0700 and still writes the line.
  debug_log("host", "line");
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_lines(log()).size(), 1u);

  ::chmod(dir().c_str(), 0777);
  debug_log("host", "must not land");
  // The count is still the 1 from before, so the second line was dropped. The mode checked below
  // stays 0777: a refused folder is left as it was, not repaired.
  EXPECT_EQ(read_lines(log()).size(), 1u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// Everything happens on one labelled thread, which stores what it sees in strings; the
// expectations are checked after the join. An entry reads "label in name(detail) since N ms"
// without the space before ms, and the parentheses are left out when there is no detail.
TEST_F(DebugLog, ScopeTraces) {
  g_fake_ms = 1700000000123;
  debug_set_clock(fake_clock);
  std::string open_inside, open_after, replaced, after_inner, switched_off;
  bool inactive_when_off = false;
  std::thread([&] {
    debug_set_thread_label("desktop-ops");

    // Off: nothing is recorded and the guard is inactive.
    {
      DebugScope off = debug_scope_enter("rename_session", "X");
      // A guard entered while the switch is off stays out of the list, so callers can create
      // scopes without testing the switch first.
      inactive_when_off = !off.active();
    }
    sync_debug_set(true);
    {
      DebugScope scope = debug_scope_enter("rename_session", "X");
      open_inside = debug_open_scopes();
    }
    open_after = debug_open_scopes();

    // A second scope on the thread replaces the first; ending either removes the entry.
    DebugScope outer = debug_scope_enter("state_lock");
    {
      DebugScope inner = debug_scope_enter("save_state");
      replaced = debug_open_scopes();
    }
    after_inner = debug_open_scopes();

    // With the switch off the list is empty even while entries are left.
    DebugScope left = debug_scope_enter("kept");
    sync_debug_set(false);
    switched_off = debug_open_scopes();
    // The switch goes back on before the guards are destroyed. The check after the join then finds
    // an empty list because the entries were removed, not because the switch hides them.
    sync_debug_set(true);
  }).join();

  EXPECT_TRUE(inactive_when_off);
  EXPECT_EQ(open_inside, "desktop-ops in rename_session(X) since 1700000000123ms");
  EXPECT_EQ(open_after, "");
  EXPECT_EQ(replaced, "desktop-ops in save_state since 1700000000123ms");
  EXPECT_EQ(after_inner, "");
  EXPECT_EQ(switched_off, "");
  // The thread's guards ended with it.
  EXPECT_EQ(debug_open_scopes(), "");
}

TEST_F(DebugLog, OpenScopesOfSeveralThreadsAreJoined) {
  g_fake_ms = 5;
  debug_set_clock(fake_clock);
  sync_debug_set(true);
  // Starts without an entry and is assigned further down, once this thread has its label and the
  // other thread's scope is open.
  DebugScope a;
  // The two flags form a handshake: entered tells the main thread that the other scope is open,
  // and done keeps that scope open until the combined list has been read.
  std::atomic<bool> entered{false}, done{false};
  std::thread other([&] {
    debug_set_thread_label("session-end");
    DebugScope b = debug_scope_enter("wait", "lock");
    entered = true;
    while (!done) std::this_thread::yield();
  });
  while (!entered) std::this_thread::yield();
  debug_set_thread_label("main");
  a = debug_scope_enter("shutdown");
  std::string both = debug_open_scopes();
  done = true;
  other.join();
  // The order of threads in the list is not fixed, so both orders are accepted.
  EXPECT_TRUE(both == "main in shutdown since 5ms, session-end in wait(lock) since 5ms" ||
              both == "session-end in wait(lock) since 5ms, main in shutdown since 5ms")
      << both;
  // Ending the scope by hand must leave the guard inactive. The list is empty afterwards because
  // the other thread's scope ended before its join returned.
  debug_scope_exit(a);
  EXPECT_FALSE(a.active());
  EXPECT_EQ(debug_open_scopes(), "");
}

TEST_F(DebugLog, LinesOfThreadsAndProcessesNeverMix) {
  constexpr int kThreads = 8;
  // 8 threads and 1 child process write 300 lines each, 2700 in all, or a little over 4 MB. Only
  // the current file is read below, so this total has to stay under the rotation cap; raising
  // either constant can break the count.
  constexpr int kLines = 300;
  // The filler letter follows from the index, for example 'b' for i = 1 and again for i = 27, so
  // each line carries enough to check itself for bytes from another writer.
  auto payload = [](const std::string& who, int i) {
    return who + " #" + std::to_string(i) + " " + std::string(1500, static_cast<char>('a' + i % 26));
  };

  // The fork comes before the threads are started, so the child does not inherit locks held by
  // threads that do not exist in it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    debug_set_thread_label("child");
    for (int i = 0; i < kLines; ++i) debug_log("mix", payload("child", i));
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads are already running.
    threads.emplace_back([&, t] {
      std::string who = "w" + std::to_string(t);
      debug_set_thread_label(who);
      for (int i = 0; i < kLines; ++i) debug_log("mix", payload(who, i));
    });
  }
  for (auto& th : threads) th.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[mix\] \(t=(\w+)\) (\w+) #(\d+) ([a-z]+)$)");
  std::map<std::string, int> next;
  std::vector<std::string> lines = read_lines(log());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>((kThreads + 1) * kLines));
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 120);
    // The first group is the label the log added and the second is the name in the message. They
    // differ if a line was stamped with another thread's label.
    ASSERT_EQ(m[1].str(), m[2].str());
    int i = std::stoi(m[3].str());
    // Each writer's lines are whole and in the order it wrote them.
    ASSERT_EQ(i, next[m[1].str()]++);
    ASSERT_EQ(m[4].str(), std::string(1500, static_cast<char>('a' + i % 26)));
  }
  EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads + 1));
}

TEST_F(DebugLog, EchoGoesToStandardErrorOnlyInTheBackgroundHost) {
  for (bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "background host" : "other role");
    fs::path err_file = root_ / (headless ? "err-host" : "err-other");
    std::error_code ec;
    // Each round starts without a log, so the count of exactly 2 below holds for the second role
    // as well.
    fs::remove(log(), ec);
    // The role flag and file descriptor 2 belong to the whole process. Changing them in a child
    // keeps the test program's own standard error and role untouched.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Exit code 3 reports a failed redirection; the parent's check for status 0 turns it into a
      // test failure.
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
      headless_flag_init(headless);
      debug_set_thread_label("main");
      debug_log_echo("ownership", "echoed");
      debug_log("ownership", "file only");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> file = read_lines(log());
    ASSERT_EQ(file.size(), 2u);
    EXPECT_NE(file[0].find("[ownership] (t=main) echoed"), std::string::npos);
    EXPECT_NE(file[1].find("[ownership] (t=main) file only"), std::string::npos);
    std::string err = read_file(err_file);
    // In the background host, standard error holds the echoed entry byte for byte as in the file
    // and nothing of the "file only" line. In the other role it stays empty.
    EXPECT_EQ(err, headless ? file[0] + "\n" : "");
  }
}

TEST_F(DebugLog, StartLogEmptiesTheFile) {
  debug_set_thread_label("main");
  debug_log("host", "old 1");
  debug_log("host", "old 2");
  // The two older lines are there to be lost: exactly one line may remain, the one that this call
  // writes itself.
  debug_start_log("host session");
  std::vector<std::string> lines = read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Z [boot] (t=main) sync debug log started (host session)"), std::string::npos)
      << lines[0];
}

TEST_F(DebugLog, WebviewLinesFollowTheSwitch) {
  // This call comes before the switch is turned on. The single line found below shows that the
  // message is dropped for good, not held back until later.
  debug_log_webview("dropped");
  sync_debug_set(true);
  debug_log_webview("kept");
  std::vector<std::string> lines = read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[webview]"), std::string::npos);
  EXPECT_NE(lines[0].find(" kept"), std::string::npos);
}

TEST_F(DebugLog, JournalLogsSitBesideTheSyncLog) {
  EXPECT_EQ(debug_journal_path("s-42"), (dir() / "pellora-journal-s-42.log").string());
  debug_journal_append("s-42", "restore session=s-42 bytes=5000\n");
  // A journal takes the bytes as they are: no time, tag or label is added, and the line feed here
  // comes from the caller.
  EXPECT_EQ(read_file(dir() / "pellora-journal-s-42.log"), "restore session=s-42 bytes=5000\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "pellora-journal-s-42.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An id that would reach outside the folder writes nothing.
  fs::create_directories(dir() / "pellora-journal-x");
  debug_journal_append("x/../../escape", "no\n");
  debug_journal_append("", "no\n");
  EXPECT_FALSE(fs::exists(root_ / "escape.log"));
  EXPECT_FALSE(fs::exists(dir() / "pellora-journal-.log"));
}

TEST_F(DebugLog, RuntimeFolderFallsBackToTmpPerUser) {
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // A relative value is treated like an unset one. The fallback carries the effective user id, so
  // two users do not share a folder in /tmp.
  EXPECT_EQ(debug_runtime_dir(), "/tmp/pellora-" + std::to_string(::geteuid()));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(debug_runtime_dir(), "/tmp/pellora-" + std::to_string(::geteuid()));
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000/", 1);
  EXPECT_EQ(debug_log_path(), "/run/user/1000/pellora/pellora-sync.log");
}

TEST(SyncDebugEnv, OnForAnyValueButTheOffWords) {
  // The off words match in lower case only: "false" is off, but "FALSE" and "On" are on. A null
  // value stands for an unset variable, and a byte that is not valid UTF-8 counts as off.
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false},    {"0", false},   {"no", false},
               {"off", false},   {"false", false}, {"1", true},  {"yes", true},
               {"true", true},   {"On", true},   {"FALSE", true}, {"\xff", false}};
  // This test does not use the fixture, so it saves and restores the variable itself.
  std::optional<std::string> old;
  if (const char* v = std::getenv("PELLORA_SYNC_DEBUG")) old = v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("PELLORA_SYNC_DEBUG", c.value, 1);
    } else {
      ::unsetenv("PELLORA_SYNC_DEBUG");
    }
    EXPECT_EQ(sync_debug_env_on(), c.on);
  }
  if (old) {
    ::setenv("PELLORA_SYNC_DEBUG", old->c_str(), 1);
  } else {
    ::unsetenv("PELLORA_SYNC_DEBUG");
  }
}

}  // namespace

// Whatever a message holds, an entry is one line, and the line tells the message's bytes back.
TEST_F(DebugLog, EveryEntryIsOneEscapedLine) {
  g_fake_ms = 1797473080123;
  debug_set_clock(fake_clock);
  debug_set_thread_label("main");
  struct Case {
    // A std::string because one message contains a NUL byte. That row passes the length 13
    // explicitly; otherwise the text would end at "nul".
    std::string message;
    std::string logged;
  } cases[] = {
      {"plain text, caf\xc3\xa9 \xe2\x80\x94 ok", "plain text, caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"launch\n2026-12-17T02:04:40.123Z [ownership] (t=main) pid 1 owns the host",
       "launch\\n2026-12-17T02:04:40.123Z [ownership] (t=main) pid 1 owns the host"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[2K\x1b[1Afake", "\\e[2K\\e[1Afake"},
      {std::string("nul\0bell\x07" "del\x7f", 13), "nul\\x00bell\\x07del\\x7f"},
      {"next line\xc2\x85" "csi\xc2\x9b" "2J", "next line\\u0085csi\\u009b2J"},
      {"nbsp\xc2\xa0stays", "nbsp\xc2\xa0stays"},
      {"raw c1 \x85\x9b and \xff\xfe", "raw c1 \\x85\\x9b and \\xff\\xfe"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"C:\\path\\n is not a line feed", "C:\\\\path\\\\n is not a line feed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(debug_escape(c.message), c.logged);
    EXPECT_EQ(debug_format_line("ownership", c.message),
              "2026-12-17T02:04:40.123Z [ownership] (t=main) " + c.logged + "\n");
  }
  // Tag and thread label are escaped as well.
  debug_set_thread_label("ptyreader-a\nb");
  EXPECT_EQ(debug_format_line("x\ry", "m"), "2026-12-17T02:04:40.123Z [x\\ry] (t=ptyreader-a\\nb) m\n");

  // Through the file and standard error of the background host: one line per entry.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  fs::path err_file = root_ / "err";
  // The child inherits the fake clock and its value through the fork, so its entries can be
  // compared down to the millisecond.
  if (child == 0) {
    int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(3);
    headless_flag_init(true);
    debug_set_thread_label("main");
    for (const Case& c : cases) debug_log_echo("ownership", c.message);
    // Webview lines are dropped while the switch is off, so it has to be on before the next call.
    sync_debug_set(true);
    debug_log_webview("page says\nfake [ownership] line\x1b]0;title\x07");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // One entry for each case plus the webview line, which is written last and checked separately
  // after the loop.
  const std::size_t entries = std::size(cases) + 1;
  for (const fs::path& file : {log(), err_file}) {
    SCOPED_TRACE(file.string());
    std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), entries);
    for (std::size_t i = 0; i + 1 < entries; ++i) {
      EXPECT_EQ(lines[i], "2026-12-17T02:04:40.123Z [ownership] (t=main) " + cases[i].logged);
    }
    EXPECT_EQ(lines.back(),
              "2026-12-17T02:04:40.123Z [webview] (t=main) page says\\nfake [ownership] line\\e]0;title\\x07");
  }
}

// Writing past the cap moves the log to ".1" and starts afresh; the two together stay bounded, and
// journals follow the same rule.
TEST_F(DebugLog, FullLogsAreRotatedAndStayBounded) {
  debug_set_thread_label("main");
  const std::string filler(4000, 'x');
  const std::uint64_t cap = kDebugLogRotateBytes;
  // Integer division rounds down, and the 10 extra writes more than make up for it. With a cap of
  // 1,000,000 bytes this would be 250 * 3 + 10 = 760 writes. Passing the cap more than once forces
  // a later rotation to replace an existing ".1".
  const std::size_t writes = static_cast<std::size_t>(cap / filler.size()) * 3 + 10;  // three caps' worth
  for (std::size_t i = 0; i < writes; ++i) {
    debug_log("fill", filler);
    debug_journal_append("s-1", filler);
  }
  for (const fs::path& file : {log(), dir() / "pellora-journal-s-1.log"}) {
    SCOPED_TRACE(file.string());
    fs::path rotated = file;
    rotated += ".1";
    ASSERT_TRUE(fs::exists(rotated));
    const std::uintmax_t current = fs::file_size(file);
    const std::uintmax_t previous = fs::file_size(rotated);
    // A file is moved away only once it has reached the cap, and it can overshoot by the entry
    // that crossed it. That entry is a little over 4000 bytes, so 8192 leaves room.
    EXPECT_GE(previous, cap);
    EXPECT_LT(previous, cap + 8192);
    EXPECT_LT(current, cap + 8192);
    // Nothing else beside them.
    EXPECT_FALSE(fs::exists(file.string() + ".2"));
  }
  // The newest line is in the current file, whole.
  std::vector<std::string> lines = read_lines(log());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("[fill] (t=main) " + filler), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((log().string() + ".1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Several processes that find the log full at once rotate it once: no line is lost or cut.
TEST_F(DebugLog, ConcurrentWritersRotateOnce) {
  const std::string filler(1000, 'y');
  // Bring the log just below the cap.
  debug_log("setup", "the folder and the file");
  {
    std::ofstream out(log(), std::ios::binary | std::ios::trunc);
    // The dots and the line feed come to cap - 9 bytes, so the first entry of 1000-odd bytes from
    // any child carries the file over the cap.
    out << std::string(static_cast<std::size_t>(kDebugLogRotateBytes) - 10, '.') << '\n';
  }
  ASSERT_EQ(fs::file_size(log()), kDebugLogRotateBytes - 9);
  constexpr int kChildren = 4;
  constexpr int kLines = 200;
  std::vector<pid_t> children;
  // The children add 800 entries, a little over 800,000 bytes. That has to fit below one cap: a
  // second rotation would overwrite ".1" and lose the dots and the entries in it.
  for (int c = 0; c < kChildren; ++c) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      debug_set_thread_label("c" + std::to_string(c));
      for (int i = 0; i < kLines; ++i) debug_log("mix", filler);
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  // Every line written is in one of the two files, whole; the filler that stood before is in ".1".
  std::size_t count = 0;
  for (const fs::path& file : {log(), fs::path(log().string() + ".1")}) {
    for (const std::string& line : read_lines(file)) {
      // Skips the line of dots, so that only the children's entries are counted.
      if (line.find("[mix]") == std::string::npos) continue;
      ++count;
      // The last 1001 characters must be the space and the whole filler, which rules out a cut
      // entry or one with foreign bytes at its end.
      EXPECT_EQ(line.substr(line.size() - filler.size() - 1), " " + filler);
    }
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kChildren * kLines));
  EXPECT_EQ(read_file(log().string() + ".1").substr(0, 10), "..........");
}

// The writers that log on every chunk hold their files open: the folder is looked at when a file is
// opened, not at each write. A held file follows its name when a rotation, a removal or another
// runtime folder has moved the name to a new file.
TEST_F(DebugLog, HeldLogsAreOpenedOnceAndFollowTheirNames) {
  debug_set_thread_label("main");
  const fs::path journal = dir() / "pellora-journal-s-9.log";
  debug_log_held("pump", "one");
  debug_journal_append_held("s-9", "a");

  // A folder others may write to is refused to a fresh open, not to a file already held.
  ASSERT_EQ(::chmod(dir().c_str(), 0777), 0);
  debug_log("host", "refused");
  debug_log_held("pump", "two");
  debug_log_echo_held("alt", "three");
  debug_journal_append_held("s-9", "b");
  ASSERT_EQ(::chmod(dir().c_str(), 0700), 0);
  std::vector<std::string> lines = read_lines(log());
  // "refused" is missing while the three held writes are present, which separates the fresh open
  // from the held one.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[pump] (t=main) one"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[pump] (t=main) two"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[alt] (t=main) three"), std::string::npos) << lines[2];
  EXPECT_EQ(read_file(journal), "ab");

  // Emptied by a new start: the held file goes on at its new end.
  debug_start_log("settings toggle");
  debug_log_held("pump", "after start");
  lines = read_lines(log());
  // One line from the start call and one from the held write. A write at the offset from before
  // the emptying would leave a gap of zero bytes in front of it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" after start"), std::string::npos) << lines[1];

  // Removed: the next write makes the file again.
  fs::remove(log());
  debug_log_held("pump", "after removal");
  lines = read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" after removal"), std::string::npos) << lines[0];
  debug_journal_remove("s-9");
  EXPECT_FALSE(fs::exists(journal));
  debug_journal_append_held("s-9", "c");
  EXPECT_EQ(read_file(journal), "c");

  // Rotated by another writer (here the fresh-open one): the held write goes to the new file.
  write_file(log(), std::string(static_cast<std::size_t>(kDebugLogRotateBytes), '.'));
  debug_log("host", "rotates");
  debug_log_held("pump", "follows");
  lines = read_lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" follows"), std::string::npos) << lines[1];
  EXPECT_EQ(read_file(log().string() + ".1").find(" follows"), std::string::npos);

  // Filled by held writes alone: rotated and bounded like the others.
  const std::string filler(4000, 'x');
  // Two caps' worth plus 10 writes, so the held path has to rotate by itself more than once.
  for (std::size_t i = 0; i < static_cast<std::size_t>(kDebugLogRotateBytes / filler.size()) * 2 + 10; ++i) {
    debug_journal_append_held("s-9", filler);
  }
  EXPECT_GE(fs::file_size(journal.string() + ".1"), kDebugLogRotateBytes);
  EXPECT_LT(fs::file_size(journal.string() + ".1"), kDebugLogRotateBytes + 8192);
  EXPECT_LT(fs::file_size(journal), kDebugLogRotateBytes + 8192);

  // Another runtime folder: the held writes move with it.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  ::setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
  // Only the environment variable has changed since the last write, so the held writer must work
  // out its path again on each call to notice.
  debug_log_held("pump", "elsewhere");
  debug_journal_append_held("s-9", "d");
  EXPECT_EQ(read_lines(other / "pellora" / "pellora-sync.log").size(), 1u);
  EXPECT_EQ(read_file(other / "pellora" / "pellora-journal-s-9.log"), "d");
}

TEST_F(DebugLog, RemovingAJournalTakesItsRotatedFileToo) {
  debug_journal_append("s-7", "bytes");
  debug_journal_append("s-8", "other");
  // The rotated file is planted by hand, which saves filling a journal up to the cap.
  write_file(dir() / "pellora-journal-s-7.log.1", "older");
  debug_journal_remove("s-7");
  EXPECT_FALSE(fs::exists(dir() / "pellora-journal-s-7.log"));
  EXPECT_FALSE(fs::exists(dir() / "pellora-journal-s-7.log.1"));
  // The neighbouring journal must survive: the removal goes by the exact id, not by a shared
  // prefix.
  EXPECT_EQ(read_file(dir() / "pellora-journal-s-8.log"), "other");
  // An id that would reach outside the folder removes nothing.
  write_file(root_ / "pellora-journal-x.log", "outside");
  debug_journal_remove("../pellora-journal-x");
  debug_journal_remove("");
  EXPECT_TRUE(fs::exists(root_ / "pellora-journal-x.log"));
  EXPECT_TRUE(fs::exists(dir() / "pellora-journal-s-8.log"));
}
