// Real bash, zsh, fish, sh and dash sessions on PTYs, started with exactly the launch command: the
// marks they write, the user's own start-up files, and launchers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell_fixture.h"
#include "shell_run.h"

namespace pellora::sessions {
namespace {

using testing::folder_mark;
using testing::kMarksDA;
using testing::missing_shell;
using testing::ShellRun;
using testing::ShellUser;

// A typed command line must come back as exactly the command-line and command-start marks, followed
// by the next prompt's marks with the new folder.
void expect_command_marks(ShellRun& run, const std::string& typed, const std::string& new_folder) {
  // Both waits begin at this size, so marks of earlier prompts still in the output cannot satisfy
  // them. The caller must have seen the current prompt complete before calling.
  const std::size_t before = run.size();
  run.type(typed + "\r");
  auto e = run.wait_for("\033]633;E;", before);
  ASSERT_TRUE(e) << ::testing::PrintToString(run.output());
  // The folder mark is the last piece this check needs. Once it has arrived, the copy taken below
  // holds the whole stretch from the command-line mark to the new prompt.
  auto folder = run.wait_for(folder_mark(new_folder), *e);
  ASSERT_TRUE(folder) << ::testing::PrintToString(run.output());
  const std::string out = run.output();
  // The 8 is the length of the opening ESC ]633;E; and the 9 is the BEL that closes it plus the
  // eight bytes of ESC ]133;C BEL. For the 16 characters of "cd /tmp && false" this compares
  // exactly 33 bytes, so nothing may stand between the two marks.
  EXPECT_EQ(out.substr(*e, 8 + typed.size() + 9), "\033]633;E;" + typed + "\007\033]133;C\007");
  auto da = out.find(kMarksDA, *e);
  ASSERT_NE(da, std::string::npos);
  // The folder mark has to come after the prompt marks, as a part of the same new prompt.
  EXPECT_LT(da, *folder);
}

struct MarksCase {
  std::string shell;
  std::string typed;  // cd /tmp, then a failing command
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MarksCase. Failures then show the shell and the command instead of raw bytes.
void PrintTo(const MarksCase& c, std::ostream* os) { *os << c.shell << ": " << c.typed; }

// The instantiation prefix makes this suite Hooked/ShellMarks at run time, so the plain
// TEST(ShellMarks, ...) cases below form a separate suite and may use the default fixture.
class ShellMarks : public ::testing::TestWithParam<MarksCase> {};

TEST_P(ShellMarks, PromptFolderAndCommandMarks) {
  const auto& c = GetParam();
  // The second name has a space and an apostrophe, which takes the quoting of the launch command
  // and the folder mark through their awkward cases.
  for (const std::string home_name : {"home", "home dir's"}) {
    SCOPED_TRACE(home_name);
    ShellUser user(home_name);
    auto profile = user.profile(c.shell);
    if (!profile) GTEST_SKIP() << c.shell << " is not installed";
    ShellRun run(user.command(*profile), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    auto first = run.wait_for(kMarksDA + folder_mark(user.home));
    ASSERT_TRUE(first) << ::testing::PrintToString(run.output());
    expect_command_marks(run, c.typed, "/tmp");
  }
}

// The last argument names each case after its shell, so the names here must be unique and hold
// only letters, digits or underscores. fish gets its own spelling of the same command.
INSTANTIATE_TEST_SUITE_P(Hooked, ShellMarks,
                         ::testing::Values(MarksCase{"bash", "cd /tmp && false"},
                                           MarksCase{"zsh", "cd /tmp && false"},
                                           MarksCase{"fish", "cd /tmp; and false"}),
                         [](const auto& info) { return info.param.shell; });

// A shell started in a folder whose name holds BEL, ESC, a line feed and DEL reports the folder with
// those characters percent-encoded, and none of the name's bytes reach the output raw.
void expect_folder_name_encoded(const std::string& shell) {
  SCOPED_TRACE(shell);
  // Written raw, this name would end the folder mark at its first BEL, and the bytes after the x
  // would then read as a complete 133;D mark.
  const std::string raw = "in\x07x\x1b]133;D\x07y\nz\x7f";
  // Only the four control characters change: BEL to %07, ESC to %1B, line feed to %0A and DEL to
  // %7F. The bracket and the semicolon stay as they are.
  const std::string encoded = "in%07x%1B]133;D%07y%0Az%7F";
  ShellUser user;
  auto profile = user.profile(shell);
  // A plain return instead of a skip, so that one missing shell does not mark the whole test as
  // skipped while the others are still checked.
  if (!profile) return;
  // fish's own prompt and title show the folder as it is; only the marks are under test.
  user.write_home_file(".config/fish/config.fish",
                       "function fish_prompt; echo -n '> '; end\nfunction fish_title; end\n");
  const std::string folder = user.home + "/" + raw;
  std::filesystem::create_directories(folder);
  // The launch command is built directly here because the shell has to start in the odd folder,
  // while the other tests expect their first prompt in the home folder.
  ShellRun run(shell_launch_command(*profile, folder, user.hooks, user.base), user.base);
  ASSERT_TRUE(run.started()) << run.error();
  auto at = run.wait_for(kMarksDA + folder_mark(user.home + "/" + encoded));
  ASSERT_TRUE(at) << ::testing::PrintToString(run.output());
  // After a command and the next prompt the folder's raw bytes have still not reached the output.
  run.type("echo do\"\"ne\r");
  // The typed text has do""ne, so its echo cannot match and only the command's own output can.
  ASSERT_TRUE(run.wait_for("done\r\n", *at)) << ::testing::PrintToString(run.output());
  const std::string out = run.output();
  // The x in front ties the match to the folder name, so a 133;D mark that the shell writes for
  // itself does not count.
  EXPECT_EQ(out.find("x\x1b]133;D"), std::string::npos) << ::testing::PrintToString(out);
  EXPECT_EQ(out.find("in\x07"), std::string::npos) << ::testing::PrintToString(out);
}

TEST(ShellMarks, AFolderNameCannotWriteMarks) {
  expect_folder_name_encoded("bash");
  expect_folder_name_encoded("zsh");
  expect_folder_name_encoded("fish");
}

TEST(ShellMarks, PowerShellRunsWhenInstalled) {
  ShellUser user;
  if (!program_on_path("pwsh", "/usr/local/bin:/usr/bin:/bin")) GTEST_SKIP() << "pwsh is not installed";
  ShellProfile pwsh{"pwsh", "PowerShell", "pwsh", {"-NoLogo"}, std::nullopt};
  ShellRun run(user.command(pwsh), user.base);
  ASSERT_TRUE(run.started()) << run.error();
  // These marks end with ESC and a backslash instead of BEL, and the folder travels in a 9;9 mark,
  // so the expected text is spelled out here.
  EXPECT_TRUE(run.wait_for("\033]133;A\033\\\033]9;9;" + user.home + "\033\\"));
}

TEST(ShellMarks, ShAndDashRunWithoutMarks) {
  if (auto missing = missing_shell({"sh", "dash"})) GTEST_SKIP() << *missing << " is not installed";
  for (const std::string shell : {"sh", "dash"}) {
    SCOPED_TRACE(shell);
    ShellUser user;
    auto profile = user.profile(shell);
    ASSERT_TRUE(profile);
    ShellRun run(user.command(*profile), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    run.type("cd /tmp && false\r");
    run.type("echo done$((40+2))\r");
    // The echo of the typed line shows done$((40+2)), so done42 appears only after the shell has
    // evaluated it. By then the cd line has run too, and the output covers prompts before and
    // after a command.
    ASSERT_TRUE(run.wait_for("done42")) << ::testing::PrintToString(run.output());
    const std::string out = run.output();
    for (const char* mark : {"\033]133;", "\033]633;", "\033]9;9;"}) {
      EXPECT_EQ(out.find(mark), std::string::npos) << ::testing::PrintToString(out);
    }
  }
}

TEST(ShellMarks, OnlyNestedBashInheritsTheMarks) {
  if (auto missing = missing_shell({"bash", "zsh", "fish"})) GTEST_SKIP() << *missing << " is not installed";
  struct Case {
    std::string shell;
    bool marks;
  };
  for (const Case& c : {Case{"bash", true}, Case{"zsh", false}, Case{"fish", false}}) {
    SCOPED_TRACE(c.shell);
    ShellUser user;
    auto profile = user.profile(c.shell);
    ASSERT_TRUE(profile);
    ShellRun run(user.command(*profile), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    ASSERT_TRUE(run.wait_for(kMarksDA + folder_mark(user.home))) << ::testing::PrintToString(run.output());
    const std::size_t before = run.size();
    // The nested shell is started by name from the outer one, not through the launch command, so
    // it has only what it inherits from the outer shell.
    run.type(c.shell + "\r");
    auto started = run.wait_for("\033]133;C\007", before);  // the outer shell runs the nested one
    ASSERT_TRUE(started) << ::testing::PrintToString(run.output());
    run.type("echo ne\"\"st42\r");  // the echo of what is typed never holds nest42
    ASSERT_TRUE(run.wait_for("nest42", *started)) << ::testing::PrintToString(run.output());
    const std::string out = run.output();
    // From this offset on the outer shell is waiting for the nested one and writes no prompt, so
    // prompt marks found here are the nested shell's. Its first prompt precedes nest42, so the
    // search is not too early.
    EXPECT_EQ(out.find(kMarksDA, *started) != std::string::npos, c.marks) << ::testing::PrintToString(out);
  }
}

struct UserHookCase {
  const char* what;
  std::string shell;
  std::string file;
  std::string text;
};

TEST(ShellUserFiles, UserPromptHooksRunOnceBetweenTheMarks) {
  if (auto missing = missing_shell({"bash", "zsh"})) GTEST_SKIP() << *missing << " is not installed";
  // The first two cases replace PROMPT_COMMAND, while the next three keep the value it has when
  // .bashrc runs and put U before, after or beside it. Each has to lead to the same prompt.
  const std::vector<UserHookCase> cases = {
      {"bash PROMPT_COMMAND string", "bash", ".bashrc", "PROMPT_COMMAND='printf U'\n"},
      {"bash PROMPT_COMMAND array", "bash", ".bashrc", "PROMPT_COMMAND=('printf U')\n"},
      {"bash putting U before ours", "bash", ".bashrc", "PROMPT_COMMAND=\"printf U;$PROMPT_COMMAND\"\n"},
      {"bash putting U after ours", "bash", ".bashrc", "PROMPT_COMMAND+='; printf U'\n"},
      {"bash array around ours", "bash", ".bashrc", "PROMPT_COMMAND=('printf U' \"$PROMPT_COMMAND\")\n"},
      {"zsh precmd function", "zsh", ".zshrc", "precmd() { printf U }\n"},
      {"zsh precmd_functions", "zsh", ".zshrc", "u() { printf U }\nprecmd_functions+=(u)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShellUser user("home dir's");
    auto profile = user.profile(c.shell);
    ASSERT_TRUE(profile);
    user.write_home_file(c.file, c.text);
    ShellRun run(user.command(*profile), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    // The three parts must touch, so this also catches a hook that runs twice: UU between the
    // marks would not match.
    const std::string prompt = kMarksDA + "U" + folder_mark(user.home);
    auto first = run.wait_for(prompt);
    ASSERT_TRUE(first) << ::testing::PrintToString(run.output());
    // The next prompt has U once again, in the same place.
    const std::size_t before = run.size();
    run.type("cd /tmp\r");
    EXPECT_TRUE(run.wait_for(kMarksDA + "U" + folder_mark("/tmp"), before))
        << ::testing::PrintToString(run.output());
  }
}

TEST(ShellUserFiles, ZshKeepsTheUsersZdotdir) {
  struct Case {
    const char* what;
    bool host_zdotdir;
  };
  for (const Case& c : {Case{"host without ZDOTDIR", false}, Case{"host with ZDOTDIR", true}}) {
    SCOPED_TRACE(c.what);
    ShellUser user;
    auto profile = user.profile("zsh");
    if (!profile) GTEST_SKIP() << "zsh is not installed";
    // With ZDOTDIR set by the host, zsh's start-up files are in that folder and not in the home
    // folder, so the files below follow it.
    const std::string dir = c.host_zdotdir ? user.home + "/zdot" : user.home;
    user.write_home_file(c.host_zdotdir ? "zdot/.zshenv" : ".zshenv", "FROM_ZSHENV=yes\n");
    user.write_home_file(c.host_zdotdir ? "zdot/.zshrc" : ".zshrc", "precmd() { printf U }\n");
    if (c.host_zdotdir) user.base.push_back({"ZDOTDIR", dir});
    ShellRun run(user.command(*profile), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    // The U shows that the user's own .zshrc was read, from whichever folder the case uses.
    ASSERT_TRUE(run.wait_for(kMarksDA + "U" + folder_mark(user.home))) << ::testing::PrintToString(run.output());
    // The expansion has no colon, so a ZDOTDIR left set but empty would print Z= and not Z=unset.
    run.type("echo \"Z=${ZDOTDIR-unset} E=$FROM_ZSHENV\"\r");
    const std::string expected = c.host_zdotdir ? "Z=" + dir + " E=yes\r\n" : "Z=unset E=yes\r\n";
    EXPECT_TRUE(run.wait_for(expected)) << ::testing::PrintToString(run.output());
  }
}

struct LauncherCase {
  std::string shell;
  std::string command;
  int code;
  bool marks;
};

TEST(ShellLaunchers, CommandThenLaunchedMarkThenHookedShell) {
  if (auto missing = missing_shell({"bash", "zsh", "sh", "fish"})) GTEST_SKIP() << *missing << " is not installed";
  // The parentheses run exit in a subshell, which sets the status to 42 without ending the shell
  // that still has to write the mark. In fish they mean command substitution, so that case uses
  // false and status 1.
  const std::vector<LauncherCase> cases = {
      {"bash", "echo hi; (exit 42)", 42, true},
      {"zsh", "echo hi; (exit 42)", 42, true},
      {"sh", "echo hi; (exit 42)", 42, false},
      {"fish", "false", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    ShellUser user("home dir's");
    auto shell = user.profile(c.shell);
    ASSERT_TRUE(shell);
    ShellProfile launcher{"build", "Build", shell->executable, shell->args,
                          ShellProfileLauncher{c.command, c.shell}};
    auto command = user.command(launcher);
    command.env["PELLORA_LAUNCH_TOKEN"] = "tok-1";
    ShellRun run(command, user.base);
    ASSERT_TRUE(run.started()) << run.error();
    const std::string mark = "\033]6973;launched;" + std::to_string(c.code) + ";tok-1\007";
    auto at = run.wait_for(mark);
    ASSERT_TRUE(at) << ::testing::PrintToString(run.output());
    auto parsed = osc_launched_parse(run.output());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->token, "tok-1");
    EXPECT_EQ(parsed->start, *at);
    if (c.command.starts_with("echo hi")) {
      // Nothing but the command's output may come before the launched mark, so no prompt or other
      // mark is written early. The terminal turns the line feed into CR LF.
      EXPECT_EQ(run.output().substr(0, *at), "hi\r\n");
    }
    if (c.marks) {
      EXPECT_TRUE(run.wait_for(kMarksDA + folder_mark(user.home), *at)) << ::testing::PrintToString(run.output());
      if (c.shell == "bash") expect_command_marks(run, "cd /tmp && false", "/tmp");
    } else {
      run.type("echo ok$((2+3))\r");
      EXPECT_TRUE(run.wait_for("ok5", *at)) << ::testing::PrintToString(run.output());
    }
  }
}

TEST(ShellLaunchers, TheShellIsTheProfilesOwnWhateverPathTheCommandLeft) {
  struct Case {
    std::string shell;
    std::string command;  // puts the folder of false shells first on PATH
    std::string check;    // prints L=unset when PELLORA_LAUNCH is not set
  };
  const std::vector<Case> cases = {
      {"bash", "PATH=\"$HOME/bin:$PATH\"", "echo \"L=${PELLORA_LAUNCH-un\"\"set}\""},
      {"zsh", "PATH=\"$HOME/bin:$PATH\"", "echo \"L=${PELLORA_LAUNCH-un\"\"set}\""},
      {"sh", "PATH=\"$HOME/bin:$PATH\"", "echo \"L=${PELLORA_LAUNCH-un\"\"set}\""},
      {"fish", "set -gx PATH $HOME/bin $PATH", "set -q PELLORA_LAUNCH; or echo L=un''set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    ShellUser user;
    auto shell = user.profile(c.shell);
    if (!shell) continue;
    // Every program the script could find by name on the changed PATH is a false one.
    for (const std::string name : {"bash", "zsh", "sh", "dash", "fish", "env"}) {
      user.write_home_file("bin/" + name, "#!/bin/sh\necho wrong-$(basename \"$0\")\nexit 3\n");
      // Without the execute permission a PATH search would pass over these files and the test
      // would prove nothing.
      std::filesystem::permissions(std::filesystem::path(user.home) / "bin" / name,
                                   std::filesystem::perms::owner_all);
    }
    ShellProfile launcher{"build", "Build", shell->executable, shell->args,
                          ShellProfileLauncher{c.command, c.shell}};
    ShellRun run(user.command(launcher), user.base);
    ASSERT_TRUE(run.started()) << run.error();
    // The command only assigns PATH, which gives status 0. This test puts no token in the
    // environment, so the last field of the mark is empty.
    auto at = run.wait_for("\033]6973;launched;0;\007");
    ASSERT_TRUE(at) << ::testing::PrintToString(run.output());
    run.type(c.check + "\r");
    // The checks split the word as un""set or un''set, so the echo of the typed line cannot match.
    EXPECT_TRUE(run.wait_for("L=unset\r\n", *at)) << ::testing::PrintToString(run.output());
    EXPECT_EQ(run.output().find("wrong-"), std::string::npos) << ::testing::PrintToString(run.output());
  }
}

}  // namespace
}  // namespace pellora::sessions
