// Launch commands built from profiles, hook files and a given base environment; the PROMPT_COMMAND
// strip; the launched-mark parser.

#include "host/shells/shell_launch.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace pellora::sessions {
namespace {

// Held as std::string so that the table rows can be joined with +.
const std::string M(kPromptMarksPrintf);
const std::string R(kFolderReportPrintf);
// The raw string needs its own delimiter, because the text contains a closing parenthesis followed
// by a quote. The backslashes stay as written, for the shell's printf to interpret.
const std::string kWslReport = R"r(printf "\033]9;9;%s\007" "$(wslpath -w "$PWD")")r";
const std::string kCygReport = R"r(printf "\033]9;9;%s\007" "$(cygpath -w "$PWD" -C ANSI)")r";

// Only fills in paths and creates nothing on disk. The launch tests get full commands from it, so
// building a command does not depend on the files existing.
ShellHookFiles hooks_in(const std::string& folder) {
  ShellHookFiles hooks;
  hooks.pwsh_script = folder + "/pellora-hook.ps1";
  hooks.bashrc = folder + "/bashrc";
  hooks.zshenv = folder + "/zsh/.zshenv";
  hooks.zshrc = folder + "/zsh/.zshrc";
  hooks.fish_script = folder + "/pellora.fish";
  return hooks;
}

ShellProfile profile(const std::string& id, const std::string& exe) {
  ShellProfile p;
  p.id = id;
  p.name = shell_display_name(id);
  p.executable = exe;
  if (id == "pwsh") p.args = {"-NoLogo"};
  return p;
}

// The strip works from the front of the value: it takes off leading marks and the folder report
// after them, repeats for nested copies, and returns nothing when no command remains.
TEST(PromptCommandStrip, Table) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::optional<std::string> stripped;
  };
  // Marks, report, marks, report, history -a comes down to history -a. Text that merely ends in
  // the marks is left whole, and a report that follows a user command stays, since only the
  // leading run is removed. An empty value counts as absent.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"ours alone", M + ";" + R, std::nullopt},
      {"marks alone", M, std::nullopt},
      {"user command after our folder report", M + ";" + R + ";history -a", "history -a"},
      {"nested copies", M + ";" + R + ";" + M + ";" + R + ";history -a", "history -a"},
      {"a copy built elsewhere (wslpath report)", M + ";" + kWslReport + ";a; b", "a; b"},
      {"cygpath report alone", M + ";" + kCygReport, std::nullopt},
      {"no marks: unchanged", "history -a; " + M, "history -a; " + M},
      {"short value unchanged", "true", "true"},
      {"marks then something else: kept after the marks", M + ";echo hi;" + R, "echo hi;" + R},
      {"marks without the separator", M + R + ";x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_command_strip_own(c.value), c.stripped) << c.what;
  }
}

TEST(PromptCommandStrip, SessionsGetTheInheritedCommandsBetweenMarksAndReport) {
  struct Case {
    const char* what;
    std::optional<std::string> host_value;
    std::string session_value;
  };
  // The host's value is stripped first and then wrapped again: marks, report, history -a becomes
  // marks, history -a, report. Without the strip, each session started inside another would add
  // one more copy. Bytes that are not valid UTF-8 drop the inherited commands but keep the marks
  // and the report; C0 AF is a two-byte form of the slash, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"host inside a session", M + ";" + R + ";history -a", M + ";history -a;" + R},
      {"nested copies go", M + ";" + R + ";" + M + ";" + R + ";history -a", M + ";history -a;" + R},
      {"no marks: kept whole", "history -a", M + ";history -a;" + R},
      {"no PROMPT_COMMAND", std::nullopt, M + ";" + R},
      {"not UTF-8: dropped", std::string("echo \xff\xfe"), M + ";" + R},
      {"overlong UTF-8: dropped", std::string("echo \xc0\xaf"), M + ";" + R},
      {"UTF-8 kept", std::string("echo \xc3\xa9t\xc3\xa9"), M + ";echo \xc3\xa9t\xc3\xa9;" + R},
  };
  for (const auto& c : cases) {
    EnvList base = {{"HOME", "/h"}};
    if (c.host_value) base.push_back({"PROMPT_COMMAND", *c.host_value});
    auto command = shell_launch_command(profile("bash", "/bin/bash"), "/w", hooks_in("/hooks"), base);
    EXPECT_EQ(command.env["PROMPT_COMMAND"], c.session_value) << c.what;
  }
}

