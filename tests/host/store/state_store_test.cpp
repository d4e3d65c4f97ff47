// Loading and saving the state file on real files: the golden rewrite, files that do not read,
// crashes in the middle of a save, unreadable files, secrets at rest and the window geometry.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "common/debug_log.h"
#include "host/runtime/host_facts.h"
#include "host/store/state_store.h"
#include "probes.h"

namespace pellora::state {
namespace {

namespace fs = std::filesystem;

// The clock the store is given in these tests. The copy kept of a bad file carries this time in
// its name, so a test can tell the name beforehand: pellora.json.corrupt-1700000000123.
constexpr std::int64_t kNow = 1700000000123;
std::int64_t fixed_now() { return kNow; }
// Stands in for the login shell of whoever runs the tests, so that default settings come out the
// same on each machine.
std::string fake_login_shell() { return "fish"; }

// A file that is missing or cannot be opened reads as an empty string, without an error. The
// checks for an empty log rely on this, since the log file may not exist at all.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole content. The parent folder has to exist already: a stream that failed to open
// drops the bytes without a word.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sorted because a directory iterator promises no order, while the callers compare with exact
// lists. A state file comes before its own corrupt copy, as a prefix sorts before the longer name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each case gets a private folder holding the state folder, the key folder and the runtime folder
// of the debug log.
class StateStoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which therefore
  // has to cope with an empty root_.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "state-store-test.XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so root_ can be taken from
    // tmpl only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // The source is a setting of the whole process, not of the fixture, which is why TearDown
    // resets it.
    set_login_shell_id_source(&fake_login_shell);
    store_set_save_check(true);
    // The key lives outside the data folder, so listings of data() show nothing but what the store
    // leaves beside the state file. The folder "local" is deliberately absent at the start: the
    // store has to make it along with the key.
    options_.key_file = root_ / "local" / "state.key";
    options_.now_ms = &fixed_now;
  }
  // Uses the error_code forms throughout, so that a cleanup problem does not throw out of the
  // fixture.
  void TearDown() override {
    set_login_shell_id_source(nullptr);
    std::error_code ec;
    // Some tests take all permissions off files. Each entry gets its bits back before the iterator
    // moves on, which for a folder means before its content is listed, so that the removal below
    // can reach everything.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(root_, ec);
  }

  fs::path state_path() const { return root_ / "data" / "pellora.json"; }
  fs::path data() const { return root_ / "data"; }
  // Empty both when the log has no text and when it was never created.
  std::string sync_log() const { return read_file(debug_log_path()); }

  fs::path root_;
  StoreOptions options_;
};

// The host name a load is expected to leave in the state: the computer's present name, or the
// fallback when that name is empty or only white space. With the fallback "old", a machine without
// a name keeps the stored one.
std::string current_host_name(std::string_view fallback) {
  std::string n = host_computer_name();
  return n.find_first_not_of(" \t\r\n") == std::string::npos ? std::string(fallback) : n;
}

// ---- the golden rewrite ----

TEST_F(StateStoreTest, MinimalFileIsRewrittenByteForByte) {
  // Only host and settings are given, with two settings. Whatever else the golden text shows has
  // to come from defaults or from the geometry file next to it.
  write_file(state_path(), R"({"host":{"id":"h-1","name":"old"},"settings":{"defaultShellId":"bash","port":47831}})");
  // The whole numbers here come back as 10.0, 1320.0 and 820.0 in the golden text, since the
  // geometry is held in floating point.
  write_file(data() / "window-geometry.json", R"({"x":10,"y":-20.5,"width":1320,"height":820,"maximized":false})");
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();

  // The comparison is of bytes, so key order, the indent of two and the missing newline at the end
  // all count. Doubled braces are fmt's escape for single ones; the lone {} takes the host name. A
  // new setting or a changed default has to be entered here too.
  const std::string golden = fmt::format(R"({{
  "host": {{
    "id": "h-1",
    "name": "{}"
  }},
  "network": {{
    "hostSecret": null,
    "boundByDevice": null,
    "boundAccount": null
  }},
  "projects": [],
  "projectOrder": [],
  "devices": [],
  "settings": {{
    "defaultShellId": "bash",
    "port": 47831,
    "openProjectsInNewWindows": false,
    "followWorkingDirectory": true,
    "terminalDarkSchemeId": "iterm2-dark-background",
    "terminalLightSchemeId": "iterm2-light-background",
    "terminalHighContrast": false,
    "completionNoticeThresholdMs": 60000,
    "completionNoticeEnabled": true,
    "mobileCompletionNoticeEnabled": true,
    "forwardTerminalNotices": true,
    "syncDebug": false,
    "keepDeviceAwake": false,
    "keepScreenOn": false,
    "terminalPathLinks": true,
    "confirmCloseRunning": true,
    "confirmCloseRunningMobile": true,
    "crashReports": true
  }},
  "desktopPrefs": {{
    "migrated": false
  }},
  "windowGeometry": {{
    "x": 10.0,
    "y": -20.5,
    "width": 1320.0,
    "height": 820.0,
    "maximized": false
  }}
}})",
                                         current_host_name("old"));
  EXPECT_EQ(read_file(state_path()), golden);
  // The geometry has moved into the state file, and its old file must be gone, or two sources
  // would exist for one value.
  EXPECT_FALSE(fs::exists(data() / "window-geometry.json"));
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"pellora.json"});
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. The test's own
  // write_file asked for no particular mode, so 0600 comes from the store's save.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second load of what was written changes nothing.
  auto again = store_load_state(state_path(), options_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(state_path()), golden);
  EXPECT_EQ(again->state, store->state);
}

