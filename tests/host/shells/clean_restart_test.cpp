// The clean-environment restart of a real probe process, started from bash or from a parent that
// calls itself "systemd".

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "host/shells/clean_restart.h"
#include "support.h"

namespace {

using namespace ptree_test;
using Lines = std::vector<std::string>;

// Starts the real probe under a chosen parent and checks whether it starts itself again in a clean
// environment or stays as it is. run_probe builds the environment and the argument vector, runs
// the probe to its end and gathers its exit code, pid file, dump and log into a ProbeRun. The exit
// code steers the rest: 0 means a second probe was started and writes the dump, 3 means the first
// one stayed and wrote it. Two tests judge such runs, and the last one calls the decision function
// directly with made-up launchers.
enum class Parent { Bash, Systemd };

// A file that can't be read leaves its field at the default: no value for code and dump, an empty
// string for first_pid and log. The cases without a restart rely on that when they compare log
// with "".
struct ProbeRun {
  std::optional<int> code;  // the first probe's exit code
  std::string first_pid;
  std::optional<std::string> dump;  // what the probe that went on reported
  std::string log;                  // the sync log of the first probe
};

// Starts the probe with `args` from `parent`, with FOO=1 and PELLORA_DATA_DIR=/d in its
// environment and a private runtime folder for its log.
ProbeRun run_probe(Parent parent, const Lines& args) {
  TempDir dir;
  // The probe's log ends up below this folder. XDG_RUNTIME_DIR is meant to be open to its owner
  // alone, hence mode 0700.
  const std::string runtime = dir.file("run");
  ::mkdir(runtime.c_str(), 0700);
  // Also the stem of the side files: the probe adds ".pid" and the bash script's result goes to
  // ".code".
  const std::string out = dir.file("dump");
  // FOO is the entry a clean environment must lose, PELLORA_DATA_DIR the one it must keep.
  Lines env = {"PATH=/usr/bin:/bin", "FOO=1", "PELLORA_DATA_DIR=/d", "XDG_RUNTIME_DIR=" + runtime,
               "HOME=" + dir.path()};
  // Three fixed arguments come first, so a case's own arguments begin at index 3 of the dumped
  // vector.
  Lines probe = {PROBE_EXE, "restart", out};
  probe.insert(probe.end(), args.begin(), args.end());

  ProbeRun run;
  if (parent == Parent::Bash) {
    // The trailing command keeps bash from replacing itself with the probe.
    std::string script = "\"$@\"; echo $? > \"$CODE\"";
    // The word after a -c script becomes $0, so "bash" fills that place and "$@" is exactly the
    // probe's vector, with "two words" still one argument.
    Lines argv = {"/bin/bash", "-c", script, "bash"};
    argv.insert(argv.end(), probe.begin(), probe.end());
    // The path travels in a variable, so the script needs no quoting of it. The first probe
    // inherits CODE too, which gives the test a second entry to miss after the restart.
    env.push_back("CODE=" + out + ".code");
    auto bash_code = run_process(argv, env);
    // This is the exit code of the trailing echo, which is 0 even when the probe ended with 3.
    EXPECT_EQ(bash_code, 0);
    if (auto code = read_file(out + ".code")) run.code = std::stoi(*code);
  } else {
    // A child that renames itself and waits for the probe it starts.
    std::vector<char*> pargv;
    // These pointers lead into the strings of probe and env, so neither vector may change from
    // here on. Both arrays are ready before the fork, which leaves the children nothing but system
    // calls to make.
    for (auto& a : probe) pargv.push_back(a.data());
    pargv.push_back(nullptr);
    std::vector<char*> penv;
    for (auto& e : env) penv.push_back(e.data());
    penv.push_back(nullptr);
    // Two forks are needed: execve gives a process the name of its new program, so the one called
    // "systemd" has to stay and start the probe as its child.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, "systemd", 0, 0, 0);
      pid_t probe_pid = ::fork();
      if (probe_pid == 0) {
        ::execve(pargv[0], pargv.data(), penv.data());
        ::_exit(127);
      }
      int status = 0;
      // 125, 126 and 127 stand for a killed probe, a failed fork or wait, and a failed execve.
      // None of them is a code the probe itself returns.
      if (probe_pid < 0 || ::waitpid(probe_pid, &status, 0) != probe_pid) ::_exit(126);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    run.code = wait_child(pid);
  }
  if (auto pid = read_file(out + ".pid")) run.first_pid = *pid;
  // After a 0 the second probe may still be starting, so its dump has to be waited for. With any
  // other code the writer has already ended and one read is enough.
  run.dump = run.code == 0 ? wait_for_file(out) : read_file(out);
  if (auto log = read_file(runtime + "/pellora/pellora-sync.log")) run.log = *log;
  return run;
}

// Builds the tail of the expected log line. The new pid comes from the dump; without a "pid:" line
// it becomes "?", so the comparison fails with readable text instead of an index past the end.
std::string restart_line(const std::string& description, const std::string& dump,
                         const std::string& first_pid) {
  Lines pid = dump_lines(dump, "pid:");
  return description + ": started the host again in a clean environment (pid " +
         (pid.empty() ? "?" : pid[0]) + "); pid " + first_pid + " leaves";
}

TEST(CleanRestart, FromBashStartsAgainOnceInACleanEnvironment) {
  ProbeRun run = run_probe(Parent::Bash, {"--host", "two words"});
  ASSERT_EQ(run.code, 0);
  ASSERT_TRUE(run.dump.has_value());
  const std::string exe = std::filesystem::canonical(PROBE_EXE).string();
  Lines args = dump_lines(*run.dump, "arg:");
  // The executable, "restart", the dump path, the two arguments given, and the
  // "--environment-cleaned" that the restart appends.
  ASSERT_EQ(args.size(), 6u) << *run.dump;
  EXPECT_EQ(args[0], exe);
  EXPECT_EQ(Lines(args.begin() + 1, args.end()),
            (Lines{"restart", args[2], "--host", "two words", "--environment-cleaned"}));
  // The restarted probe runs in the folder of its executable, not in the one the first start
  // inherited.
  EXPECT_EQ(dump_lines(*run.dump, "cwd:"), Lines{std::filesystem::path(exe).parent_path().string()});
  Lines env = dump_lines(*run.dump, "env:");
  EXPECT_NE(std::find(env.begin(), env.end(), "PELLORA_DATA_DIR=/d"), env.end());
  for (const auto& e : env) {
    // rfind with position 0 matches only at the start of the entry, so this tests the name and not
    // some text within a value.
    EXPECT_NE(e.rfind("FOO=", 0), 0u) << e;
    EXPECT_NE(e.rfind("CODE=", 0), 0u) << e;
  }
  // One line, under its tag; the restarted probe did not start again.
  Lines logged = dump_lines(run.log, "");
  ASSERT_EQ(logged.size(), 1u) << run.log;
  EXPECT_NE(logged[0].find(" [clean-start] "), std::string::npos) << logged[0];
  const std::string expected = restart_line(
      "it was started from bash (launcher: Program(\"bash\"))", *run.dump, run.first_pid);
  // Only the end is compared, as what precedes it varies. The size check comes first because the
  // unsigned subtraction would wrap on a shorter line.
  EXPECT_TRUE(logged[0].size() >= expected.size() &&
              logged[0].compare(logged[0].size() - expected.size(), expected.size(), expected) == 0)
      << logged[0] << "\nexpected to end with\n" << expected;
}

TEST(CleanRestart, StaysWhenSystemStartedOrToldNotTo) {
  struct Case {
    const char* what;
    Parent parent;
    Lines args;
    std::optional<std::string> restart_reason;  // the logged description when it restarts
  } cases[] = {
      {"a parent named systemd", Parent::Systemd, {"--host"}, std::nullopt},
      {"--keep-environment", Parent::Bash, {"--host", "--keep-environment"}, std::nullopt},
      {"--environment-cleaned", Parent::Bash, {"--environment-cleaned"}, std::nullopt},
      {"--environment-cleaned wins over --clean-environment", Parent::Bash,
       {"--clean-environment", "--replace", "--environment-cleaned"}, std::nullopt},
      {"--keep-environment wins over --clean-environment", Parent::Systemd,
       {"--keep-environment", "--clean-environment"}, std::nullopt},
      {"--clean-environment restarts even under systemd", Parent::Systemd,
       {"--clean-environment"}, "--clean-environment asked for it (launcher: System)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRun run = run_probe(c.parent, c.args);
    ASSERT_TRUE(run.dump.has_value());
    Lines args = dump_lines(*run.dump, "arg:");
    Lines env = dump_lines(*run.dump, "env:");
    const bool foo = std::find(env.begin(), env.end(), "FOO=1") != env.end();
    if (!c.restart_reason) {
      EXPECT_EQ(run.code, 3);
      EXPECT_EQ(run.log, "");
      ASSERT_GE(args.size(), 3u);
      // The case's arguments come back in order with nothing appended; the size check above keeps
      // begin() + 3 within the vector.
      EXPECT_EQ(Lines(args.begin() + 3, args.end()), c.args);
      EXPECT_TRUE(foo);
    } else {
      EXPECT_EQ(run.code, 0);
      EXPECT_FALSE(foo);
      ASSERT_FALSE(args.empty());
      EXPECT_EQ(args.back(), "--environment-cleaned");
      EXPECT_NE(run.log.find(restart_line(*c.restart_reason, *run.dump, run.first_pid)),
                std::string::npos)
          << run.log;
    }
  }
}

TEST(CleanRestart, ReasonsByArgumentsAndLauncher) {
  using pellora::sessions::LaunchOrigin;
  using pellora::state::clean_restart_reason;
  int asked = 0;
  // Makes a launcher lookup that counts its calls, so the test can tell whether the decision
  // needed to ask at all.
  auto from = [&](LaunchOrigin origin) {
    return [&asked, origin] {
      ++asked;
      return origin;
    };
  };
  EXPECT_EQ(clean_restart_reason({"--host"}, from(LaunchOrigin::from_program("code"))),
            "it was started from code");
  EXPECT_EQ(clean_restart_reason({"--host"}, from(LaunchOrigin::system())), std::nullopt);
  EXPECT_EQ(clean_restart_reason({"--host"}, from(LaunchOrigin::unknown())), std::nullopt);
  // Starts the count afresh, so that only the three calls below are in it.
  asked = 0;
  EXPECT_EQ(clean_restart_reason({"--clean-environment"}, from(LaunchOrigin::unknown())),
            "--clean-environment asked for it");
  EXPECT_EQ(clean_restart_reason({"--keep-environment"}, from(LaunchOrigin::from_program("x"))),
            std::nullopt);
  EXPECT_EQ(clean_restart_reason({"--clean-environment=1"}, from(LaunchOrigin::system())),
            std::nullopt);  // whole arguments only
  // The two exact flags settle the matter without a lookup. "--clean-environment=1" is not such a
  // flag, so the launcher is asked that one time.
  EXPECT_EQ(asked, 1);
}

}  // namespace