TEST(ShellLaunch, ArgumentsAndVariablesPerKind) {
  // The apostrophe, blank and backslash show where quoting matters. Bash gets the path as an
  // argument of its own and needs none. Fish parses its init command as code, so there the
  // apostrophe and the backslash must each be escaped inside the single quotes.
  const std::string hooks_dir = "/data/it's \\here";
  const ShellHookFiles hooks = hooks_in(hooks_dir);
  const EnvList base = {{"ZDOTDIR", "/u/zdot"}, {"WT_SESSION", "x"}};
  struct Case {
    std::string id;
    std::string exe;
    std::vector<std::string> argv;
    std::vector<std::string> set;    // variables beyond the three terminal ones
    std::vector<std::string> unset;  // variables that must not be set
  };
  // The variables checked here are those the command adds on top of the base. ZDOTDIR is in the
  // base, yet must not appear for bash or sh, because only zsh has it replaced.
  const std::vector<Case> cases = {
      {"bash", "/usr/bin/bash", {"/usr/bin/bash", "--rcfile", hooks_dir + "/bashrc", "-i"},
       {"PS0", "PROMPT_COMMAND"}, {"ZDOTDIR", "PELLORA_LAUNCH"}},
      {"zsh", "/bin/zsh", {"/bin/zsh", "-i"}, {"ZDOTDIR", "PELLORA_USER_ZDOTDIR"}, {"PS0", "PROMPT_COMMAND"}},
      {"fish", "/usr/bin/fish",
       {"/usr/bin/fish", "--init-command", "source '/data/it\\'s \\\\here/pellora.fish'"}, {}, {"PS0"}},
      {"pwsh", "pwsh", {"pwsh", "-NoLogo", "-NoExit", "-Command", build_pwsh_hook_script()}, {}, {"PS0"}},
      {"sh", "/bin/sh", {"/bin/sh"}, {}, {"PS0", "PROMPT_COMMAND", "ZDOTDIR"}},
      {"dash", "/bin/dash", {"/bin/dash"}, {}, {"PS0", "PROMPT_COMMAND"}},
      {"nu", "/opt/nu", {"/opt/nu"}, {}, {"PS0", "PROMPT_COMMAND"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto command = shell_launch_command(profile(c.id, c.exe), "/work/dir", hooks, base);
    EXPECT_EQ(command.argv, c.argv);
    EXPECT_EQ(command.cwd, "/work/dir");
    EXPECT_EQ(command.env["TERM"], "xterm-256color");
    EXPECT_EQ(command.env["COLORTERM"], "truecolor");
    EXPECT_EQ(command.env["TERM_PROGRAM"], "Pellora");
    // Set for each kind of shell, not just pwsh, whenever the pwsh script was written.
    EXPECT_EQ(command.env["PELLORA_SHELL_HOOK"], hooks_dir + "/pellora-hook.ps1");
    for (const char* never : {"WT_SESSION", "WSLENV", "PROMPT"}) EXPECT_FALSE(command.env.contains(never)) << never;
    for (const auto& name : c.set) EXPECT_TRUE(command.env.contains(name)) << name;
    for (const auto& name : c.unset) EXPECT_FALSE(command.env.contains(name)) << name;
  }
  auto zsh = shell_launch_command(profile("zsh", "/bin/zsh"), "", hooks, base);
  // The command's value hides the user's ZDOTDIR from the base, so the old folder travels in a
  // second variable. When the base has none, that variable must stay unset.
  EXPECT_EQ(zsh.env["ZDOTDIR"], hooks_dir + "/zsh");
  EXPECT_EQ(zsh.env["PELLORA_USER_ZDOTDIR"], "/u/zdot");
  EXPECT_EQ(zsh.cwd, std::nullopt);
  EXPECT_FALSE(shell_launch_command(profile("zsh", "/bin/zsh"), "", hooks, {}).env.contains("PELLORA_USER_ZDOTDIR"));
  EXPECT_EQ(shell_launch_command(profile("bash", "bash"), "", hooks, {}).env["PS0"], kCommandStartPs0);
}

TEST(ShellLaunch, MissingHookFilesDropOnlyThatShellsHook) {
  const ShellHookFiles none;
  const EnvList base = {{"ZDOTDIR", "/u/zdot"}};
  // Bash loses only its rc file argument here. The marks still come through PROMPT_COMMAND and
  // PS0.
  auto bash = shell_launch_command(profile("bash", "bash"), "/w", none, base);
  EXPECT_EQ(bash.argv, (std::vector<std::string>{"bash", "-i"}));
  EXPECT_TRUE(bash.env.contains("PROMPT_COMMAND"));
  EXPECT_TRUE(bash.env.contains("PS0"));
  EXPECT_FALSE(bash.env.contains("PELLORA_SHELL_HOOK"));
  auto zsh = shell_launch_command(profile("zsh", "zsh"), "/w", none, base);
  EXPECT_EQ(zsh.argv, (std::vector<std::string>{"zsh", "-i"}));
  // Leaving ZDOTDIR out keeps the base's value in force, so zsh reads the user's own startup
  // files.
  EXPECT_FALSE(zsh.env.contains("ZDOTDIR"));
  EXPECT_FALSE(zsh.env.contains("PELLORA_USER_ZDOTDIR"));
  auto fish = shell_launch_command(profile("fish", "fish"), "/w", none, base);
  EXPECT_EQ(fish.argv, std::vector<std::string>{"fish"});
  auto pwsh = shell_launch_command(profile("pwsh", "pwsh"), "/w", none, base);
  EXPECT_EQ(pwsh.argv.size(), 5u);  // the prelude goes along even without the hook file

  ShellHookFiles half = hooks_in("/hooks");
  // One missing file is enough to give up the zsh hook. With ZDOTDIR pointing at a folder without
  // a .zshrc, zsh would not read the user's either.
  half.zshrc.reset();
  EXPECT_FALSE(shell_launch_command(profile("zsh", "zsh"), "/w", half, base).env.contains("ZDOTDIR"));
}

TEST(ShellLaunch, LauncherScripts) {
  const ShellHookFiles hooks = hooks_in("/h's");
  // The profile's own id is no shell name, so the script form has to be chosen by the shell id
  // inside the launcher.
  auto launcher = [](const std::string& shell_id, const std::string& exe) {
    ShellProfile p;
    p.id = "build";
    p.name = "Build";
    p.executable = exe;
    p.launcher = ShellProfileLauncher{"make -j4", shell_id};
    return p;
  };
  // The shell's printf fills in the exit status and then the token.
  const std::string mark = R"(printf '\033]6973;launched;%d;%s\007')";
  // The token moves to an unexported shell variable and leaves the environment before the eval, so
  // the launched command does not inherit it.
  const std::string token = "__pellora_token=$PELLORA_LAUNCH_TOKEN; unset PELLORA_LAUNCH_TOKEN; ";
  // The true sets the status to 0 before the eval, so nothing left by the set commands can be
  // taken for the result.
  const std::string fish_token = "set -l __pellora_token $PELLORA_LAUNCH_TOKEN; set -e PELLORA_LAUNCH_TOKEN; true; ";
  struct Case {
    std::string shell_id;
    std::vector<std::string> args;
  };
  // The status is the first printf argument after the eval, before another command can change it.
  // The exec then replaces the script's shell with the interactive one. For fish the path is
  // quoted twice: the outer double quotes turn two backslashes into one, which then escapes the
  // apostrophe inside the single quotes. For nu no script is built and the command is only passed
  // in its variable.
  const std::vector<Case> cases = {
      {"bash", {"-c", token + "eval \"$PELLORA_LAUNCH\"; " + mark + " $? \"$__pellora_token\"; unset PELLORA_LAUNCH __pellora_token; exec '/x/bash' --rcfile '/h'\\''s/bashrc' -i"}},
      {"zsh", {"-c", token + "eval \"$PELLORA_LAUNCH\"; " + mark + " $? \"$__pellora_token\"; unset PELLORA_LAUNCH __pellora_token; export ZDOTDIR='/h'\\''s/zsh'; exec '/x/zsh' -i"}},
      {"sh", {"-c", token + "eval \"$PELLORA_LAUNCH\"; " + mark + " $? \"$__pellora_token\"; unset PELLORA_LAUNCH __pellora_token; exec '/x/sh' -i"}},
      {"dash", {"-c", token + "eval \"$PELLORA_LAUNCH\"; " + mark + " $? \"$__pellora_token\"; unset PELLORA_LAUNCH __pellora_token; exec '/x/dash' -i"}},
      {"fish", {"-c", fish_token + "eval $PELLORA_LAUNCH; " + mark + " $status \"$__pellora_token\"; set -e PELLORA_LAUNCH; set -e __pellora_token; exec '/x/fish' --init-command \"source '/h\\\\'s/pellora.fish'\""}},
      {"nu", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell_id);
    auto command = shell_launch_command(launcher(c.shell_id, "/x/" + c.shell_id), "/w", hooks, {});
    std::vector<std::string> argv = {"/x/" + c.shell_id};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(command.argv, argv);
    EXPECT_EQ(command.env["PELLORA_LAUNCH"], "make -j4");
    EXPECT_EQ(command.env["PS0"], kCommandStartPs0);
    // Launchers carry the bash variables whatever the shell, unlike the plain sh, dash and nu
    // profiles above.
    EXPECT_EQ(command.env["PROMPT_COMMAND"], M + ";" + R);
  }
  auto pwsh = shell_launch_command(launcher("pwsh", "pwsh"), "/w", hooks, {});
  // One entry fewer than for the detected pwsh, because this profile has no -NoLogo. The script is
  // the last entry, at index 3.
  ASSERT_EQ(pwsh.argv.size(), 4u);
  EXPECT_TRUE(pwsh.argv[3].starts_with(build_pwsh_hook_script() + "; $__plToken = $env:PELLORA_LAUNCH_TOKEN;"));
  EXPECT_NE(pwsh.argv[3].find("try { Invoke-Expression $env:PELLORA_LAUNCH }"), std::string::npos);

  // Without hook files the script still ends in the plain interactive shell.
  auto bare = shell_launch_command(launcher("zsh", "zsh"), "/w", ShellHookFiles{}, {});
  // Without the zsh files there is no ZDOTDIR export between the unset and the exec.
  EXPECT_TRUE(bare.argv.back().ends_with("; unset PELLORA_LAUNCH __pellora_token; exec 'zsh' -i")) << bare.argv.back();
}

TEST(ShellLaunch, EnvironmentIsTheBaseWithTheCommandOnTop) {
  ShellCommand command;
  command.env = {{"TERM", "xterm-256color"}, {"NEW", "1"}};
  // TERM is replaced where it stands, the later of the two HOME entries wins and leaves a single
  // one, and NEW goes to the end.
  const EnvList base = {{"PATH", "/bin"}, {"TERM", "dumb"}, {"HOME", "/a"}, {"HOME", "/b"}};
  auto env = shell_command_environment(command, base);
  std::vector<std::pair<std::string, std::string>> flat;
  for (const auto& e : env) flat.emplace_back(e.name, e.value);
  EXPECT_EQ(flat, (std::vector<std::pair<std::string, std::string>>{
                      {"PATH", "/bin"}, {"TERM", "xterm-256color"}, {"HOME", "/b"}, {"NEW", "1"}}));
}

TEST(ShellLaunch, UnavailableMessage) {
  EXPECT_EQ(shell_unavailable_message("Build"), "The shell Build runs in is not available on this computer.");
}

TEST(LaunchedMark, ParseTable) {
  const std::string intro = "\033]6973;launched;";
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string text;
    std::optional<LaunchedMark> mark;
  };
  // A mark holds its start, the status, the offset just past its terminator, and the token. The
  // intro is 16 bytes, so "out" before a mark with 42 and a BEL gives start 3 and end 3 + 16 + 2 +
  // 1 = 22. A status that is no number or does not fit 64 bits becomes 0 and is not clamped, but
  // the mark still counts. The lowest value must parse although its positive counterpart does not
  // fit. Without a terminator there is no mark, and of two marks the first is returned.
  const std::vector<Case> cases = {
      {"out" + intro + "42\007rest", LaunchedMark{3, 42, 22, ""}},
      {"out" + intro + "42\033\\rest", LaunchedMark{3, 42, 23, ""}},
      {intro + "42\033[0m", LaunchedMark{0, 42, 19, ""}},  // an ESC that is no ST ends it, one byte
      {intro + " -7 \007", LaunchedMark{0, -7, 21, ""}},
      {intro + "+5\007", LaunchedMark{0, 5, 19, ""}},
      {intro + "4x2\007", LaunchedMark{0, 0, 20, ""}},
      {intro + "abc\007", LaunchedMark{0, 0, 20, ""}},
      {intro + "-\007", LaunchedMark{0, 0, 18, ""}},
      {intro + "\007", LaunchedMark{0, 0, 17, ""}},
      {intro + "9223372036854775807\007", LaunchedMark{0, kMax, 36, ""}},
      {intro + "9223372036854775808\007", LaunchedMark{0, 0, 36, ""}},
      {intro + "-9223372036854775808\007", LaunchedMark{0, kMin, 37, ""}},
      {intro + "-9223372036854775809\007", LaunchedMark{0, 0, 37, ""}},
      {intro + "99999999999999999999999\007", LaunchedMark{0, 0, 40, ""}},
      {"a" + intro + "1\007" + intro + "2\007", LaunchedMark{1, 1, 19, ""}},
      {intro + "3;tok-1_A\007", LaunchedMark{0, 3, 26, "tok-1_A"}},
      {intro + "3;\007", LaunchedMark{0, 3, 19, ""}},
      {intro + "x;tok\007", LaunchedMark{0, 0, 22, "tok"}},
      {intro + "42", std::nullopt},
      {"\033]6973;launche;42\007", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = osc_launched_parse(c.text);
    EXPECT_EQ(got, c.mark) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace pellora::sessions
