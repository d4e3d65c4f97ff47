/*
 * Checks the command-line entry at two levels: the test of whether a start is a command line at
 * all, and the run that yields an exit code and text. run_cli hands cli_main two temporary files
 * in place of stdout and stderr and reads them back, so complete outputs can be compared. An empty
 * exit code means that the start belongs to some other role. The arguments here come without the
 * program path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "main/cli.h"

namespace {

using Args = std::vector<std::string>;

// Used only to label a failing case; an empty list and a single empty word both give an empty
// label.
std::string join(const Args& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Only --json and --yes are skipped, so {"--replace", "status"} is not a command line although a
// command name follows. The deciding word must begin with an ASCII letter and continue with
// letters, digits or hyphens; the version and help switches count as well. Global options alone
// also count, so that cli_main can report the absent command.
TEST(CliIsCommandLine, LooksAtTheFirstWordAfterGlobalOptions) {
  struct Case {
    Args args;
    bool command;
  } cases[] = {
      {{}, false},
      {{"--json"}, true},
      {{"--yes", "--json"}, true},
      {{"status"}, true},
      {{"Status"}, true},
      {{"keep-awake", "on"}, true},
      {{"v2"}, true},
      {{"--json", "devices", "list"}, true},
      {{"--version"}, true},
      {{"-h"}, true},
      {{"--help"}, true},
      {{"/?"}, true},
      {{"--host"}, false},
      {{"--replace", "status"}, false},
      {{"-Embedding"}, false},
      {{"/usr/bin/pellora"}, false},
      {{"9lives"}, false},
      {{"snake_case"}, false},
      {{"st√°tus"}, false},
      {{""}, false},
      {{"--yes", "--host"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(pellora::entry::cli_is_command_line(c.args), c.command);
  }
}

struct CliRun {
  // Empty when cli_main declined the arguments.
  std::optional<int> code;
  std::string out;
  std::string err;
};

// The rewind is needed twice over: the position stands at the end after writing, and C requires
// repositioning between writing to a stream and reading from it.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Both files must be read before they are closed, because a tmpfile is deleted on close.
CliRun run_cli(const Args& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  CliRun r;
  r.code = pellora::entry::cli_main(args, out, err);
  r.out = read_all(out);
  r.err = read_all(err);
  std::fclose(out);
  std::fclose(err);
  return r;
}

// Second line of each usage error, the cases with code 2. Failures with code 1 come without it.
constexpr const char* kUsageHint = "pellora: run `pellora --help` for usage\n";

// Code 0 is a printed version, 2 a usage error and 1 a command that is not built yet. Usage is
// checked first: {"status", "--foo"} gives 2, though status alone gives 1. Command names are
// case-sensitive, so "Status" passes as a command line and is then refused by name.
TEST(CliMain, VersionAndWhatIsNotBuiltYet) {
  const std::string commands =
      "setup, status, devices, pair, firewall, keep-awake, keep-screen-on, update, stop, path, "
      "reset, help, version, boot, default-terminal, refresh";
  struct Case {
    Args args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "pellora 0.4.4\n", ""},
      {{"version"}, 0, "pellora 0.4.4\n", ""},
      {{"version", "--json"}, 0, "pellora 0.4.4\n", ""},
      {{"--version", "--foo"}, 2, "", std::string("pellora: `--version` takes no arguments\n") + kUsageHint},
      {{"version", "now"}, 2, "", std::string("pellora: `version` takes no arguments\n") + kUsageHint},
      {{"--yes", "version"}, 2, "", std::string("pellora: --yes is only for reset and setup\n") + kUsageHint},
      {{"--json"}, 2, "", std::string("pellora: no command given\n") + kUsageHint},
      {{"status", "--foo"}, 2, "", std::string("pellora: unknown option --foo\n") + kUsageHint},
      {{"Status"}, 2, "",
       "pellora: \"Status\" is not a command; the commands are " + commands + "\n" + kUsageHint},
      {{"status"}, 1, "", "pellora: status is not built yet\n"},
      {{"devices", "list"}, 1, "", "pellora: devices is not built yet\n"},
      {{"status", "-h"}, 1, "", "pellora: help is not built yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    CliRun r = run_cli(c.args);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(r.code.has_value());
    EXPECT_EQ(*r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Declining has to be silent, because another role takes over the same start.
TEST(CliMain, LeavesOtherStartsAlone) {
  for (const Args& args : {Args{}, Args{"--host"}, Args{"--replace"}, Args{"/tmp/file"}}) {
    SCOPED_TRACE(join(args));
    CliRun r = run_cli(args);
    EXPECT_FALSE(r.code.has_value());
    EXPECT_EQ(r.out + r.err, "");
  }
}

// An absent switch and a switch with nothing after it are different answers: no value against an
// empty list. Only the first exact match is removed, so a repeated switch stays in the result as
// an ordinary argument.
TEST(FirewallAllow, TakesEverythingAfterTheFirstSwitch) {
  using pellora::entry::firewall_allow_elevated_entry;
  EXPECT_FALSE(firewall_allow_elevated_entry({"status", "--allow-firewallx"}).has_value());
  EXPECT_EQ(firewall_allow_elevated_entry({"--allow-firewall"}), Args{});
  EXPECT_EQ(firewall_allow_elevated_entry({"a", "--allow-firewall", "/p", "--allow-firewall"}),
            (Args{"/p", "--allow-firewall"}));
}

}  // namespace
