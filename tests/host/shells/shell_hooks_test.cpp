// The hook files on disk: written once with stable contents, a file that cannot be written drops only
// its shell's hook, and a bash without its rc file still writes the marks from its environment.

#include "host/shells/shell_hooks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "shell_fixture.h"
#include "shell_run.h"

namespace pellora::sessions {
namespace {

namespace fs = std::filesystem;
using testing::folder_mark;
using testing::kMarksDA;
using testing::ShellRun;
using testing::ShellUser;
using testing::TempFolder;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellHookFiles, WrittenOnceAndLeftAloneWhenUnchanged) {
  TempFolder temp;
  const fs::path folder = temp.path() / "shell-hooks";
  auto files = shell_hook_files_write(folder);
  ASSERT_TRUE(files.pwsh_script && files.bashrc && files.zshenv && files.zshrc && files.fish_script);
  EXPECT_EQ(*files.pwsh_script, folder / "pellora-hook.ps1");
  EXPECT_EQ(*files.bashrc, folder / "bashrc");
  EXPECT_EQ(*files.zshenv, folder / "zsh" / ".zshenv");
  EXPECT_EQ(*files.zshrc, folder / "zsh" / ".zshrc");
  EXPECT_EQ(*files.fish_script, folder / "pellora.fish");
  EXPECT_EQ(files.zsh_dir(), folder / "zsh");
  EXPECT_EQ(read_all(*files.pwsh_script), build_pwsh_hook_script());
  EXPECT_EQ(read_all(*files.bashrc), shell_hook_bashrc());
  EXPECT_EQ(read_all(*files.fish_script), shell_hook_fish());

  // Put every file's time in the past: an unchanged second write must not touch them.
  const fs::path all[] = {*files.pwsh_script, *files.bashrc, *files.zshenv, *files.zshrc, *files.fish_script};
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (const auto& file : all) fs::last_write_time(file, past);
  std::ofstream(*files.fish_script, std::ios::trunc) << "stale";
  fs::last_write_time(*files.fish_script, past);

  auto again = shell_hook_files_write(folder);
  EXPECT_TRUE(again.pwsh_script && again.bashrc && again.zshenv && again.zshrc && again.fish_script);
  for (const auto& file : all) {
    if (file == *files.fish_script) continue;
    EXPECT_EQ(fs::last_write_time(file), past) << file;
  }
  EXPECT_EQ(read_all(*files.fish_script), shell_hook_fish());  // a changed file is written again
  EXPECT_NE(fs::last_write_time(*files.fish_script), past);
}

TEST(ShellHookFiles, AFileThatCannotBeWrittenIsAbsent) {
  struct Case {
    const char* blocked;
    const char* absent;
  };
  // A folder standing where a file belongs makes that write fail, also for root.
  const Case cases[] = {{"pellora-hook.ps1", "pwsh"}, {"bashrc", "bash"}, {"zsh/.zshenv", "zsh"},
                        {"zsh/.zshrc", "zsh"},        {"pellora.fish", "fish"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempFolder temp;
    fs::create_directories(temp.path() / c.blocked / "x");
    auto files = shell_hook_files_write(temp.path());
    const std::string absent = c.absent;
    EXPECT_EQ(files.pwsh_script.has_value(), absent != "pwsh");
    EXPECT_EQ(files.bashrc.has_value(), absent != "bash");
    EXPECT_EQ(files.zsh_dir().has_value(), absent != "zsh");
    EXPECT_EQ(files.fish_script.has_value(), absent != "fish");
  }
}

TEST(ShellHookFiles, BashWithoutItsRcFileStillWritesTheMarks) {
  ShellUser user;
  // The hook folder cannot be made: a file stands in its place (a read-only folder stops no root).
  TempFolder temp;
  std::ofstream(temp.path() / "shell-hooks") << "";
  if (::geteuid() != 0) fs::permissions(temp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  user.hooks = shell_hook_files_write(temp.path() / "shell-hooks");
  EXPECT_FALSE(user.hooks.pwsh_script || user.hooks.bashrc || user.hooks.zshenv || user.hooks.zshrc ||
               user.hooks.fish_script);
  auto profile = user.profile("bash");
  if (!profile) GTEST_SKIP() << "bash is not installed";
  auto command = user.command(*profile);
  EXPECT_EQ(command.argv, (std::vector<std::string>{profile->executable, "-i"}));
  EXPECT_FALSE(command.env.contains("PELLORA_SHELL_HOOK"));
  ShellRun run(command, user.base);
  ASSERT_TRUE(run.started()) << run.error();
  ASSERT_TRUE(run.wait_for(kMarksDA + folder_mark(user.home))) << ::testing::PrintToString(run.output());
  const std::size_t before = run.size();
  run.type("cd /tmp && false\r");
  auto e = run.wait_for("\033]633;E;cd /tmp && false\007\033]133;C\007", before);
  ASSERT_TRUE(e) << ::testing::PrintToString(run.output());
  EXPECT_TRUE(run.wait_for(kMarksDA + folder_mark("/tmp"), *e));
}

TEST(ShellHookFiles, PreparedOncePerProcessInTheLocalDataFolder) {
  TempFolder temp;
  ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  const ShellHookFiles& first = shell_hook_files();
  const ShellHookFiles& second = shell_hook_files();
  EXPECT_EQ(&first, &second);
  ASSERT_TRUE(first.bashrc);
  EXPECT_EQ(*first.bashrc, temp.path() / "pellora" / "shell-hooks" / "bashrc");
  EXPECT_TRUE(fs::exists(*first.bashrc));
  EXPECT_EQ(path_short_form(temp.path()), std::nullopt);
}

}  // namespace
}  // namespace pellora::sessions
