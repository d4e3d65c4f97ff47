// The user's clean environment: from a mock systemd user manager on a private bus, from the
// fallback without one, and the merge that carries the programs' own variables over; and the list
// of those variables against every name the programs' sources read.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "common/clean_environment.h"
#include "support.h"

namespace {

using namespace ptree_test;
using namespace pellora::state;
using Lines = std::vector<std::string>;

// Account fields copied out of the passwd entry; all are empty when the user has none.
struct Passwd {
  std::string home, shell, name;
};

Passwd my_passwd() {
  struct passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) return {};
  // Copied into strings at once, because getpwuid may reuse its storage on the next call.
  return {pw->pw_dir, pw->pw_shell, pw->pw_name};
}

TEST(OwnVariables, TheProgramsNamesInTheirOwnCase) {
  for (const char* name :
       {"PELLORA_APP_EXE", "PELLORA_GANTREL_DIR", "PELLORA_GANTREL_BIN", "PELLORA_LUMBREL_DIR",
        "PELLORA_LUMBREL_BIN", "PELLORA_CRASH_REPORTS", "PELLORA_SYNC_DEBUG", "PELLORA_DATA_DIR",
        "PELLORA_GATE_STATE_DIR", "PELLORA_OVERLAY_STATE_DIR", "PELLORA_DISABLE_OVERLAY",
        "PELLORA_ACCOUNT_URL", "PELLORA_CONTROL_URL", "PELLORA_UPDATE_URL", "PELLORA_LIVE_HOST_ID",
        "PELLORA_LIVE_HOST_SECRET", "PELLORA_OVERLAY_RELAY_ONLY", "PELLORA_DNS_SERVERS",
        "PELLORA_LATENCY_TRACE", "PELLORA_GATE_SECRET", "PELLORA_RELAY_TOKEN",
        // The test-only builds' knobs, whatever they are called.
        "PELLORA_TEST_GATE_SECRET", "PELLORA_TEST_KEEPER_OUTGOING_CAP", "PELLORA_TEST_X"}) {
    EXPECT_TRUE(is_own_env_var(name)) << name;
  }
  // Near misses: shell-side names, lower case, a bare prefix with nothing after it, a trailing
  // space, and a letter before the prefix. Matching must therefore be exact and case-sensitive,
  // and the test prefix needs at least one more character.
  for (const char* name : {"PELLORA_LAUNCH", "PELLORA_SHELL_HOOK", "pellora_data_dir", "PELLORA_",
                           "PELLORA_DATA_DIR ", "", "PATH", "PELLORA_TEST_", "pellora_test_x",
                           "XPELLORA_TEST_X"}) {
    EXPECT_FALSE(is_own_env_var(name)) << name;
  }
}

// The variables the host sets for the shells it starts: read by those shells, never by the
// programs, and left to sessions.
constexpr std::string_view kShellSideVariables[] = {"PELLORA_LAUNCH", "PELLORA_LAUNCH_TOKEN",
                                                    "PELLORA_SHELL_HOOK", "PELLORA_USER_ZDOTDIR"};

// Every "PELLORA_..." name written as a text in a C++ file (a prefix, ending in "_", is no name).
std::set<std::string> quoted_variable_names(std::string_view text) {
  // The opening quote is part of the search text, so names in comments or identifiers without a
  // quote directly before them are not picked up.
  constexpr std::string_view kStart = "\"PELLORA_";
  std::set<std::string> names;
  for (auto at = text.find(kStart); at != std::string_view::npos; at = text.find(kStart, at + 1)) {
    // Starts just past the quote and stops at the first character that cannot belong to a name:
    // "PELLORA_DATA_DIR " with a trailing space still gives PELLORA_DATA_DIR.
    auto end = at + 1;
    while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') ||
                                 (text[end] >= '0' && text[end] <= '9') || text[end] == '_')) {
      ++end;
    }
    const std::string_view name = text.substr(at + 1, end - at - 1);
    // The name holds at least the searched prefix, so back() has a character to read. A text
    // ending in an underscore is taken as a prefix to build names from and is left out.
    if (name.back() != '_') names.emplace(name);
  }
  return names;
}