TEST_F(StateStoreTest, NoFileMakesANewStateWithTheLoginShell) {
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  // The id is made anew, so its length is checked and not its value.
  EXPECT_EQ(store->state.host.id.size(), 36u);
  EXPECT_EQ(store->state.settings, settings_default());
  // Shows that settings_default() asks the source set in SetUp. Without this line the comparison
  // above would also pass if both sides held some other shell.
  EXPECT_EQ(store->state.settings.default_shell_id, "fish");
  EXPECT_FALSE(store->state.desktop_prefs.migrated);
  // Loading also writes: the new state must be on disk right after the load, and parse to the same
  // value as the one in memory.
  auto back = parse_stored_state(read_file(state_path()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, store->state);
  EXPECT_EQ(sync_log(), "");  // nothing is logged for a missing file
}

TEST_F(StateStoreTest, UnknownKeysVanishAndDefaultsStayUnwritten) {
  write_file(state_path(), R"({
    "host": {"id": "h", "name": "n", "extraHost": 1},
    "network": {"hostSecretOld": "x", "accountDevices": null},
    "projects": [{"id": "p1", "name": "P", "path": "/nonexistent-folder-x", "persistent": true, "colour": "red"}],
    "devices": [{"id": "d1", "name": "Phone", "platform": "android", "addedAt": "a", "lastSeenAt": "b",
                 "online": false, "mystery": [1, {"deep": true}]}],
    "accountCa": null, "accountCaRefused": false, "refusedCertificates": [], "launchers": [],
    "settings": {"defaultShellId": "bash", "port": 1, "legacyFlag": true},
    "desktopPrefs": {"split": null, "old": 3},
    "windowGeometry": null,
    "topLevelJunk": {"a": [1, 2, 3]}
  })");
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  // Parsed as plain JSON and not through the store's reader, which would hide keys that should not
  // have been written.
  auto written = nlohmann::json::parse(read_file(state_path()));
  for (const char* gone : {"topLevelJunk", "accountCa", "accountCaRefused", "refusedCertificates", "launchers",
                           "windowGeometry"}) {
    EXPECT_FALSE(written.contains(gone)) << gone;
  }
  EXPECT_FALSE(written["host"].contains("extraHost"));
  EXPECT_FALSE(written["network"].contains("hostSecretOld"));
  EXPECT_FALSE(written["network"].contains("accountDevices"));
  EXPECT_FALSE(written["projects"][0].contains("colour"));
  EXPECT_FALSE(written["devices"][0].contains("mystery"));
  // The device in the input has no publicKey. A missing one is read as empty text and, unlike the
  // absent optional values above, is written out.
  EXPECT_EQ(written["devices"][0]["publicKey"], "");
  EXPECT_FALSE(written["settings"].contains("legacyFlag"));
  // Compares the whole object, so it also proves that the null "split" and the unknown "old" are
  // gone and that "migrated" was filled in.
  EXPECT_EQ(written["desktopPrefs"], nlohmann::json({{"migrated", false}}));
  // The input has no projectOrder; the load adds the id of a project that the order does not name.
  EXPECT_EQ(written["projectOrder"], nlohmann::json({"p1"}));
  EXPECT_EQ(written["projects"][0]["path"], "/nonexistent-folder-x");  // a missing folder keeps its path
  // Unknown keys must not count as a reading error, or a file with extra keys would be put aside
  // and replaced by defaults.
  EXPECT_EQ(read_file(debug_log_path()).find("does not read"), std::string::npos);
}

// ---- files that do not read ----

