// This program as the default terminal in fresh XDG folders: the list keeps every other line and
// comes back byte for byte, registration needs our entry first and its file, a linked list stays
// linked, and the entry's Exec runs the right program whatever characters its path holds, read the
// way desktop launchers read it (a GLib key file and shell-style argument splitting).

#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/records/default_terminal.h"
#include "scoped_env.h"

namespace pellora::host {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  // Binary mode keeps the bytes as they are for the exact comparisons. A file that can't be opened
  // reads as an empty string, so tests that care whether it exists ask that separately.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes missing parents and replaces what the file held. The stream is a temporary, so it is
// flushed and closed when the statement ends, and the next call sees the full text. Writing
// through a link changes its target.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Gives each test its own root with both XDG variables pointing below it, so the user's real list
// and applications folder are not touched. Neither folder is created here: a test starts with
// nothing there unless it writes it.
class DefaultTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pellora-defterm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    env_ = std::make_unique<test_support::ScopedEnv>(
        std::vector<std::pair<std::string, std::optional<std::string>>>{
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()}});
  }
  void TearDown() override {
    // The environment goes first, so the variables set for this test are dropped before the
    // folders they name. The error_code overload keeps a failed removal from throwing.
    env_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path list() const { return root_ / "config" / "xdg-terminals.list"; }
  fs::path entry() const { return root_ / "data" / "applications" / "pellora-terminal.desktop"; }

  fs::path root_;
  std::unique_ptr<test_support::ScopedEnv> env_;
};

TEST_F(DefaultTerminalTest, SettingAndUnsettingKeepEveryOtherLine) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no list
    std::string set;                    // the list while set
  };
  // In the last case our line sits in the middle with spaces around it. It is still recognised as
  // ours and moved to the top, not added a second time, and the missing newline after b.desktop
  // stays missing.
  const std::vector<Case> cases = {
      {"no list", std::nullopt, "pellora-terminal.desktop\n"},
      {"others", "other.desktop\n# c\n", "pellora-terminal.desktop\nother.desktop\n# c\n"},
      {"ours later", "a.desktop\n  pellora-terminal.desktop \nb.desktop", "pellora-terminal.desktop\na.desktop\nb.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // An unset leaves a list that has other lines on disk, so each case clears it before laying
    // down its own start.
    fs::remove(list(), ec);
    if (c.before) write(list(), *c.before);
    ASSERT_TRUE(default_terminal_apply(true).has_value());
    EXPECT_EQ(read(list()), c.set);
    EXPECT_TRUE(fs::is_regular_file(entry()));
    EXPECT_TRUE(default_terminal_is_registered());
    // Again: nothing moves.
    ASSERT_TRUE(default_terminal_apply(true).has_value());
    EXPECT_EQ(read(list()), c.set);
    ASSERT_TRUE(default_terminal_apply(false).has_value());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(default_terminal_is_registered());
    // Unsetting has three outcomes: a list that setting created is deleted, not left empty; one
    // that never held our line returns unchanged; and one that did hold it loses it, since its old
    // place is not restored.
    if (!c.before) {
      EXPECT_FALSE(fs::exists(list()));
    } else if (std::string(c.name) == "others") {
      EXPECT_EQ(read(list()), *c.before);
    } else {
      EXPECT_EQ(read(list()), "a.desktop\nb.desktop");
    }
  }
}

TEST_F(DefaultTerminalTest, ALineAddedWhileSetSurvivesTheUnset) {
  ASSERT_TRUE(default_terminal_apply(true).has_value());
  // Stands for another program or the user editing the list between set and unset. There was no
  // list at first, yet the file must now stay, because removing our line still leaves one.
  write(list(), read(list()) + "added.desktop\n");
  ASSERT_TRUE(default_terminal_apply(false).has_value());
  EXPECT_EQ(read(list()), "added.desktop\n");
}