// Scans the source tree for quoted names and reports those that are neither on the programs' list
// nor among the shell-side ones. A new variable thus fails here until it is put in one of the two
// groups.
TEST(OwnVariables, EveryVariableTheProgramsReadIsOnTheList) {
  namespace fs = std::filesystem;
  // The sources of the programs, and the test-only programs that stand in for them (the files of
  // the test tree that have a main function).
  std::map<std::string, std::vector<std::string>> unlisted;  // name -> files
  std::size_t files = 0;
  std::set<std::string> seen;
  // Put together from two pieces so that this file does not contain the searched text and select
  // itself; its deliberately wrong names would otherwise be reported.
  const std::string main_function = std::string("int ") + "main(";
  for (const char* tree : {"src", "tests"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(SOURCE_TREE) / tree)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string text = read_file(entry.path().string()).value_or("");
      // Under tests, a file without a main function is skipped, since test cases quote names that
      // no program reads.
      if (std::string_view(tree) == "tests" && text.find(main_function) == std::string::npos) continue;
      ++files;
      for (const auto& name : quoted_variable_names(text)) {
        // Recorded before the shell-side check, so that PELLORA_LAUNCH can be looked for below as
        // well.
        seen.insert(name);
        const bool shell_side = std::find(std::begin(kShellSideVariables), std::end(kShellSideVariables),
                                          name) != std::end(kShellSideVariables);
        if (!shell_side && !is_own_env_var(name)) {
          // The names come as a set per file, so a file appears once under a name however often it
          // quotes it.
          unlisted[name].push_back(fs::relative(entry.path(), SOURCE_TREE).string());
        }
      }
    }
  }
  // Without a minimum, a wrong or nearly empty tree would leave nothing unlisted and the test
  // would pass without having checked anything.
  ASSERT_GT(files, 100u) << "the source tree was not found at " << SOURCE_TREE;
  // The search finds the names it must: one of each kind.
  for (const char* name : {"PELLORA_DATA_DIR", "PELLORA_GATE_SECRET", "PELLORA_RELAY_TOKEN",
                           "PELLORA_LATENCY_TRACE", "PELLORA_TEST_GATE_SECRET", "PELLORA_LAUNCH"}) {
    EXPECT_EQ(seen.count(name), 1u) << name;
  }
  for (const auto& [name, where] : unlisted) {
    ADD_FAILURE() << name << " is read but is not one of the programs' own variables: "
                  << ::testing::PrintToString(where);
  }
  // And the shell-side ones stay out: sessions need them.
  for (std::string_view name : kShellSideVariables) EXPECT_FALSE(is_own_env_var(name)) << name;
}

// The merge keeps the defaults in their order but drops the programs' own variables from them,
// then appends the caller's own ones in the caller's order. PELLORA_SYNC_DEBUG therefore becomes 0
// and precedes PELLORA_DATA_DIR, as in current. The caller's FOO, PATH and PELLORA_LAUNCH are not
// own variables and do not get through.
TEST(CleanEnvironment, OwnVariablesReplaceTheDefaultsAndComeLast) {
  const EnvBlock defaults = {{"PATH", "/m"},
                             {"PELLORA_DATA_DIR", "/old"},
                             {"HOME", "/h"},
                             {"pellora_data_dir", "/lower"},  // another variable on Linux
                             {"PELLORA_SYNC_DEBUG", "1"}};
  const EnvBlock current = {{"FOO", "1"},
                            {"PELLORA_SYNC_DEBUG", "0"},
                            {"PATH", "/mine"},
                            {"PELLORA_DATA_DIR", "/new"},
                            {"PELLORA_LAUNCH", "x"}};
  EXPECT_EQ(environment_with_own_variables(defaults, current),
            (EnvBlock{{"PATH", "/m"},
                      {"HOME", "/h"},
                      {"pellora_data_dir", "/lower"},
                      {"PELLORA_SYNC_DEBUG", "0"},
                      {"PELLORA_DATA_DIR", "/new"}}));
}

TEST(CleanEnvironment, BlockEntriesSplitAtTheFirstEquals) {
  // "B==2" splits at the first sign into B and "=2", and "D=" keeps an empty value. An entry with
  // an empty name or with no equals sign is dropped without an error.
  const Lines texts = {"A=1", "B==2", "=C:=C:\\", "NOEQUALS", "D=", "E=x=y"};
  EXPECT_EQ(env_block_parse(texts),
            (EnvBlock{{"A", "1"}, {"B", "=2"}, {"D", ""}, {"E", "x=y"}}));
}

