// Remote shells end to end: the real gantrel and the OpenSSH client, piped and on a PTY.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "gantrel/fingerprint.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

using test::GateProcess;
using test::TempDir;

// Besides its secret, the gate has what a host's environment may hold: the programs' own variables
// (the host's secret, a relay token, the data folder, a test build's knob), and one of the user's.
const std::vector<std::string> kGateEnvironment = {
    "PELLORA_LIVE_HOST_SECRET=host-s3cret", "PELLORA_RELAY_TOKEN=relay-t0ken",
    "PELLORA_DATA_DIR=/gate/data", "PELLORA_LATENCY_TRACE=/gate/latency-trace",
    "PELLORA_TEST_GATE_SECRET=test-s3cret", "PELLORA_ENV_PROBE=kept"};

// Each test here gets a fresh gate process on a loopback port that the system picks, and drives it
// from outside as a client. SetUp writes the key list before the gate starts and then learns the
// port, which ssh() puts into the command lines. exec() runs a command without a terminal, so
// tests that need a PTY build on ssh() themselves. The gate is judged by the exit status and
// output that come back. The last test talks libssh instead, to send requests one by one on a
// channel it holds open.
class GantrelShells : public ::testing::Test {
 protected:
  void SetUp() override {
    state = dir.path + "/state";
    std::filesystem::create_directories(state);
    test::write_file(state + "/authorized_keys", test::make_key(dir.path, "dev") + "\n");
    // Made but left out of authorized_keys, so a login with it offers a key the gate has not
    // listed.
    test::make_key(dir.path, "stranger");
    gate = std::make_unique<GateProcess>(
        std::vector<std::string>{"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address",
                                 "127.0.0.1:9", "--exit-with-parent"},
        "s3cret", kGateEnvironment);
    port = gate->wait_ready(state);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no client is started with
    // port 0.
    ASSERT_GT(port, 0) << gate->err_text();
  }

  // Gives options only: callers append their flags, then user@host, then the command, because ssh
  // takes what follows the host as the remote command. BatchMode turns a prompt into a failure
  // instead of a hang, and IdentitiesOnly keeps an agent's keys out, so that the named key alone
  // decides the login.
  std::vector<std::string> ssh(const std::string& key = "dev") {
    return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-i",
            dir.path + "/" + key, "-p", std::to_string(port)};
  }

  test::CommandResult exec(const std::string& command, const std::string& key = "dev") {
    auto argv = ssh(key);
    argv.insert(argv.end(), {"-T", "me@127.0.0.1", command});
    return test::run_command(argv);
  }

  // Members are destroyed in reverse order, so the gate's object goes while its state folder still
  // exists.
  TempDir dir;
  std::string state;
  std::unique_ptr<GateProcess> gate;
  int port = 0;
};

TEST_F(GantrelShells, PipedCommands) {
  auto split = exec("echo out; echo err >&2; exit 7");
  EXPECT_EQ(split.status, 7);
  EXPECT_EQ(split.out, "out\n");
  EXPECT_EQ(split.err, "err\n");

  EXPECT_EQ(exec("kill -9 $$").status, 137);

  // The background sleep inherits the shell's output, so a gate that waited for end of file there
  // would hold the channel for 30 s. Four seconds is enough to tell the two apart.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exec("sleep 30 &").status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  auto env = exec("env; ls /proc/$$/fd");
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.out.find("PELLORA_GATE_SECRET"), std::string::npos);
  // The bare word also matches host-s3cret and test-s3cret, so those values are caught under
  // whatever name they might appear.
  EXPECT_EQ(env.out.find("s3cret"), std::string::npos);
  EXPECT_NE(env.out.find("\n0\n1\n2\n"), std::string::npos) << env.out;
}

TEST_F(GantrelShells, ShellsGetNoneOfTheProgramsOwnVariables) {
  auto piped = exec("env");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // On a PTY too (script(1) gives ssh a terminal to ask one for).
  std::string command;
  // script's -c takes one string and gives it to a shell, so the arguments are quoted one by one
  // to survive that second parsing.
  for (const auto& a : ssh()) command += "'" + a + "' ";
  command += "-tt me@127.0.0.1 'env; exit 0'";
  auto console = test::run_command({"script", "-qec", command, "/dev/null"});
  ASSERT_EQ(console.status, 0) << console.out << console.err;
  for (const auto& [how, out] : {std::pair<const char*, std::string>{"piped", piped.out}, {"console", console.out}}) {
    SCOPED_TRACE(how);
    // The probe shows that the environment was passed on at all; without it, an empty environment
    // would satisfy the checks below.
    EXPECT_NE(out.find("PELLORA_ENV_PROBE=kept"), std::string::npos) << out;
    for (const auto& entry : kGateEnvironment) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "PELLORA_ENV_PROBE") continue;
      EXPECT_EQ(out.find(name + "="), std::string::npos) << out;
      EXPECT_EQ(out.find(entry.substr(entry.find('=') + 1)), std::string::npos) << out;
    }
  }
}

