#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process_flags.h"
#include "main/cli.h"
#include "main/dispatch.h"

namespace {

using pellora::entry::AppContext;
using pellora::entry::RoleEntries;
using pellora::entry::StartMode;

using Args = std::vector<std::string>;

// Joins with commas, so that the expected call names show where one argument ends: {"a", "b"} is
// logged as exec[a,b].
std::string join(const Args& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Role entries that record which roles ran, in order, instead of running them. Each role answers
// with its own exit code so the test sees which code the entry passed on.
struct Recorder {
  std::vector<std::string> calls;
  // The answer of the clean-environment step. It is read when the step runs, so a test may set it
  // any time before dispatching.
  bool restart_started = false;

  // The callbacks hold a pointer to this Recorder, so it must outlive the returned table and must
  // not be moved.
  RoleEntries roles() {
    RoleEntries r;
    r.terminal_exec = [this](const Args& args) { return record("exec[" + join(args) + "]", 18); };
    r.handoff_probe = [this] { return record("probe", 11); };
    r.firewall_rules = [this](const Args& programs) { return record("firewall[" + join(programs) + "]", 12); };
    // Like cli_main below, this role can decline: no value means that dispatch goes on to the next
    // role. A declined call is not recorded, so it does not show up in the expected lists.
    r.boot_elevated_helper = [this](const Args& args) -> std::optional<int> {
      for (const auto& a : args) {
        if (a == "--boot-register" || a == "--boot-unregister") return record("boot", 13);
      }
      return std::nullopt;
    };
    r.terminal_keeper = [this] { return record("keeper", 0); };
    r.cli_main = [this](const Args& arguments) -> std::optional<int> {
      // The real predicate decides here, so the table below also covers how it fits in with
      // dispatch.
      if (!pellora::entry::cli_is_command_line(arguments)) return std::nullopt;
      return record("cli[" + join(arguments) + "]", 15);
    };
    r.restart_in_clean_environment = [this] {
      record("clean-environment", 0);
      return restart_started;
    };
    r.replace_running_host = [this] { record("takeover", 0); };
    // The identifier comes back in the name that app_run logs, so "app(test)" proves that the
    // context built here is the one the app got.
    r.build_app_context = [this] {
      record("app-context", 0);
      return AppContext{"test"};
    };
    r.app_run = [this](AppContext ctx) { return record("app(" + ctx.identifier + ")", 16); };
    r.run_background_host = [this](StartMode mode) {
      return record(mode == StartMode::Host ? "host(Host)" : "host(Replace)", 17);
    };
    return r;
  }

  int record(std::string what, int code) {
    calls.push_back(std::move(what));
    return code;
  }
};

// Most cases carry the arguments of two roles at once to pin which one wins. For example
// {"pellora", "--terminal-keeper", "--boot-unregister", ...} logs only "boot", so boot is tried
// before the keeper. An empty list, without even a program path, must still end in the app.
TEST(Dispatch, PicksTheRoleInOrder) {
  struct Case {
    Args args;
    std::vector<std::string> calls;
    int code;
  } cases[] = {
      // The keeper test comes before the command line.
      {{"pellora", "--terminal-keeper", "status"}, {"keeper"}, 0},
      {{"pellora", "status", "--terminal-keeper"}, {"keeper"}, 0},
      // -Embedding in any case is the host flag; --HOST is not.
      {{"pellora", "-EMBEDDING"}, {"clean-environment", "host(Host)"}, 17},
      {{"pellora", "-embedding"}, {"clean-environment", "host(Host)"}, 17},
      {{"pellora", "-Embeddings"}, {"app-context", "app(test)"}, 16},
      {{"pellora", "--HOST"}, {"app-context", "app(test)"}, 16},
      {{"pellora", "--host=1"}, {"app-context", "app(test)"}, 16},
      {{"pellora", "--headless"}, {"clean-environment", "host(Host)"}, 17},
      // The takeover runs first, then the mode; the host flag wins over --replace.
      {{"pellora", "--host", "--replace"}, {"clean-environment", "takeover", "host(Host)"}, 17},
      {{"pellora", "--replace"}, {"clean-environment", "takeover", "host(Replace)"}, 17},
      // The firewall step takes everything after the first --allow-firewall.
      {{"pellora", "x", "--allow-firewall"}, {"firewall[]"}, 12},
      {{"pellora", "--allow-firewall", "/a", "--allow-firewall", "/b"},
       {"firewall[/a,--allow-firewall,/b]"},
       12},
      // The probe comes first of all, then firewall, then boot.
      {{"pellora", "--terminal-keeper", "--rpc-probe"}, {"probe"}, 11},
      {{"pellora", "--boot-register", "S-1-5-21-1", "--allow-firewall"}, {"firewall[]"}, 12},
      {{"pellora", "--terminal-keeper", "--boot-unregister", "S-1-5-21-1"}, {"boot"}, 13},
      // A program started through the terminal: only as the first argument, and the program's own
      // arguments pick no role.
      {{"pellora", "--terminal-exec", "--", "printf", "--host", "--rpc-probe", "-EMBEDDING"},
       {"exec[--,printf,--host,--rpc-probe,-EMBEDDING]"},
       18},
      {{"pellora", "--terminal-exec"}, {"exec[]"}, 18},
      {{"pellora", "--rpc-probe", "--terminal-exec"}, {"probe"}, 11},
      // The command line sees the arguments without the program path.
      {{"pellora", "--json", "status"}, {"cli[--json,status]"}, 15},
      {{"pellora", "--version"}, {"cli[--version]"}, 15},
      // Nothing matches: the desktop app.
      {{"pellora"}, {"app-context", "app(test)"}, 16},
      {{"/usr/bin/pellora", "/tmp/some file"}, {"app-context", "app(test)"}, 16},
      {{}, {"app-context", "app(test)"}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    // A new Recorder for each case, so that its log starts empty.
    Recorder rec;
    int code = pellora::entry::dispatch_role(c.args, rec.roles());
    // The whole log is compared, so an extra role or a wrong order fails just as a missing role
    // does.
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(code, c.code);
  }
}

// Once the restart has begun, this process must do nothing more: neither the takeover nor the host
// may run, even with --replace.
TEST(Dispatch, ACleanEnvironmentRestartEndsTheStartWithZero) {
  for (const char* flag : {"--host", "--replace"}) {
    SCOPED_TRACE(flag);
    Recorder rec;
    rec.restart_started = true;
    EXPECT_EQ(pellora::entry::dispatch_role({"pellora", flag}, rec.roles()), 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"clean-environment"});
  }
}

// The host flag wins wherever it stands. Words are matched whole, so "--host " with a trailing
// blank is no flag, and only -Embedding ignores letter case.
TEST(StartMode, FollowsTheHostFlagThenReplace) {
  struct Case {
    Args args;
    StartMode mode;
  } cases[] = {
      {{"pellora"}, StartMode::App},
      {{"pellora", "--replace"}, StartMode::Replace},
      {{"pellora", "--replace", "--host"}, StartMode::Host},
      {{"pellora", "--headless", "--replace"}, StartMode::Host},
      {{"pellora", "-eMbEdDiNg"}, StartMode::Host},
      {{"pellora", "Embedding"}, StartMode::App},
      {{"pellora", "-Embeddin"}, StartMode::App},
      {{"pellora", "--host "}, StartMode::App},
      {{"pellora", "--REPLACE"}, StartMode::App},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.args));
    EXPECT_EQ(pellora::entry::start_mode_from_args(c.args), c.mode);
    // Both predicates must agree with the mode: true for Host, false for App and Replace alike.
    EXPECT_EQ(pellora::entry::args_have_host_flag(c.args), c.mode == StartMode::Host);
    EXPECT_EQ(pellora::entry::args_want_host_mode(c.args), c.mode == StartMode::Host);
  }
}

