#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct Outcome {
  int code;
  std::string out;
};

// Runs the built program with a shell-quoted argument string and captures stdout and stderr together.
Outcome run_pellora(const std::string& args, const std::string& env_prefix = "") {
  std::string cmd = env_prefix + std::string("'") + PELLORA_EXE + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Version, PrintsNameAndVersion) {
  for (const char* args : {"--version", "version", "--json version"}) {
    SCOPED_TRACE(args);
    Outcome r = run_pellora(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "pellora 0.4.4\n");
  }
}

TEST(Version, RolesNotBuiltYetSaySoAndFail) {
  // The keeper and the host are left out: starting them here would start real ones (their own
  // tests run them in private folders).
  struct Case {
    const char* args;
    int code;
    const char* out;
  } cases[] = {
      {"--terminal-exec --bogus", 2, "pellora --terminal-exec: unknown option --bogus\n"},
      {"--allow-firewall /bin/sh", 1, "pellora: the firewall step is not built yet\n"},
      {"--boot-register S-1-5-21-1", 1, "pellora: the boot registration is not built yet\n"},
      {"status", 1, "pellora: status is not built yet\n"},
      {"--version extra", 2,
       "pellora: `--version` takes no arguments\npellora: run `pellora --help` for usage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Outcome r = run_pellora(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Version, TheDesktopAppWithoutADisplaySaysWhyAndFails) {
  Outcome r = run_pellora("", "env -u DISPLAY -u WAYLAND_DISPLAY ");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "pellora: error while building Pellora: no display (DISPLAY and WAYLAND_DISPLAY are unset)\n");
}

}  // namespace
