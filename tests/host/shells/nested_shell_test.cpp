// The interactive-shell tests over argument vectors as the system keeps them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/shells/nested_shell.h"

namespace {

using pellora::sessions::launched_shell_is_interactive;
using pellora::sessions::nested_shell_is_prompt_only;
using pellora::sessions::nested_shell_kind;
using pellora::sessions::NestedShellKind;
using Argv = std::vector<std::string>;

// Decides from argument vectors alone whether a shell would show a prompt or run something and
// end. nested_shell_kind sorts program names, launched_shell_is_interactive judges a name with its
// vector, and nested_shell_is_prompt_only judges a vector for a known kind. Each test walks a
// table of vectors and expected answers. join puts every argument in brackets for the failure
// text, so [fish][-c][echo hi] shows where one argument ends and the next begins.
std::string join(const Argv& argv) {
  std::string out;
  for (const auto& a : argv) out += "[" + a + "]";
  return out;
}

TEST(NestedShellKind, NamesTheShellsThatMayBeOpenedInASession) {
  EXPECT_EQ(nested_shell_kind("pwsh"), NestedShellKind::PowerShell);
  for (const char* name : {"bash", "zsh", "fish", "dash", "sh", "nu"}) {
    EXPECT_EQ(nested_shell_kind(name), NestedShellKind::Posix) << name;
  }
  // Near misses: the match is on the whole name and minds upper case. ssh is no nested kind
  // either, although launched_shell_is_interactive has rules for it.
  for (const char* name : {"Bash", "bash.exe", "tmux", "rbash", "ssh", "powershell", ""}) {
    EXPECT_FALSE(nested_shell_kind(name).has_value()) << name;
  }
}

// A command option or a first bare word, taken as a script, means no prompt. Options with a value
// use up the next argument: in {"bash", "--init-file", "-c"} the "-c" is the file name, nothing
// else is left, and the answer is true. Letters may be joined, so "-lc" holds a c and gives false.
// Case counts: fish goes on to a prompt after "-C" but not after "-c".
TEST(LaunchedShell, PosixShellArguments) {
  struct Case {
    Argv argv;
    bool interactive;
  } cases[] = {
      {{"bash"}, true},
      {{"bash", "-l"}, true},
      {{"bash", "-i"}, true},
      {{"bash", "--login", "-i"}, true},
      {{"bash", "--rcfile", "/tmp/a dir/bashrc", "-i"}, true},  // a path with a space stays whole
      {{"bash", "--init-file", "-c"}, true},                   // the value is skipped, "c" or not
      {{"bash", "-o", "vi"}, true},
      {{"bash", "+O", "extglob", "+x", "-"}, true},
      {{"bash", "-lc", "sleep 300"}, false},
      {{"bash", "-c", "exit"}, false},
      {{"bash", "--command"}, false},
      {{"bash", "script.sh"}, false},
      {{"bash", "-l", "script.sh"}, false},
      {{"zsh", "-i"}, true},
      {{"zsh", "-fc", "true"}, false},
      {{"fish", "--init-command", "source '/h/pellora.fish'"}, true},
      {{"fish", "-C", "echo hi"}, true},
      {{"fish", "-c", "echo hi"}, false},
      {{"fish", "--no-config"}, true},
      {{"nu", "--config", "c.nu", "--env-config", "e.nu"}, true},
      {{"dash"}, true},
      {{"sh", "-e"}, true},
  };
  for (const auto& c : cases) {
    // The first argument doubles as the program name, so each row needs at least one.
    EXPECT_EQ(launched_shell_is_interactive(c.argv[0], c.argv), c.interactive) << join(c.argv);
    // A nested POSIX shell is prompt-only by the same rules.
    EXPECT_EQ(nested_shell_is_prompt_only(NestedShellKind::Posix, c.argv), c.interactive)
        << join(c.argv);
  }
}

// The first word that is neither an option nor an option's value is the destination, and a word
// after it is a command. A letter that takes a value uses the rest of its argument, or the next
// one if nothing is left: "-p2222" is complete, "-Xl" takes "me". In {"ssh", "-p", "22"} the 22 is
// used up as the port, so no destination remains.
TEST(LaunchedShell, SshOpensAPromptOnlyForOneDestinationAndNoCommand) {
  struct Case {
    Argv argv;
    bool interactive;
  } cases[] = {
      {{"ssh", "host"}, true},
      {{"ssh", "user@host"}, true},
      {{"ssh", "-p", "2222", "host"}, true},
      {{"ssh", "-p2222", "host"}, true},
      {{"ssh", "-i", "/k/id", "-o", "StrictHostKeyChecking=no", "host"}, true},
      {{"ssh", "-4A", "-l", "me", "host"}, true},  // flags, then a letter with a value at the end
      {{"ssh", "-Xl", "me", "host"}, true},
      {{"ssh", "-", "host"}, true},
      {{"ssh", "-t", "host"}, true},
      {{"ssh", "host", "ls"}, false},
      {{"ssh", "host", "ls", "-l"}, false},
      {{"ssh", "-N", "host"}, false},
      {{"ssh", "-fN", "-L", "1:h:2", "host"}, false},
      {{"ssh", "-T", "host"}, false},
      {{"ssh", "-G", "host"}, false},
      {{"ssh", "-V"}, false},
      {{"ssh", "-Nl", "me", "host"}, false},  // N before the value letter
      {{"ssh", "-lN", "host"}, true},         // "N" is the login name here
      {{"ssh"}, false},
      {{"ssh", "-p", "22"}, false},  // no destination
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launched_shell_is_interactive("ssh", c.argv), c.interactive) << join(c.argv);
  }
}