// Sets or unsets PELLORA_CRASH_REPORTS for one scope.
class CrashEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. A null value unsets the variable, while "" sets it to an empty text; the test
  // needs both.
  explicit CrashEnv(const char* value) {
    if (const char* old = std::getenv(kName)) old_ = old;
    if (value) {
      setenv(kName, value, 1);
    } else {
      unsetenv(kName);
    }
  }
  // A variable that was unset before is unset again, not left behind as an empty one.
  ~CrashEnv() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "PELLORA_CRASH_REPORTS";
  // No value means that the variable was not set.
  std::optional<std::string> old_;
};

// Only the exact text "1" turns reports on; "01", "1 " and "true" do not.
TEST(Dispatch, TheKeeperTakesCrashReportsFromItsEnvironment) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"true", false}, {"", false}, {nullptr, false},
               {"01", false}, {"1 ", false}, {"yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Must stay in scope until the checks below are done, since dispatch reads the variable while
    // it runs.
    CrashEnv env(c.value);
    EXPECT_EQ(pellora::entry::read_crash_reports_env(), c.on);
    // The flag starts opposite to what the keeper should find, so a missed write shows.
    pellora::state::crash_reports_flag_set(!c.on);
    Recorder rec;
    // The recorded keeper does nothing but log its call, so the flag checked next must have been
    // written by dispatch_role itself.
    EXPECT_EQ(pellora::entry::dispatch_role({"pellora", "--terminal-keeper"}, rec.roles()), 0);
    EXPECT_EQ(pellora::state::crash_reports_flag(), c.on);
  }
}