TEST_F(DefaultTerminalTest, RegisteredOnlyWithOurEntryFirstAndItsFile) {
  ASSERT_TRUE(default_terminal_apply(true).has_value());
  struct Case {
    const char* list;
    bool entry_file;
    bool registered;
  };
  // Comments, lines starting with a slash and blank lines don't count as entries, so ours is still
  // first after them. A leading minus makes the line something other than our entry, and another
  // entry ahead of ours or a missing entry file also means not registered.
  for (const Case c : {Case{"pellora-terminal.desktop\n", true, true},
                       Case{"# a comment\n/directive\n\npellora-terminal.desktop\n", true, true},
                       Case{"-pellora-terminal.desktop\n", true, false},
                       Case{"other.desktop\npellora-terminal.desktop\n", true, false},
                       Case{"pellora-terminal.desktop\n", false, false}}) {
    SCOPED_TRACE(c.list);
    write(list(), c.list);
    if (c.entry_file) {
      // Each pass either writes or removes the entry file, so no case depends on the one before.
      // An entry that runs /bin/true still counts as registered: the check does not ask for this
      // program's own path.
      write(entry(), terminal_entry_text("/bin/true"));
    } else {
      fs::remove(entry());
    }
    EXPECT_EQ(default_terminal_is_registered(), c.registered);
  }
}

// Replacing the list by renaming a new file over it would turn the link into a plain file and
// leave the target stale. Both the link and the target's text are therefore checked after each
// step.
TEST_F(DefaultTerminalTest, ALinkedListStaysALink) {
  const fs::path target = root_ / "dotfiles" / "terminals";
  write(target, "other.desktop\n");
  fs::create_directories(list().parent_path());
  fs::create_symlink(target, list());
  ASSERT_TRUE(default_terminal_apply(true).has_value());
  EXPECT_TRUE(fs::is_symlink(list()));
  EXPECT_EQ(read(target), "pellora-terminal.desktop\nother.desktop\n");
  ASSERT_TRUE(default_terminal_apply(false).has_value());
  EXPECT_TRUE(fs::is_symlink(list()));
  EXPECT_EQ(read(target), "other.desktop\n");
}

// The folders are the user's: dotfile set-ups link them and a umask of 002 leaves them group
// writable. Setting and unsetting use them as they are; only missing ones are made (0700).
TEST_F(DefaultTerminalTest, TheUsersOwnFoldersAreUsedAsTheyAreAndMadeOnlyWhenMissing) {
  // lstat reports on a link itself, not on what it points to. The mask drops the file type and
  // keeps the permission bits; a missing path gives 0, which equals none of the modes expected
  // below.
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
  };
  // ~/.config group-writable, ~/.local/share 0755, its applications folder a link into dotfiles.
  const fs::path config = root_ / "config";
  const fs::path data = root_ / "data";
  const fs::path dotfiles = root_ / "dotfiles" / "applications";
  fs::create_directories(config);
  fs::create_directories(data);
  fs::create_directories(dotfiles);
  // The modes are set with chmod because the umask cuts the mode a folder is created with, but not
  // one set this way.
  ASSERT_EQ(::chmod(config.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dotfiles.c_str(), 0775), 0);
  fs::create_symlink(dotfiles, data / "applications");
  // The unset pass works on what the set pass left, so the order matters. The entry must appear in
  // and vanish from the linked dotfiles folder while the link stays.
  for (const bool set : {true, false}) {
    SCOPED_TRACE(set ? "set" : "unset");
    const auto applied = default_terminal_apply(set);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ(mode_of(config), 0775u);
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(mode_of(dotfiles), 0775u);
    EXPECT_TRUE(fs::is_symlink(data / "applications"));
    EXPECT_EQ(fs::exists(dotfiles / "pellora-terminal.desktop"), set);
    EXPECT_EQ(default_terminal_is_registered(), set);
  }

  // Folders that do not exist yet are made, private.
  test_support::ScopedEnv fresh({{"XDG_CONFIG_HOME", (root_ / "fresh" / "config").string()},
                                 {"XDG_DATA_HOME", (root_ / "fresh" / "local" / "share").string()}});
  // Nothing under "fresh" exists yet, so this one call has to make the parents too. The loop below
  // checks those in-between folders as well as the last ones.
  const auto applied = default_terminal_apply(true);
  ASSERT_TRUE(applied.has_value()) << applied.error();
  EXPECT_TRUE(default_terminal_is_registered());
  for (const fs::path& made : {root_ / "fresh", root_ / "fresh" / "config", root_ / "fresh" / "local",
                              root_ / "fresh" / "local" / "share",
                              root_ / "fresh" / "local" / "share" / "applications"}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
}