TEST_F(GantrelShells, NoShellWithoutAListedKey) {
  const std::string grant = "Gq5sK0pXw7Vb2Lr9Tz4Ne1";
  // The gate's file holds just the hash; the client presents the grant itself, inside its user
  // name.
  test::write_file(state + "/pairing.json",
                   R"({"grants":[{"hash":")" + sha256_hex(grant) + R"(","expiresAtMs":99999999999999}]})");
  auto argv = ssh("stranger");
  // -v raises the log level from ERROR, which would hide the refusal looked for in stderr.
  argv.insert(argv.end(), {"-v", "-T", "pair+" + grant + "@127.0.0.1", "true"});
  auto r = test::run_command(argv);
  EXPECT_EQ(r.status, 255);
  // SSH opens channels after authentication, so this text shows that the grant let the key log in
  // and that the session was then refused.
  EXPECT_NE(r.err.find("open failed: administratively prohibited"), std::string::npos) << r.err;
}

TEST_F(GantrelShells, TerminalSizeAndType) {
  // A 100x30 terminal from script(1), TERM=screen asked for by the client.
  std::string command;
  for (const auto& a : ssh()) command += "'" + a + "' ";
  command += "-tt me@127.0.0.1 'stty size; echo $TERM; exit 3'";
  // stty sizes the terminal script(1) made, and ssh reads its size from there when it asks for the
  // PTY.
  auto r = test::run_command({"script", "-qec", "stty cols 100 rows 30; TERM=screen " + command, "/dev/null"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("30 100"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("screen"), std::string::npos) << r.out;

  auto plain = ssh();
  plain.insert(plain.end(), {"-tt", "me@127.0.0.1", "stty size"});
  auto no_terminal = test::run_command(plain);
  EXPECT_NE(no_terminal.out.find("24 80"), std::string::npos) << no_terminal.out;
}


TEST_F(GantrelShells, SessionRequestsFromALibsshClient) {
  test::LibsshClient client(port, dir.path + "/dev");
  ASSERT_TRUE(client.ok());
  ssh_channel shell = client.open_session();
  ASSERT_NE(shell, nullptr);
  ASSERT_EQ(ssh_channel_request_pty_size(shell, "xterm", 80, 24), SSH_OK);
  ASSERT_EQ(ssh_channel_request_shell(shell), SSH_OK);
  // One process per channel: a second start fails and the first shell runs on.
  EXPECT_EQ(ssh_channel_request_shell(shell), SSH_ERROR);
  // A size change keeps the low 16 bits of each number.
  EXPECT_EQ(ssh_channel_change_pty_size(shell, 70000, 40), SSH_OK);
  // The PTY echoes what is typed. The two quotes inside the word keep that echo from matching
  // "size-shown", so the match comes from the command's output, after stty has run.
  const std::string typed = "stty size; echo si''ze-shown\n";
  ASSERT_EQ(ssh_channel_write(shell, typed.data(), static_cast<std::uint32_t>(typed.size())),
            static_cast<int>(typed.size()));
  std::string got;
  EXPECT_TRUE(test::read_channel_until(shell, got, "size-shown")) << got;
  // stty prints rows first, and 70000 - 65536 = 4464 columns.
  EXPECT_NE(got.find("40 4464"), std::string::npos) << got;
  const std::string leave = "exit 5\n";
  ssh_channel_write(shell, leave.data(), static_cast<std::uint32_t>(leave.size()));
  // This text does not come, so the read goes on past the shell's last output, and the exit status
  // can be asked for afterwards.
  test::read_channel_until(shell, got, "\x01never");
  EXPECT_EQ(ssh_channel_get_exit_status(shell), 5);
  ssh_channel_free(shell);

  // A blank command fails and leaves the channel open for a real one.
  ssh_channel exec = client.open_session();
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(ssh_channel_request_exec(exec, " \t "), SSH_ERROR);
  ASSERT_EQ(ssh_channel_request_exec(exec, "echo ran"), SSH_OK);
  std::string out;
  EXPECT_TRUE(test::read_channel_until(exec, out, "ran\n")) << out;
  test::read_channel_until(exec, out, "\x01never");
  EXPECT_EQ(ssh_channel_get_exit_status(exec), 0);
  ssh_channel_free(exec);
}

}  // namespace
}  // namespace pellora::gantrel