// Rewinds first, because the stream stands at its end after the writes.
std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The builder is replaced by one that examines the thread it is called on, which shows what
// dispatch_role set up for it.
TEST(Dispatch, TheAppContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  Recorder rec;
  RoleEntries roles = rec.roles();
  // Stays 0 if the thread's attributes can't be read, and then the size check fails instead of
  // passing unnoticed.
  std::size_t stack = 0;
  bool other_thread = false;
  pthread_t main_thread = pthread_self();
  // This replaces the recording builder, so "app-context" is absent from the log and only
  // app(built) is expected.
  roles.build_app_context = [&] {
    other_thread = !pthread_equal(pthread_self(), main_thread);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return AppContext{"built"};
  };
  EXPECT_EQ(pellora::entry::dispatch_role({"pellora"}, roles), 16);
  EXPECT_TRUE(other_thread);
  // 8 << 20 is 8388608 bytes. A larger stack is accepted too.
  EXPECT_GE(stack, std::size_t{8} << 20);
  EXPECT_EQ(rec.calls, std::vector<std::string>{"app(built)"});
}

// An exception from the builder must not escape dispatch_role: it becomes exit code 101 and one
// line holding the exception's text.
TEST(Dispatch, AFailedAppContextEndsWith101AndOneLine) {
  Recorder rec;
  RoleEntries roles = rec.roles();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  // Sends the error line to the temporary file, where it can be read back.
  roles.err = err;
  roles.build_app_context = []() -> AppContext { throw std::runtime_error("no assets"); };
  EXPECT_EQ(pellora::entry::dispatch_role({"pellora"}, roles), 101);
  EXPECT_TRUE(rec.calls.empty()) << "the app must not run";
  EXPECT_EQ(read_all(err), "pellora: the generated app context failed during creation: no assets\n");
  std::fclose(err);
}

// The headless flag can be written once per process: the check runs in a child of its own.
TEST(HeadlessFlag, FirstInitDecides) {
  struct Case {
    Args first;
    bool value;
  } cases[] = {{{"pellora", "-Embedding"}, true}, {{"pellora", "--replace"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.first));
    // The child starts with a copy of this process's memory, so the flag is unwritten there only
    // as long as no test in the parent has written it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The order matters: unset at first, then the deciding init, then a second init with
      // arguments that mean the opposite, then the stored flag. With -Embedding first, the later
      // "x" alone would give false, yet the answer must stay true.
      bool ok = !pellora::state::headless_flag() &&
                pellora::entry::init_headless_flag(c.first) == c.value &&
                pellora::entry::init_headless_flag(Args{"pellora", c.value ? "x" : "--host"}) == c.value &&
                pellora::state::headless_flag() == c.value;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // The child's result arrives only as an exit status. Checking WIFEXITED as well makes a child
    // killed by a signal count as a failure.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

// The path has to contain main_tests, so renaming the test binary breaks this check.
TEST(ProcessArgs, ReadsThisProcessCommandLine) {
  Args args = pellora::entry::process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("main_tests"), std::string::npos);
}

}  // namespace