// A plain file where the folder should be means the list can't be created. rfind with position 0
// tests only for the prefix, leaving the system's own wording after it free.
TEST_F(DefaultTerminalTest, AConfigFolderThatIsAFileFailsWithTheListsMessage) {
  write(root_ / "config", "not a folder");
  auto applied = default_terminal_apply(true);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().rfind("could not set xdg-terminals.list: ", 0), 0u) << applied.error();
}

// The entry's Exec as the key file gives it.
std::string exec_value(const std::string& entry_text) {
  // Reading through GLib undoes the key file's own escaping, the first of two layers around the
  // path. A failed load or a missing key gives an empty string, and g_free accepts the null left
  // by a missing key.
  GKeyFile* file = g_key_file_new();
  std::string out;
  if (g_key_file_load_from_data(file, entry_text.data(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (exec) out = exec;
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

// The Exec split as launchers do: shell-style words.
std::vector<std::string> exec_words(const std::string& entry_text) {
  const std::string exec = exec_value(entry_text);
  std::vector<std::string> out;
  gint argc = 0;
  gchar** argv = nullptr;
  // The second layer: quotes and backslashes are resolved as a shell would, without expanding
  // variables. Text that can't be split, such as an unclosed quote, gives no words. The words are
  // copied because g_strfreev frees the strings along with the array.
  if (g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) {
    for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    g_strfreev(argv);
  }
  return out;
}

TEST_F(DefaultTerminalTest, TheExecRunsAProgramWhosePathHoldsQuotesDollarsAndBackslashes) {
  // The folder name holds a space, a double quote, a dollar sign, a backslash and a backtick, each
  // of which needs care in one of the two layers.
  const fs::path odd = root_ / "a b\"c$HOME\\d`e" / "prog";
  fs::create_directories(odd.parent_path());
  const fs::path marker = root_ / "ran";
  write(odd, "#!/bin/sh\necho \"$1\" > '" + marker.string() + "'\n");
  fs::permissions(odd, fs::perms::owner_all);
  const auto words = exec_words(terminal_entry_text(odd.string()));
  // Has to be a fatal check, since the child below indexes both words.
  ASSERT_EQ(words, (std::vector<std::string>{odd.string(), "--terminal-exec"}));
  // And the program is the one that runs.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(words[0].c_str(), words[0].c_str(), words[1].c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The marker is complete only once the script has ended, so the wait comes before the read. A
  // child whose exec failed writes no marker, and the read then gives an empty string.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(read(marker), "--terminal-exec\n");
  // Launchers that hand the Exec to a shell run the same program: nothing in it expands.
  fs::remove(marker);
  // Set before the fork so that the shell inherits it. If the dollar sign were left open to
  // expansion, the shell would look for a path with this value in it, find no program and leave no
  // marker.
  test_support::ScopedEnv home("HOME", "/nonexistent-home");
  // The unsplit value is used here because the shell does its own splitting.
  const std::string exec = exec_value(terminal_entry_text(odd.string()));
  const pid_t shell = ::fork();
  if (shell == 0) {
    ::execl("/bin/sh", "sh", "-c", exec.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_EQ(read(marker), "--terminal-exec\n") << exec;
}

TEST_F(DefaultTerminalTest, TheEntryPassesTheDesktopFileValidator) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  ASSERT_TRUE(default_terminal_apply(true).has_value());
  // Joins the validator's error output to the pipe, so that its messages show up when the test
  // fails.
  const std::string command = "/usr/bin/desktop-file-validate '" + entry().string() + "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_EQ(text.find("error"), std::string::npos) << text;
}

}  // namespace
}  // namespace pellora::host