// The account fields come from passwd and PATH is a fixed list, so the caller's HOME and PATH must
// not show up. From the caller only session variables such as DISPLAY pass, and LANG when the
// locale file gives none. The comparison is on the whole block, so order counts too.
TEST(CleanEnvironment, FallbackFromPasswdLocaleAndSessionVariables) {
  TempDir dir;
  const Passwd pw = my_passwd();
  ASSERT_FALSE(pw.name.empty());
  const EnvBlock current = {{"FOO", "1"},   {"LANG", "xx_CALLER"},   {"DISPLAY", ":9"},
                            {"HOME", "/x"}, {"XDG_SESSION_TYPE", "x11"}, {"PATH", "/caller"}};
  struct Case {
    const char* what;
    std::optional<std::string> locale_file;
    std::optional<std::string> lang;
  } cases[] = {
      {"LANG from the locale file", "# made by update-locale\nLC_ALL=C\nLANG=\"de_DE.UTF-8\"\n",
       "de_DE.UTF-8"},
      {"no LANG line: the caller's", "#  File generated by update-locale\n", "xx_CALLER"},
      {"no locale file: the caller's", std::nullopt, "xx_CALLER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string locale = dir.file("locale");
    // The cases share one path, so the file of the case before must go; otherwise the last case
    // would still find one.
    std::remove(locale.c_str());
    if (c.locale_file) write_file(locale, *c.locale_file);
    auto env = fallback_environment(current, ::getuid(), locale);
    ASSERT_TRUE(env.has_value()) << env.error();
    EXPECT_EQ(*env, (EnvBlock{{"HOME", pw.home},
                              {"SHELL", pw.shell},
                              {"USER", pw.name},
                              {"LOGNAME", pw.name},
                              {"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"},
                              {"LANG", *c.lang},
                              {"DISPLAY", ":9"},
                              {"XDG_SESSION_TYPE", "x11"}}));
  }
  // A caller without LANG and a locale file without one: no LANG at all.
  write_file(dir.file("locale"), "");
  // Here neither source has a LANG, and the variable must be absent rather than present with an
  // empty value.
  auto env = fallback_environment({{"FOO", "1"}}, ::getuid(), dir.file("locale"));
  ASSERT_TRUE(env.has_value());
  EXPECT_FALSE(env_block_get(*env, "LANG").has_value());
  EXPECT_FALSE(env_block_get(*env, "FOO").has_value());
}

TEST(CleanEnvironment, NoPasswdEntryIsAnError) {
  // A uid this high is expected to have no account, so the lookup itself fails. The result must be
  // an error and not a block with empty HOME and USER.
  auto env = fallback_environment({}, 4000000000u);
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error(), "no passwd entry for uid 4000000000");
}

