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
Outcome run_pellora(const std::string& args) {
  std::string cmd = std::string("'") + PELLORA_EXE + "' " + args + " 2>&1";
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

TEST(Version, OtherStartsAreNotBuiltYet) {
  for (const char* args : {"", "--host", "status", "--version extra"}) {
    SCOPED_TRACE(args);
    Outcome r = run_pellora(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "pellora: this role is not built yet\n");
  }
}

}  // namespace