TEST(LaunchedShell, OtherProgramsAndEmptyVectors) {
  // An empty vector is false even for bash, whereas {"bash"} alone is true.
  EXPECT_FALSE(launched_shell_is_interactive("bash", Argv{}));
  EXPECT_FALSE(launched_shell_is_interactive("ssh", Argv{}));
  // This function has no yes for pwsh; the same vector is prompt-only when asked through
  // NestedShellKind::PowerShell.
  EXPECT_FALSE(launched_shell_is_interactive("pwsh", Argv{"pwsh"}));
  EXPECT_FALSE(launched_shell_is_interactive("vim", Argv{"vim"}));
  EXPECT_FALSE(launched_shell_is_interactive("wsl", Argv{"wsl"}));
}

// Parameter names ignore case, take one or two dashes, may be cut short and may carry a value
// after a colon. "-File", "-Command" or a bare script ends the shell unless "-NoExit" came before
// it: {"-NoExit", "-Command", "Get-Date"} is true, {"-c", "Get-Date"} is false. An unknown
// parameter counts as no prompt. "-ep" must be told from "-e", since the first only sets a policy
// and the second runs a command.
TEST(NestedShell, PowerShellArguments) {
  struct Case {
    Argv argv;
    bool prompt_only;
  } cases[] = {
      {{"pwsh"}, true},
      {{"pwsh", "-NoLogo"}, true},
      {{"pwsh", "-nol"}, true},
      {{"pwsh", "-no"}, false},  // shorter than every row's minimum
      {{"pwsh", "-NoLogo", "-NoExit", "-File", "script.ps1"}, true},
      {{"pwsh", "-File", "script.ps1"}, false},
      {{"pwsh", "-NoExit", "-Command", "Get-Date"}, true},
      {{"pwsh", "-c", "Get-Date"}, false},
      {{"pwsh", "-ec", "ZQBjAGgAbwA="}, false},
      {{"pwsh", "-e", "ZQBjAGgAbwA="}, false},
      {{"pwsh", "-ep", "Bypass"}, true},
      {{"pwsh", "-ep:Bypass"}, true},
      {{"pwsh", "-ExecutionPolicy", "Bypass", "-NoProfile"}, true},
      {{"pwsh", "--noprofile", "-wd", "/tmp"}, true},
      {{"pwsh", "-WorkingDirectory:/tmp", "-NoLogo"}, true},
      {{"pwsh", "-NoProfileLoadTime"}, true},
      {{"pwsh", "-Login", "-Interactive"}, true},
      {{"pwsh", "-ConfigurationName", "x"}, true},
      {{"pwsh", "-Config", "x"}, true},  // six letters are enough for configurationname
      {{"pwsh", "-Unknown"}, false},
      {{"pwsh", "script.ps1"}, false},
      {{"pwsh", "-NoExit", "script.ps1"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nested_shell_is_prompt_only(NestedShellKind::PowerShell, c.argv), c.prompt_only)
        << join(c.argv);
  }
}

}  // namespace