std::string nested_split(int levels) {
  // nested_split(3) gives "[[[]]]", which is arrays nested three deep. Placed at
  // desktopPrefs.split it lies inside two objects, so the file is levels + 2 deep: 126 reaches the
  // limit of 128 and 127 goes one past it.
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

// For each kind of bad input the load still succeeds. It has to copy the bytes unchanged, log one
// line with the reason and the place, and write a default state over the original.
TEST_F(StateStoreTest, BadFilesAreKeptAndReplacedByDefaults) {
  const std::string host = R"("host":{"id":"h","name":"n"})";
  const std::string settings = R"("settings":{"defaultShellId":"bash","port":47831})";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error_part;  // found in the log line's reader error
  };
  // The columns follow from the lengths: host is 28 characters and settings 49, so "{" + host +
  // "," + settings ends at column 79. In the trailing comma case the comma is column 80 and the
  // brace the reader trips on is 81. In the case with text after the object the closing brace is
  // 80, the space 81 and the x 82. Changing either string shifts these numbers.
  const std::vector<Case> cases = {
      {"empty", "", "line 1, column 1"},
      {"trailing comma", "{" + host + "," + settings + ",}", "line 1, column 81"},
      {"no settings", "{" + host + "}", "settings"},
      {"duplicate three levels down",
       "{" + host + "," + settings + R"(,"network":{"customRelays":{"mode":"a","urls":[],"mode":"b"}}})",
       "the key \"mode\" is given twice"},
      {"port 70000", "{" + host + R"(,"settings":{"defaultShellId":"bash","port":70000}})", "\"port\": 70000 does not fit"},
      {"port -1", "{" + host + R"(,"settings":{"defaultShellId":"bash","port":-1}})", "\"port\": -1 does not fit"},
      {"port as text", "{" + host + R"(,"settings":{"defaultShellId":"bash","port":"47831"}})", "found a string"},
      {"129 levels", "{" + host + "," + settings + R"(,"desktopPrefs":{"split":)" + nested_split(127) + "}}",
       "deeper than 128 levels"},
      {"text after the object", "{" + host + "," + settings + "} x", "line 1, column 82"},
      {"short project array", "{" + host + "," + settings + R"(,"projects":[["p","P","/x",true]]})",
       "struct Project with 6 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder and the log start empty for each case. Otherwise a copy left by the previous case
    // would have the same name, because the clock stands still, and its log line could be taken
    // for this one's.
    fs::remove_all(data());
    fs::create_directories(data());
    fs::remove(debug_log_path());
    write_file(state_path(), c.bytes);

    auto store = store_load_state(state_path(), options_);
    ASSERT_TRUE(store) << store.error();

    const fs::path copy = fs::path(state_path().string() + ".corrupt-" + std::to_string(kNow));
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(read_file(copy), c.bytes);
    // Exactly two names: the new state and the copy, with no temporary file left over.
    EXPECT_EQ(names_in(data()), (std::vector<std::string>{"pellora.json", copy.filename().string()}));

    const std::string log = sync_log();
    const std::string head = state_path().string() + " does not read (";
    const std::string tail = "); starting from the defaults, the file is kept as " + copy.string() + "\n";
    auto at = log.find(head);
    // Must stop the test on failure, since the position is used in arithmetic below and npos would
    // make that meaningless.
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("[store]"), std::string::npos) << log;
    // Sizes are unsigned: with a log shorter than the tail the subtraction in the next line would
    // wrap round and substr would throw.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    // Cuts out what stands between head and tail. With a log of 100 characters, head at 20 with
    // length 10 and a tail of 30, this takes 100 - 30 - 20 - 10 = 40 characters from position 30,
    // ending where the tail begins.
    const std::string reader_error = log.substr(at + head.size(), log.size() - tail.size() - at - head.size());
    EXPECT_NE(reader_error.find(c.error_part), std::string::npos) << reader_error;
    // A place is demanded in all cases, also where the JSON itself is well formed and a value or a
    // missing key is at fault.
    EXPECT_NE(reader_error.find("line"), std::string::npos) << reader_error;
    EXPECT_NE(reader_error.find("column"), std::string::npos) << reader_error;

    // A default state, written over the bad file.
    EXPECT_NE(store->state.host.id, "h");
    EXPECT_EQ(store->state.settings, settings_default());
    EXPECT_TRUE(store->state.projects.empty());
    // Compares the file with memory, so the id made for the new host must be the one that was
    // written.
    auto back = parse_stored_state(read_file(state_path()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, store->state);
  }
}

TEST_F(StateStoreTest, ASplitAtTheDepthLimitReadsAndIsKept) {
  // 126 levels inside the root object and desktopPrefs make 128, the deepest the reader takes.
  // BadFilesAreKeptAndReplacedByDefaults covers one level more.
  const std::string text = R"({"host":{"id":"h","name":"n"},"settings":{"defaultShellId":"bash","port":1},)"
                           R"("desktopPrefs":{"split":)" + nested_split(126) + R"(,"migrated":true}})";
  write_file(state_path(), text);
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE(store->state.desktop_prefs.split.has_value());
  EXPECT_TRUE(store->state.desktop_prefs.migrated);
  // A successful load alone proves little here, as a refused file loads as defaults. The absence
  // of a copy shows that this one was read.
  for (const auto& name : names_in(data())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
  auto back = parse_stored_state(read_file(state_path()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->desktop_prefs, store->state.desktop_prefs);
}

TEST_F(StateStoreTest, UnreadableFileIsLeftAsItIs) {
  // Root reads everything: the load runs as nobody, which this machine must allow.
  std::string why;
  if (::geteuid() == 0 && !pellora::test_support::can_run_as_nobody(&why)) GTEST_SKIP() << why;
  const std::string bytes = R"({"host":{"id":"h","name":"n"},"settings":{"defaultShellId":"bash","port":1}})";
  // mkdtemp makes the root folder with mode 0700. The calls below open both folders to others and
  // take all bits off the file, so another user gets as far as the file and is refused there, not
  // at a folder on the way.
  write_file(state_path(), bytes);
  ::chmod(root_.c_str(), 0755);
  ::chmod(data().c_str(), 0755);
  ::chmod(state_path().c_str(), 0);
  struct stat before {};
  ASSERT_EQ(::stat(state_path().c_str(), &before), 0);

  // Carries the standard output of the helper, where it prints the error text, back to this
  // process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The load has to run under another user when the test is root, and a process of its own allows
  // that without changing this one's identity.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    // As root, setpriv switches to user and group 65534 and drops the extra groups, then starts
    // the helper. Otherwise the helper starts directly. If exec fails the child ends with 127,
    // which the check for 2 below tells apart from a failed load.
    if (::geteuid() == 0) {
      ::execl("/usr/bin/setpriv", "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
              STATE_STORE_HELPER, "load", state_path().c_str(), (root_ / "key").c_str(), nullptr);
    } else {
      ::execl(STATE_STORE_HELPER, STATE_STORE_HELPER, "load", state_path().c_str(), (root_ / "key").c_str(),
              nullptr);
    }
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  // Reads until the end of the pipe, which comes only once no process holds the writing end; that
  // is why the parent closed its own copy first. Reading before waiting also keeps a child with
  // much output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The exit code has a meaning only if the child ended by itself, so this has to be settled
  // before the next check.
  ASSERT_TRUE(WIFEXITED(status)) << "the helper ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The comparison is exact: the helper prints the error with fputs, which adds no newline.
  EXPECT_EQ(out, "could not read " + state_path().string() + ": Permission denied; it is left as it is");

  struct stat after {};
  ASSERT_EQ(::stat(state_path().c_str(), &after), 0);
  // A save puts a new file in place by renaming, which would change the inode. The same inode
  // shows that the file was not even replaced by an equal one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  ::chmod(state_path().c_str(), 0600);
  // Readable again only after the mode was restored just above, for a test that does not run as
  // root.
  EXPECT_EQ(read_file(state_path()), bytes);
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"pellora.json"});
}

// The bad file may be replaced only after its copy exists. When the copy fails, the load has to
// fail as well, since going on with defaults would destroy the only version of the user's data.
TEST_F(StateStoreTest, ABadFileThatCannotBeKeptFailsTheLoadAndStays) {
  const std::string bytes = "{\"host\":";
  write_file(state_path(), bytes);
  const fs::path copy = fs::path(state_path().string() + ".corrupt-" + std::to_string(kNow));
  fs::create_directories(copy / "occupied");  // a folder in the copy's place: it cannot be written
  struct stat before {};
  ASSERT_EQ(::stat(state_path().c_str(), &before), 0);

  auto store = store_load_state(state_path(), options_);
  ASSERT_FALSE(store);
  const std::string head = state_path().string() + " does not read (";
  const std::string middle = ") and could not be kept as " + copy.string() + ": ";
  // rfind with position 0 can match only at the very start, so this means "begins with".
  EXPECT_EQ(store.error().rfind(head, 0), 0u) << store.error();
  EXPECT_NE(store.error().find(middle), std::string::npos) << store.error();
  EXPECT_NE(store.error().find("; it is left as it is"), std::string::npos) << store.error();

  struct stat after {};
  ASSERT_EQ(::stat(state_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(state_path()), bytes);
  EXPECT_TRUE(fs::is_directory(copy / "occupied"));
}

TEST_F(StateStoreTest, AFolderInPlaceOfTheFileFailsTheLoad) {
  fs::create_directories(state_path());
  auto store = store_load_state(state_path(), options_);
  ASSERT_FALSE(store);
  // "could not read" is for a file whose bytes cannot be had, "does not read" for bytes that do
  // not parse. Only the second kind is copied and replaced; here no copy may appear.
  EXPECT_EQ(store.error().rfind("could not read " + state_path().string() + ": ", 0), 0u) << store.error();
  EXPECT_NE(store.error().find("; it is left as it is"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(state_path()));
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"pellora.json"});
}

// ---- crashes in the middle of a save ----

WriteStep g_kill_at = WriteStep::temp_created;
// Runs inside a save at each step and ends the process at the chosen one. SIGKILL cannot be
// caught, so no destructor or cleanup runs, as in a real crash. The step is passed through a
// global because the hook receives nothing but the current step.
void kill_at_step(WriteStep step) {
  if (step == g_kill_at) ::kill(::getpid(), SIGKILL);
}

TEST_F(StateStoreTest, AKilledSaveLeavesTheOldOrTheNewState) {
  auto loaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(loaded) << loaded.error();
  StateStore store = *loaded;
  // In the order in which a save passes them. Fifty rounds with round % 5 try each step ten times;
  // round 7, for example, takes index 2, written.
  const WriteStep steps[] = {WriteStep::temp_created, WriteStep::half_written, WriteStep::written,
                             WriteStep::synced, WriteStep::renamed};
  for (int round = 0; round < 50; ++round) {
    const WriteStep step = steps[round % 5];
    SCOPED_TRACE(fmt::format("round {} step {}", round, static_cast<int>(step)));
    const std::string old_text = read_file(state_path());
    // The change is made on a copy, so that store keeps standing for what was last known to be on
    // disk.
    StateStore next = store;
    next.state.projects.push_back(Project{fmt::format("p{}", round), "P", fmt::format("/srv/p{}", round), true,
                                          std::nullopt, false});
    next.state.project_order.push_back(next.state.projects.back().id);
    next.state.network.host_secret = fmt::format("secret-{}", round);
    // Makes sure that this state can be serialized at all, so that a failure further down concerns
    // the writing.
    auto new_text = store_serialize_state(next);
    ASSERT_TRUE(new_text) << new_text.error();

    // Set before the fork, so the child inherits the value with its copy of the memory.
    g_kill_at = step;
    pid_t pid = ::fork();
    if (pid == 0) {
      // Installed in the child alone: the loads in the parent also save, and would otherwise kill
      // the test itself.
      set_write_step_hook(&kill_at_step);
      auto saved = store_save_state(next);
      ::_exit(saved ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An ordinary exit would mean that the save never reached the step, and the round would have
    // tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto on_disk = parse_stored_state(read_file(state_path()));
    ASSERT_TRUE(on_disk) << on_disk.error();
    // The rename is the point where the new state takes effect. Killed at one of the four steps
    // before it, the save must leave the old text byte for byte; killed after it, the project
    // added in this round must be there.
    const bool is_new = step == WriteStep::renamed;
    EXPECT_EQ(on_disk->projects.size(), next.state.projects.size() - (is_new ? 0 : 1));
    if (!is_new) {
      EXPECT_EQ(read_file(state_path()), old_text);
    }

    // The next load reads it without a corrupt copy and goes on from there.
    auto reloaded = store_load_state(state_path(), options_);
    ASSERT_TRUE(reloaded) << reloaded.error();
    for (const auto& name : names_in(data())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
    if (is_new) {
      EXPECT_EQ(reloaded->state.network.host_secret, next.state.network.host_secret);
    }
    // The next round builds on what survived. The project list therefore grows only in the rounds
    // killed after the rename, by ten projects over the whole test.
    store = *reloaded;
  }
}

// Two processes save the same path as fast as they can while this one keeps reading. At each
// moment the file has to be one complete state from one of them.
TEST_F(StateStoreTest, TwoSavingProcessesNeverShowAReaderATornFile) {
  auto loaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(loaded) << loaded.error();
  const StateStore base = *loaded;
  constexpr int kSaves = 100;
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    // Each child leaves through _exit and never returns into the loop, so it neither starts a
    // writer of its own nor runs gtest's ending.
    pid_t pid = ::fork();
    if (pid == 0) {
      StateStore mine = base;
      for (int i = 0; i < kSaves; ++i) {
        // One save holds 1 to 7 copies of the same project: i = 6 gives seven and i = 7 one again.
        // The changing length would expose a file cut short or overwritten in place, and the
        // shared id marks which save a project came from.
        mine.state.projects.assign(static_cast<std::size_t>(i % 7 + 1),
                                   Project{fmt::format("w{}-{}", w, i), std::string(200, 'n'), "/srv", true,
                                           std::nullopt, false});
        if (!store_save_state(mine)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(pid);
  }
  int reads = 0;
  // -1 marks a writer still running. Zero would not do, since it is the status of a child that
  // ended well.
  std::vector<int> statuses(writers.size(), -1);
  for (std::size_t left = writers.size(); left > 0;) {
    for (std::size_t w = 0; w < writers.size(); ++w) {
      int st = 0;
      // WNOHANG returns 0 at once while the child runs, so the reads go on during the saves. A
      // writer already collected is skipped, as it cannot be waited for twice.
      if (statuses[w] == -1 && ::waitpid(writers[w], &st, WNOHANG) == writers[w]) {
        statuses[w] = st;
        --left;
      }
    }
    auto got = parse_stored_state(read_file(state_path()));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->host, base.state.host);
    // Differing ids within one file would mean a mix of two saves. The state from before the first
    // save has no projects and passes without a comparison.
    for (const auto& p : got->projects) ASSERT_EQ(p.id, got->projects.front().id);
    ++reads;
  }
  for (int st : statuses) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // Guards against a run in which the writers were done before reading had properly begun.
  EXPECT_GT(reads, 1);
  // Both writers ended normally, so neither may leave a temporary file behind.
  for (const auto& name : names_in(data())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// ---- secrets at rest ----

StoredState state_with_secrets() {
  // Holds four secrets: the host secret, the relay token and one push grant for each of two
  // devices. All of them contain the word "plain", so a search for that word finds any that
  // reached the disk unsealed.
  StoredState s;
  s.host = {"h", "n"};
  s.settings = settings_default();
  s.network.host_secret = "host-secret-plain";
  s.network.custom_relays = OverlayRelays{"custom", {"https://relay.example"}, "relay-token-plain"};
  for (int i = 0; i < 2; ++i) {
    StoredDevice d;
    d.entry.id = fmt::format("dev{}", i);
    d.entry.name = "Phone";
    d.public_key = "pk";
    d.push_grant = fmt::format("push-grant-plain-{}", i);
    s.devices.push_back(d);
  }
  return s;
}

TEST_F(StateStoreTest, SecretsAreSealedOnDiskAndPlainInMemory) {
  auto first = store_load_state(state_path(), options_);
  ASSERT_TRUE(first) << first.error();
  StateStore store = *first;
  StoredState secrets = state_with_secrets();
  // Keeps the host identity of the loaded state instead of the made-up one.
  secrets.host = store.state.host;
  store.state = secrets;
  ASSERT_TRUE(store_save_state(store));

  const std::string text = read_file(state_path());
  // The last entry is the common start of both push grants and so covers the two devices.
  for (const char* plain : {"host-secret-plain", "relay-token-plain", "push-grant-plain"}) {
    EXPECT_EQ(text.find(plain), std::string::npos) << plain;
  }
  auto raw = nlohmann::json::parse(text);
  EXPECT_EQ(raw["network"]["hostSecret"].get<std::string>().rfind("sealed:1:", 0), 0u);
  EXPECT_EQ(raw["network"]["customRelays"]["token"].get<std::string>().rfind("sealed:1:", 0), 0u);
  EXPECT_EQ(raw["devices"][0]["pushGrant"].get<std::string>().rfind("sealed:1:", 0), 0u);
  EXPECT_EQ(raw["devices"][1]["pushGrant"].get<std::string>().rfind("sealed:1:", 0), 0u);
  EXPECT_NE(raw["devices"][0]["pushGrant"], raw["devices"][1]["pushGrant"]);

  auto again = store_load_state(state_path(), options_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state.network, secrets.network);
  EXPECT_EQ(again->state.devices, secrets.devices);
  // An empty log means that no secret failed to open on the way back.
  EXPECT_EQ(sync_log(), "");
}

TEST_F(StateStoreTest, APlainSecretIsSealedAtTheNextSave) {
  StoredState s = state_with_secrets();
  // serialize_stored_state writes the values as they are; sealing belongs to the store's own save.
  // That makes it the way to get a file with plain secrets.
  write_file(state_path(), *serialize_stored_state(s));  // every secret plain on disk
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->state.network.host_secret, "host-secret-plain");
  // No explicit save is needed: the load ends with one, which seals what it read in the clear. No
  // key file existed before this load.
  const std::string text = read_file(state_path());
  EXPECT_EQ(text.find("plain"), std::string::npos);
  EXPECT_NE(text.find("sealed:1:"), std::string::npos);
}

TEST_F(StateStoreTest, ASecretThatDoesNotOpenIsUnsetAndNamedWithoutItsValue) {
  struct Case {
    std::string name;
    bool flip_byte;  // else the key file goes missing
  };
  for (const Case& c : {Case{"flipped byte", true}, Case{"missing key", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    // Takes the key of the previous case away, so each case seals under a key made for it.
    fs::remove_all(root_ / "local");
    fs::create_directories(data());
    fs::remove(debug_log_path());
    auto first = store_load_state(state_path(), options_);
    ASSERT_TRUE(first);
    StateStore store = *first;
    store.state.network.host_secret = "host-secret-plain";
    ASSERT_TRUE(store_save_state(store));

    // ordered_json keeps the keys in file order, so the edited file differs from the saved one in
    // a single value.
    auto raw = nlohmann::ordered_json::parse(read_file(state_path()));
    if (c.flip_byte) {
      std::string sealed = raw["network"]["hostSecret"];
      // Changes the sixth character from the end whatever it is: an 'A' becomes 'B' and anything
      // else becomes 'A'. The length stays the same, and so does the start of the text, so it is
      // still taken for a sealed value.
      char& ch = sealed[sealed.size() - 6];
      ch = ch == 'A' ? 'B' : 'A';
      raw["network"]["hostSecret"] = sealed;
      write_file(state_path(), raw.dump(2));
    } else {
      // The sealed text is intact here, but the key that made it is gone.
      fs::remove(*options_.key_file);
    }

    auto loaded = store_load_state(state_path(), options_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(loaded->state.network.host_secret.has_value());
    const std::string log = sync_log();
    EXPECT_NE(log.find("[store]"), std::string::npos) << log;
    EXPECT_NE(log.find("network.hostSecret"), std::string::npos) << log;
    EXPECT_EQ(log.find("host-secret-plain"), std::string::npos) << log;
    // Neither the plain value nor its sealed form may get into the log; the field's path has to be
    // enough to name it.
    EXPECT_EQ(log.find(raw["network"]["hostSecret"].get<std::string>()), std::string::npos) << log;
    // The closing save of the load writes the sealed text back as it was read.
    EXPECT_EQ(nlohmann::json::parse(read_file(state_path()))["network"]["hostSecret"], raw["network"]["hostSecret"]);
  }
}

// A sealed value that does not open stays in the file, as it was, through every save, while it is
// unset in memory; a new value replaces it. Nothing is ever written in the clear.
TEST_F(StateStoreTest, ASealedSecretThatDoesNotOpenStaysInTheFileUntilReplaced) {
  enum class Why { AnotherKey, KeyModeOpen, KeyModeNone };
  const std::pair<const char*, Why> cases[] = {
      {"another key", Why::AnotherKey},
      {"a key file readable by others", Why::KeyModeOpen},
      {"a key file made unreadable", Why::KeyModeNone},
  };
  // Reads the file anew on each call. The order is fixed and used by index below: host secret,
  // relay token, then the grants of the two devices.
  auto sealed_texts = [&] {
    auto raw = nlohmann::json::parse(read_file(state_path()));
    return std::vector<nlohmann::json>{raw["network"]["hostSecret"], raw["network"]["customRelays"]["token"],
                                       raw["devices"][0]["pushGrant"], raw["devices"][1]["pushGrant"]};
  };
  for (const auto& [name, why] : cases) {
    SCOPED_TRACE(name);
    // The data folder is not made again here, so the store has to create it.
    fs::remove_all(data());
    fs::remove_all(root_ / "local");
    fs::remove_all(root_ / "other");
    auto first = store_load_state(state_path(), options_);
    ASSERT_TRUE(first) << first.error();
    StateStore made = *first;
    const StoredState secrets = [&] {
      StoredState s = state_with_secrets();
      s.host = made.state.host;
      return s;
    }();
    made.state = secrets;
    ASSERT_TRUE(store_save_state(made));
    const auto original = sealed_texts();
    // Without this check, a value that was null from the start would pass as "kept" in all the
    // comparisons that follow.
    for (const auto& text : original) ASSERT_TRUE(text.is_string() && text.get<std::string>().starts_with("sealed:1:"));

    // A copy, so that options_ goes on naming the first key for the load at the end.
    StoreOptions options = options_;
    switch (why) {
      case Why::AnotherKey:
        options.key_file = root_ / "other" / "state.key";
        ASSERT_TRUE(SecretSealer(*options.key_file).seal("x"));  // makes the other key
        break;
      case Why::KeyModeOpen: ASSERT_EQ(::chmod(options_.key_file->c_str(), 0644), 0); break;
      case Why::KeyModeNone: ASSERT_EQ(::chmod(options_.key_file->c_str(), 0), 0); break;
    }

    auto loaded = store_load_state(state_path(), options);
    ASSERT_TRUE(loaded) << loaded.error();
    StateStore store = *loaded;
    EXPECT_FALSE(store.state.network.host_secret);
    // Only the token is unset. The relay entry itself, with its mode and addresses, stays usable.
    ASSERT_TRUE(store.state.network.custom_relays);
    EXPECT_FALSE(store.state.network.custom_relays->token);
    for (const auto& device : store.state.devices) EXPECT_FALSE(device.push_grant) << device.entry.id;
    EXPECT_EQ(sealed_texts(), original) << "the closing save of the load keeps them";

    // An unrelated change and its save keep them too.
    store.state.settings.port = 4242;
    // This succeeds even with a key that is refused, because no new value has to be sealed: the
    // old sealed texts are carried over as they stand. The save after the next assignment does
    // need the key.
    ASSERT_TRUE(store_save_state(store));
    EXPECT_EQ(sealed_texts(), original);

    store.state.network.host_secret = "host-secret-new";
    // Not asserted here, because the result depends on the case. What holds either way is checked
    // first: the new value is not in the file in the clear.
    auto replaced = store_save_state(store);
    const std::string text = read_file(state_path());
    EXPECT_EQ(text.find("host-secret-new"), std::string::npos);
    if (why == Why::AnotherKey) {
      // The new value, sealed under the key in use, takes the old one's place; the others stay.
      ASSERT_TRUE(replaced) << replaced.error();
      auto now = sealed_texts();
      EXPECT_NE(now[0], original[0]);
      EXPECT_EQ(*SecretSealer(*options.key_file).unseal(now[0].get<std::string>()), "host-secret-new");
      EXPECT_EQ(std::vector(now.begin() + 1, now.end()), std::vector(original.begin() + 1, original.end()));
      // Once replaced, the old text is gone for good: clearing the value clears the file.
      store.state.network.host_secret.reset();
      ASSERT_TRUE(store_save_state(store));
      EXPECT_EQ(sealed_texts()[0], nullptr);
    } else {
      // The key is refused: nothing can be sealed, so nothing is written at all.
      ASSERT_FALSE(replaced);
      // One secret that cannot be sealed stops the whole save, so the old host secret also
      // survives and can be opened again later.
      EXPECT_EQ(sealed_texts(), original);
      // Gives the first key the mode it needs to be accepted in the load below.
      ASSERT_EQ(::chmod(options_.key_file->c_str(), 0600), 0);
    }

    // With the right key back, what stayed opens to the values first stored.
    auto back = store_load_state(state_path(), options_);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->state.network.custom_relays, secrets.network.custom_relays);
    EXPECT_EQ(back->state.devices, secrets.devices);
    // With another key the host secret was replaced and then cleared, so nothing is left to open.
    // In the other two cases the failed save left it in the file.
    if (why == Why::AnotherKey) {
      EXPECT_FALSE(back->state.network.host_secret);
    } else {
      EXPECT_EQ(back->state.network.host_secret, secrets.network.host_secret);
    }
  }
}

TEST_F(StateStoreTest, AFailedSealFailsTheSaveAndWritesNothing) {
  auto loaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(loaded);
  StateStore store = *loaded;
  // The key's folder cannot be made: a file stands where it should be.
  write_file(root_ / "blocker", "x");
  // The sealer can be exchanged in this one store after loading, so the load itself could still
  // finish normally.
  store.sealer = std::make_shared<SecretSealer>(root_ / "blocker" / "state.key");
  struct stat before {};
  ASSERT_EQ(::stat(state_path().c_str(), &before), 0);
  const std::string old_text = read_file(state_path());

  store.state.network.custom_relays = OverlayRelays{"custom", {}, "relay-token-plain"};
  auto saved = store_save_state(store);
  ASSERT_FALSE(saved);
  // The message has to say which secret could not be sealed, without giving its value.
  EXPECT_NE(saved.error().find("relay token"), std::string::npos) << saved.error();
  EXPECT_EQ(saved.error().find("relay-token-plain"), std::string::npos);

  struct stat after {};
  ASSERT_EQ(::stat(state_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(state_path()), old_text);
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"pellora.json"});
}

TEST_F(StateStoreTest, ANonFiniteGeometryIsNeverWritten) {
  auto loaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(loaded);
  StateStore store = *loaded;
  const std::string old_text = read_file(state_path());
  // JSON has no form for NaN, so a save must refuse it before any byte is written.
  store.state.window_geometry = WindowGeometry{std::nan(""), 0, 800, 600, false};
  auto saved = store_save_state(store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "the window geometry is not a finite number");
  EXPECT_EQ(read_file(state_path()), old_text);
}

TEST_F(StateStoreTest, ASaveTheReaderWouldRefuseIsNotWritten) {
  auto loaded = store_load_state(state_path(), options_);
  ASSERT_TRUE(loaded);
  StateStore store = *loaded;
  const std::string old_text = read_file(state_path());
  // 127 levels of split sit 129 deep in the file, one more than the reader takes.
  store.state.desktop_prefs.split = nlohmann::json::parse(nested_split(127));
  auto saved = store_save_state(store);
  ASSERT_FALSE(saved);
  // The save fails with the reader's own complaint. Written out, such a state would be put aside
  // as corrupt at the next load and lost to the user.
  EXPECT_EQ(saved.error().rfind("the state would not read back (the JSON nests deeper than 128 levels", 0), 0u)
      << saved.error();
  EXPECT_EQ(read_file(state_path()), old_text);
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"pellora.json"});

  // 126 + 2 = 128 is accepted. It also shows that a refused save leaves the store usable.
  store.state.desktop_prefs.split = nlohmann::json::parse(nested_split(126));
  EXPECT_TRUE(store_save_state(store));
}

// ---- project folders ----

TEST_F(StateStoreTest, ProjectFoldersAreResolvedDeduplicatedAndOrdered) {
  fs::create_directories(root_ / "work" / "a");
  fs::create_directories(root_ / "work" / "b");
  fs::create_symlink(root_ / "work" / "a", root_ / "link-a");
  const std::string a = (root_ / "work" / "a").string();
  const std::string b = (root_ / "work" / "b").string();
  // Projects "a" and "a2" lead to one folder, the first through a symlink and the second with a
  // slash at the end. The folder of "gone" does not exist. The order names "b" twice, an unknown
  // "x" and the duplicate "a2", and leaves out "a" and "gone".
  nlohmann::ordered_json file = {
      {"host", {{"id", "h"}, {"name", "n"}}},
      {"projects",
       {{{"id", "a"}, {"name", "A"}, {"path", (root_ / "link-a").string()}, {"persistent", true}},
        {{"id", "b"}, {"name", "B"}, {"path", b}, {"persistent", true}},
        {{"id", "a2"}, {"name", "A again"}, {"path", a + "/"}, {"persistent", true}},
        {{"id", "gone"}, {"name", "Gone"}, {"path", "/no/such/folder/"}, {"persistent", false}}}},
      {"projectOrder", {"b", "b", "x", "a2"}},
      {"settings", {{"defaultShellId", "bash"}, {"port", 47831}}},
  };
  write_file(state_path(), file.dump());
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  std::vector<std::string> ids, paths;
  for (const auto& p : store->state.projects) {
    ids.push_back(p.id);
    paths.push_back(p.path);
  }
  // Of two entries for the same resolved folder the first one stays.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "gone"}));
  // Compared with the canonical path, since the temporary folder may itself lie behind a symlink.
  EXPECT_EQ(paths[0], fs::canonical(a).string());
  // A path that cannot be resolved is kept to the letter, including the slash at the end.
  EXPECT_EQ(paths[2], "/no/such/folder/");
  // The stored order is not cleaned up: repeated and unknown ids stay. Projects it does not name,
  // here "a" and "gone", are added at the end in list order.
  EXPECT_EQ(store->state.project_order, (std::vector<std::string>{"b", "b", "x", "a2", "a", "gone"}));
}

TEST_F(StateStoreTest, AFolderNameThatIsNotUtf8IsReadWithReplacementCharacters) {
  // The byte e9 at the end of a string is not valid UTF-8. dump() would throw on such text, so the
  // file names a plain link to this folder, and the odd name turns up only when the store resolves
  // the link.
  const fs::path odd = root_ / "caf\xe9";
  fs::create_directories(odd);
  nlohmann::ordered_json file = {{"host", {{"id", "h"}, {"name", "n"}}},
                                 {"projects", {{{"id", "p"}, {"name", "P"}, {"path", (root_ / "link").string()},
                                                {"persistent", true}}}},
                                 {"settings", {{"defaultShellId", "bash"}, {"port", 1}}}};
  fs::create_directory_symlink(odd, root_ / "link");
  write_file(state_path(), file.dump());
  auto store = store_load_state(state_path(), options_);
  ASSERT_TRUE(store) << store.error();
  const std::string real = fs::canonical(root_).string();
  // ef bf bd is the UTF-8 form of the replacement character U+FFFD; one stands in for the one bad
  // byte.
  EXPECT_EQ(store->state.projects.at(0).path, real + "/caf\xef\xbf\xbd");
}

// ---- the window geometry ----

TEST_F(StateStoreTest, WindowGeometryFileIsMergedOnlyWhenUnsetAndRemovedAfterTheSave) {
  const std::string stored = R"({"host":{"id":"h","name":"n"},"settings":{"defaultShellId":"bash","port":1},)"
                             R"("windowGeometry":{"x":1,"y":2,"width":900,"height":700,"maximized":true}})";
  struct Case {
    std::string name;
    std::string state;
    std::string geometry_file;
    std::optional<WindowGeometry> expected;
    bool file_stays;
  };
  // In the second case the separate file goes away although its values were not used, so it cannot
  // be merged at a later load. The third lacks height and maximized; being unreadable, it is
  // neither merged nor deleted.
  const std::vector<Case> cases = {
      {"merged into a state without one", "", R"({"x":5,"y":6,"width":1000,"height":800,"maximized":false})",
       WindowGeometry{5, 6, 1000, 800, false}, false},
      {"the state's own wins", stored, R"({"x":5,"y":6,"width":1000,"height":800,"maximized":false})",
       WindowGeometry{1, 2, 900, 700, true}, false},
      {"one that does not parse stays", "", R"({"x":5,"y":6,"width":1000})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    // An empty string means no state file at all, which is different from a file of zero bytes:
    // that would count as corrupt.
    if (!c.state.empty()) write_file(state_path(), c.state);
    write_file(data() / "window-geometry.json", c.geometry_file);
    auto store = store_load_state(state_path(), options_);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->state.window_geometry, c.expected);
    EXPECT_EQ(fs::exists(data() / "window-geometry.json"), c.file_stays);
  }
}

TEST_F(StateStoreTest, AFailedClosingSaveKeepsTheGeometryFile) {
  write_file(data() / "window-geometry.json", R"({"x":5,"y":6,"width":1000,"height":800,"maximized":false})");
  // The state file's name is taken by a folder's parent being a file: the save cannot happen.
  StoreOptions options = options_;
  // A path that leads through an ordinary file cannot be opened or created by any user, so unlike
  // permission bits this also works when the tests run as root.
  write_file(data() / "notafolder", "x");
  auto store = store_load_state(data() / "notafolder" / "pellora.json", options);
  ASSERT_FALSE(store);
  EXPECT_TRUE(fs::exists(data() / "window-geometry.json"));
}

// The placement is read without loading the store. The state file needs no host or settings for
// it, the geometry file is the second choice, and with neither the default placement results.
TEST_F(StateStoreTest, FirstWindowPlacement) {
  struct Case {
    std::string name;
    std::string state_file;  // empty: none
    std::string geometry_file;
    bool allow_maximized;
    WindowPlacement expected;
  };
  // Smaller than the minimum on both sides: 500 by 400 is raised to 680 by 560, while the negative
  // x is kept as it is.
  const std::string g = R"({"x":-5,"y":7.5,"width":500,"height":400,"maximized":true})";
  const std::vector<Case> cases = {
      {"nothing stored", "", "", true, WindowPlacement{}},
      {"from the state file, raised to the minimum", R"({"other":1,"windowGeometry":)" + g + "}", "", true,
       WindowPlacement{std::make_pair(-5.0, 7.5), 680, 560, true}},
      {"maximized not allowed", R"({"windowGeometry":)" + g + "}", "", false,
       WindowPlacement{std::make_pair(-5.0, 7.5), 680, 560, false}},
      {"large sizes kept", R"({"windowGeometry":{"x":0,"y":0,"width":2000,"height":1500,"maximized":false}})", "",
       true, WindowPlacement{std::make_pair(0.0, 0.0), 2000, 1500, false}},
      {"a state file that does not parse falls back to the geometry file", "{oops", g, true,
       WindowPlacement{std::make_pair(-5.0, 7.5), 680, 560, true}},
      {"a geometry of the wrong shape falls back", R"({"windowGeometry":{"x":1}})", "", true, WindowPlacement{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::create_directories(data());
    if (!c.state_file.empty()) write_file(state_path(), c.state_file);
    if (!c.geometry_file.empty()) write_file(data() / "window-geometry.json", c.geometry_file);
    // allow_maximized can only take the maximized flag away; position and size are the same either
    // way.
    EXPECT_EQ(read_window_geometry_for_app(data(), c.allow_maximized), c.expected);
  }
  EXPECT_EQ(read_window_geometry_for_app(std::nullopt, true), WindowPlacement{});
  ::setenv("PELLORA_DATA_DIR", data().c_str(), 1);
  // The overload without a folder finds the data folder through PELLORA_DATA_DIR, which is set
  // just for this check and removed after it.
  write_file(state_path(), R"({"windowGeometry":)" + g + "}");
  EXPECT_EQ(read_window_geometry_for_app(true), (WindowPlacement{std::make_pair(-5.0, 7.5), 680, 560, true}));
  ::unsetenv("PELLORA_DATA_DIR");
}

}  // namespace
}  // namespace pellora::state