TEST(CleanEnvironment, UserBusIsNeverStartedOnlyFound) {
  TempDir dir;
  // An address given outright is returned as it stands, although nothing exists at /x. The
  // autolaunch form below is refused, because using it could start a new bus.
  EXPECT_EQ(user_bus_address({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/x"}}), "unix:path=/x");
  EXPECT_FALSE(user_bus_address({{"XDG_RUNTIME_DIR", dir.path()}}).has_value());
  EXPECT_FALSE(user_bus_address({}).has_value());
  EXPECT_FALSE(user_bus_address({{"DBUS_SESSION_BUS_ADDRESS", "autolaunch:"}}).has_value());
  write_file(dir.file("bus"), "");  // a plain file is no bus
  EXPECT_FALSE(user_bus_address({{"XDG_RUNTIME_DIR", dir.path()}}).has_value());

  // A socket there is the bus; its path is escaped into the address.
  TempDir spaced;
  const std::string folder = spaced.file("a b");
  // The folder name has a space so that the escaping shows in the result.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = folder + "/bus";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Binding creates the socket file, which is enough for the lookup: nothing listens here, so
  // finding a bus does not depend on connecting to it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Only the space turns into %20; the slashes stay as they are.
  EXPECT_EQ(user_bus_address({{"XDG_RUNTIME_DIR", folder}}), "unix:path=" + spaced.path() + "/a%20b/bus");
  ::close(fd);
}

TEST(CleanEnvironment, ABusThatNeverAnswersIsLeftAtTheDeadline) {
  TempDir dir;
  // A socket that takes connections into its backlog and never says a word.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = dir.file("bus");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections into the backlog without an accept call, so the client gets
  // connected and then waits for a reply that never comes.
  ASSERT_EQ(::listen(fd, 4), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto env = systemd_user_environment("unix:path=" + path, std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(env.has_value());
  // The lower bound shows that the call really waited for its 300 ms instead of failing early,
  // with some slack for timing. The upper one leaves room for a slow machine while still catching
  // a call that ignores its deadline.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  ::close(fd);
  // Nothing listens at all: an error at once.
  ::unlink(path.c_str());
  auto none = systemd_user_environment("unix:path=" + path, std::chrono::seconds(2));
  EXPECT_FALSE(none.has_value());
}

// The probe reports the environment it would give a command, run on a private session bus.
struct ProbeRun {
  std::optional<int> code;
  Lines env;
};

// Starts a private bus, the mock manager on it, and the probe under the mock. The defaults become
// the manager's answer, while the caller entries are handed over as settings for the probe's own
// environment.
ProbeRun run_probe_on_bus(const Lines& defaults, const Lines& caller) {
  TempDir dir;
  Lines argv = {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", SYSTEMD_MOCK};
  for (const auto& d : defaults) argv.push_back("--default=" + d);
  for (const auto& s : caller) argv.push_back("--set=" + s);
  // The second "--" ends the mock's options; what follows is the probe's command line with its
  // output file.
  argv.insert(argv.end(), {"--", PROBE_EXE, "clean-env", dir.file("out")});
  ProbeRun run;
  // The environment is spelled out in full, so that a bus address or own variable of the test
  // process cannot reach the probe.
  run.code = run_process(argv, {"PATH=/usr/bin:/bin", "HOME=" + dir.path()}, 30s);
  // Read before returning, since the temporary folder goes away with this function.
  if (auto text = read_file(dir.file("out"))) run.env = dump_lines(*text, "env:");
  return run;
}

// The whole path at once: the manager's PATH and HOME are kept, its old PELLORA_DATA_DIR gives way
// to the caller's, the nameless "=x" is dropped, and the caller's FOO stays behind.
TEST(CleanEnvironment, FromTheSystemdUserManagerOnTheBus) {
  ProbeRun run = run_probe_on_bus({"PATH=/m", "HOME=/h", "PELLORA_DATA_DIR=/old", "=x"},
                                  {"PELLORA_DATA_DIR=/new", "FOO=1"});
  ASSERT_EQ(run.code, 0);
  EXPECT_EQ(run.env, (Lines{"PATH=/m", "HOME=/h", "PELLORA_DATA_DIR=/new"}));
}

// The bus can be reached but nobody on it answers for the manager, so the probe must fall back
// instead of failing.
TEST(CleanEnvironment, ABusWithoutAManagerGivesTheFallback) {
  const Passwd pw = my_passwd();
  ProbeRun run = run_probe_on_bus({}, {"PELLORA_DATA_DIR=/new", "FOO=1"});
  ASSERT_EQ(run.code, 0);
  // Five fixed entries and the own variable at the least; this also keeps the range and back()
  // below within bounds. The exact size is left open because LANG depends on the machine.
  ASSERT_GE(run.env.size(), 6u);
  EXPECT_EQ(Lines(run.env.begin(), run.env.begin() + 5),
            (Lines{"HOME=" + pw.home, "SHELL=" + pw.shell, "USER=" + pw.name, "LOGNAME=" + pw.name,
                   "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"}));
  // The bus address is a session variable; the caller's own variable comes last.
  EXPECT_EQ(run.env.back(), "PELLORA_DATA_DIR=/new");
  // dbus-run-session sets the address for the command it runs, and the fallback must carry it over
  // exactly once.
  EXPECT_EQ(std::count_if(run.env.begin(), run.env.end(),
                          [](const std::string& e) {
                            return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0;
                          }),
            1);
  for (const auto& e : run.env) EXPECT_NE(e, "FOO=1");
}

TEST(CleanEnvironment, NoBusGivesTheFallback) {
  TempDir dir;
  const Passwd pw = my_passwd();
  const std::string out = dir.file("out");
  auto code = run_process({PROBE_EXE, "clean-env", out},
                          {"PELLORA_DATA_DIR=/new", "FOO=1", "WAYLAND_DISPLAY=wayland-7",
                           "XDG_RUNTIME_DIR=" + dir.path(), "LANG=xx_CALLER"});
  ASSERT_EQ(code, 0);
  auto text = read_file(out);
  ASSERT_TRUE(text.has_value());
  Lines env = dump_lines(*text, "env:");
  // Five account and PATH entries, LANG, two session variables and one own variable make nine.
  ASSERT_EQ(env.size(), 9u) << *text;
  EXPECT_EQ(Lines(env.begin(), env.begin() + 5),
            (Lines{"HOME=" + pw.home, "SHELL=" + pw.shell, "USER=" + pw.name, "LOGNAME=" + pw.name,
                   "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"}));
  // Only the name is compared, because the machine's locale file may override the caller's value.
  // LANG is present either way.
  EXPECT_EQ(env[5].rfind("LANG=", 0), 0u);
  EXPECT_EQ(Lines(env.begin() + 6, env.end()),
            (Lines{"WAYLAND_DISPLAY=wayland-7", "XDG_RUNTIME_DIR=" + dir.path(),
                   "PELLORA_DATA_DIR=/new"}));
}

}  // namespace
