// The `lumbrel` program as a process: usage errors, the id printout and its files, start-up
// failures and the end of the parent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace {

// Runs the program as a child with pipes on its standard streams, then checks its exit code, its
// output and the files in its state folder. spawn forks and returns the parent's pipe ends; finish
// closes the input, reads both outputs to their end and reaps the child; run does both in one
// call. A test that has to act while the child lives calls the two halves itself. Child has no
// destructor, so each one must be passed to finish exactly once.
enum class Stdin { null, closed, pipe };

struct Run {
  int code = -1;
  std::string out, err;
};

struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

Child spawn(const std::vector<std::string>& args, Stdin stdin_kind) {
  int in[2], out[2], err[2];
  // Close-on-exec matters here: dup2 clears the flag on descriptors 0 to 2, and exec drops the
  // rest. Without it the child would inherit the writing end of its own input and never see that
  // input end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(022);
    if (stdin_kind == Stdin::null) {
      int fd = ::open("/dev/null", O_RDONLY);
      ::dup2(fd, 0);
    } else if (stdin_kind == Stdin::closed) {
      ::close(0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    std::string exe = LUMBREL_EXE;
    argv.push_back(exe.data());
    // execv wants non-const pointers. The cast runs after the fork, on the child's copy of the
    // strings, so the caller's arguments are untouched.
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

// Returns only when no process holds the writing end any more, or a read fails. It also closes fd,
// so the caller must not use it again.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

Run finish(Child c) {
  // This has to come before the drains: a node that waits for its input to end would otherwise
  // keep its outputs open, and drain would block.
  if (c.in >= 0) ::close(c.in);
  Run r;
  r.out = drain(c.out);
  r.err = drain(c.err);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  // A death by signal maps above the usual exit codes, so SIGKILL (9) gives 137; 127 means execv
  // failed.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run run(const std::vector<std::string>& args, Stdin s = Stdin::null) { return finish(spawn(args, s)); }

struct Folder {
  std::filesystem::path path;
  Folder() {
    char tmpl[] = "/tmp/lumbrel-proc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string str() const { return path.string(); }
  nlohmann::json status() const {
    std::ifstream in(path / "status.json");
    std::stringstream s;
    s << in.rdbuf();
    // With exceptions off, a missing or half-readable file gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(s.str(), nullptr, false);
  }
};

TEST(LumbrelProcess, UsageErrorsTable) {
  Folder f;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  } cases[] = {
      {{}, "lumbrel: --state-dir is required\n", 2},
      {{"--state-dir=/x"}, "lumbrel: unknown flag --state-dir=/x\n", 2},
      {{"--state-dir", f.str(), "--serve-to"}, "lumbrel: --serve-to needs a value\n", 2},
      {{"--state-dir", f.str()}, "lumbrel: give exactly one of --serve-to and --remote\n", 2},
      {{"--state-dir", f.str(), "--serve-to", "127.0.0.1:1", "--remote", "x"},
       "lumbrel: give exactly one of --serve-to and --remote\n", 2},
      {{"--state-dir", f.str(), "--serve-to", "localhost:22"}, "lumbrel: --serve-to is not an address\n", 2},
      {{"--state-dir", f.str(), "--serve-to", "127.0.0.1:22", "--relays", "{"}, "lumbrel: --relays is not valid: ", 2},
      {{"--state-dir", f.str(), std::string("--remote\xff")}, "lumbrel: an argument is not valid UTF-8 text\n", 2},
      // What the node was given, or what a relay says, stays on the line and brings no control byte.
      {{"--state-dir", f.str(), "--x\nlumbrel: forged\x1b[2J"},
       "lumbrel: unknown flag --x\\nlumbrel: forged\\e[2J\n", 2},
      {{"--state-dir", f.str(), "--serve-to", "127.0.0.1:22", "--relays", "{\"mode\":\"x\\r\\nlumbrel: forged\"}"},
       "lumbrel: --relays is not valid: unknown mode x\\r\\nlumbrel: forged\n", 2},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Only the expected length is compared, so a row may stop before wording it doesn't fix, as
    // the one with "{" stops before the parser's message. Output that is too short still fails.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

TEST(LumbrelProcess, PrintIdIsStableAndTheKeyPrivate) {
  Folder f;
  // Neither level exists yet, so the first run creates both and the second must find the key
  // already there.
  auto dir = f.path / "state" / "inner";
  auto a = run({"--state-dir", dir.string(), "--print-id"});
  auto b = run({"--state-dir", dir.string(), "--print-id"});
  EXPECT_EQ(a.code, 0);
  // The id's 64 characters and the line end.
  EXPECT_EQ(a.out.size(), 65u);
  EXPECT_EQ(a.out, b.out);
  struct stat st;
  ASSERT_EQ(::stat((dir / "node.key").c_str(), &st), 0);
  // The child runs under umask 022, which would leave a default file at 0644, so 0600 has to come
  // from the program.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LumbrelProcess, StartFailuresWriteTheirStatus) {
  {
    Folder f;
    std::ofstream(f.path / "node.key") << "not a key";
    auto r = run({"--state-dir", f.str(), "--serve-to", "127.0.0.1:22"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lumbrel: the node key file is damaged\n");
    auto s = f.status();
    // Without a readable key there is no identity to report, yet the status is still written.
    EXPECT_EQ(s["endpointId"], "");
    EXPECT_EQ(s["errorCode"], "gantrel_start_failed");
    std::stringstream key;
    key << std::ifstream(f.path / "node.key").rdbuf();
    EXPECT_EQ(key.str(), "not a key");
  }
  {
    Folder f;
    // The length is right, but upper case is refused. This failure shows only in the status file,
    // and stderr stays empty.
    auto r = run({"--state-dir", f.str(), "--remote", std::string(64, 'A')});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(f.status()["errorCode"], "invalid_remote");
    EXPECT_EQ(f.status()["endpointId"], "");
  }
  {
    Folder f;
    auto r = run({"--state-dir", f.str(), "--serve-to", "127.0.0.1:22", "--relays",
                  R"({"mode":"custom","urls":["http://relay.test/"]})"});
    // Code 1, not the 2 of a usage error: the setting parses, and the URL is refused later, once
    // the key exists, which is why the status carries a full id.
    EXPECT_EQ(r.code, 1);
    auto s = f.status();
    EXPECT_EQ(s["errorCode"], "gantrel_start_failed");
    EXPECT_EQ(s["errorDetail"], "relay http://relay.test/ is not an https URL");
    EXPECT_EQ(s["endpointId"].get<std::string>().size(), 64u);
  }
}

TEST(LumbrelProcess, TheEndOfStandardInputEndsTheNode) {
  // Reading /dev/null gives end of file at once, while reading a closed descriptor fails; both
  // must count as the parent's end. Nothing here stops the node, so run returns only if it exits
  // by itself.
  for (auto kind : {Stdin::null, Stdin::closed}) {
    Folder f;
    auto r = run({"--state-dir", f.str(), "--serve-to", "127.0.0.1:22", "--exit-with-parent"}, kind);
    EXPECT_EQ(r.code, 0) << r.err;
  }
  // A running serve node writes its first status, takes hints, and ends when the pipe closes.
  Folder f;
  auto child = spawn({"--state-dir", f.str(), "--serve-to", "127.0.0.1:22", "--exit-with-parent"}, Stdin::pipe);
  // The first status is written before the node reads anything: wait for it through stderr's
  // silence and the file itself, polling the file on each short poll of the pipe.
  for (int i = 0; i < 2000 && !std::filesystem::exists(f.path / "status.json"); ++i) {
    // The timeout paces the loop: 2000 rounds of 10 ms allow about 20 s. Output or a hang-up on
    // stderr makes poll return early and uses the rounds up faster.
    pollfd p{child.err, POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  auto s = f.status();
  EXPECT_EQ(s["endpointId"].get<std::string>().size(), 64u);
  EXPECT_TRUE(s["startup"].contains("backendMs"));
  // The child holds the only reading end, so a full write shows it is still open. The end itself
  // comes from finish, which closes this pipe.
  EXPECT_EQ(::write(child.in, "xyz", 3), 3);
  auto r = finish(child);
  EXPECT_EQ(r.code, 0) << r.err;
}

}  // namespace
