// The process frame: flags, exits and their messages, the secret, the parent watch, the host key
// and status.json, and the small text helpers.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gantrel/error_detail.h"
#include "gantrel/fingerprint.h"
#include "gantrel/flags.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

using test::GateProcess;
using test::TempDir;

TEST(GantrelFlags, ParseTable) {
  // An empty `exit` means the parse succeeded and the program would go on; a number is the exit
  // code the parse itself asks for.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    bool gate;
    std::string state_dir;
  };
  // The rows cover one or two dashes and a value after "=" or as the next argument. In the second
  // row "extra" ends the flags, so the "--client" behind it is not read and client stays false.
  const Case cases[] = {
      {{"-gate", "--state-dir=d"}, std::nullopt, true, "d"},
      {{"--gate", "--state-dir", "d", "extra", "--client"}, std::nullopt, true, "d"},
      {{"--gate=false", "-state-dir", "x"}, std::nullopt, false, "x"},
      {{"--gate=maybe"}, 2, false, ""},
      {{"--nope"}, 2, false, ""},
      {{"--state-dir"}, 2, false, ""},
      {{"-h"}, 0, false, ""},
      {{"-help"}, 0, false, ""},
  };
  for (const auto& c : cases) {
    FlagsParse p = parse_flags(c.args);
    EXPECT_EQ(p.exit_code, c.exit) << c.args[0];
    // Flag values are compared just for rows that parse; after an exit code they have no expected
    // value.
    if (!c.exit) {
      EXPECT_EQ(p.flags.gate, c.gate) << c.args[0];
      EXPECT_EQ(p.flags.state_dir, c.state_dir) << c.args[0];
      EXPECT_EQ(p.flags.client, false);
    }
  }
  // No arguments at all is a valid parse that yields the defaults. It stands outside the table
  // because the loop prints args[0].
  EXPECT_EQ(parse_flags({}).flags.overlay_listen, "127.0.0.1:0");
}

TEST(GantrelFrame, ExitsAndMessages) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  struct Case {
    std::vector<std::string> args;
    std::string secret;
    int code;
    std::string message;
  };
  // The rows also pin the order of the checks: with no arguments the missing state folder is
  // reported before the missing mode. A secret of blanks and a newline counts as no secret.
  const Case cases[] = {
      {{}, "s", 1, "--state-dir is required"},
      {{"--state-dir", state}, "s", 1, "give --gate, --client or --keys"},
      {{"--gate"}, "s", 1, "--state-dir is required"},
      {{"--gate", "--state-dir", state, "--app-address", "127.0.0.1:9"}, "  \n", 1,
       "the gate needs the app's address and secret"},
      {{"--gate=maybe"}, "s", 2, "invalid boolean value"},
      {{"-h"}, "s", 0, "Usage of gantrel"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{GANTREL_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The secret travels in the environment, not in the arguments. A row passes when its message
    // occurs anywhere in stderr, so a stamp or a longer usage text does not matter.
    auto r = test::run_command(argv, {}, {"PELLORA_GATE_SECRET=" + c.secret});
    EXPECT_EQ(r.status, c.code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A fatal line carries the stamp "YYYY/MM/DD HH:MM:SS ".
  auto r = test::run_command({GANTREL_EXE, "--gate"});
  // The stamp with its trailing space is 20 bytes long, so this assertion also keeps the fixed
  // indexes below inside the string.
  ASSERT_GE(r.err.size(), 20u);
  EXPECT_EQ(r.err[4], '/');
  EXPECT_EQ(r.err[10], ' ');
  EXPECT_EQ(r.err[13], ':');
}

// Text from outside (here an address the gate was given) goes through the log's escaping: it stays
// on its line and puts no control byte in the log.
TEST(GantrelFrame, OutsideTextInALogLineCannotStartAnother) {
  TempDir dir;
  const std::string forged = "2030/01/01 00:00:00 gate: forged";
  // The listen address carries a newline followed by a line that looks like a real log entry, then
  // a terminal escape sequence.
  auto r = test::run_command({GANTREL_EXE, "--gate", "--state-dir", dir.path + "/state", "--lan-listen",
                              "nowhere\n" + forged + "\x1b[2J", "--app-address", "127.0.0.1:9"},
                             {}, {"PELLORA_GATE_SECRET=s"});
  EXPECT_EQ(r.status, 1);
  // A single newline in the whole of stderr means the forged entry did not get a line of its own.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  // The outside text is still there in full, with the newline and the escape byte written as the
  // visible pairs \n and \e.
  EXPECT_NE(r.err.find("gate: LAN listener nowhere\\n" + forged + "\\e[2J: "), std::string::npos) << r.err;
}

TEST(GantrelFrame, KeyOperationsAnswerWithoutStateFolder) {
  // No --state-dir is given, and 2 MiB of input that is not JSON goes to stdin. The answer is
  // still one JSON line on stdout with exit code 0: the error is in the answer, not in the status.
  auto r = test::run_command({GANTREL_EXE, "--keys", "keygen"}, std::string(2 * 1024 * 1024, 'x'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"error\":\"unknown_op\"}\n");
}

TEST(GantrelFrame, StartPublishesStatusAndKeepsItsHostKey) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  std::string first_key;
  // Both rounds use the same state folder: the first creates the host key and is killed, the
  // second must come up with that key and end cleanly.
  for (int round = 0; round < 2; ++round) {
    GateProcess gate({"--gate", "--state-dir", state, "--lan-listen", "0.0.0.0:0", "--app-address", "127.0.0.1:9",
                      "--exit-with-parent"},
                     " s3cret\n");
    int port = gate.wait_ready(state);
    ASSERT_GT(port, 0) << gate.err_text();
    auto status = nlohmann::json::parse(test::read_file(state + "/status.json"));
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status["lanAddress"], "[::]:" + std::to_string(port));
    struct stat st{};
    ASSERT_EQ(::stat((state + "/status.json").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((state + "/ssh_host_ed25519_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto listed = test::run_command({"ssh-keygen", "-lf", state + "/ssh_host_ed25519_key"}).out;
    // ssh-keygen prints size, fingerprint, comment and type, so the spaces around "pellora" pin it
    // as the key's whole comment.
    EXPECT_NE(listed.find(status["hostKey"].get<std::string>() + " pellora "), std::string::npos) << listed;
    if (round == 0) {
      first_key = status["hostKey"];
      // The secret is gone from the gate's environment, name and value.
      std::string env = test::read_file("/proc/" + std::to_string(gate.pid) + "/environ");
      // /proc shows the memory that held the environment at the start of the process, so unsetting
      // the variable would not be enough; its bytes have to be overwritten.
      EXPECT_EQ(env.find("PELLORA_GATE_SECRET"), std::string::npos);
      EXPECT_EQ(env.find("s3cret"), std::string::npos);
      // kill -9, then a restart keeps the key.
      ::kill(gate.pid, SIGKILL);
      gate.wait_exit();
      // Without this the second wait_ready would find the old file at once and return the dead
      // gate's port.
      std::filesystem::remove(state + "/status.json");
    } else {
      EXPECT_EQ(status["hostKey"], first_key);
      // With --exit-with-parent the end of stdin counts as the parent's end, and the gate leaves
      // with 0.
      EXPECT_EQ(gate.close_stdin_and_wait(), 0);
    }
  }
}

TEST(GantrelFrame, BusyPortsAndBadKey) {
  TempDir dir;
  const std::string state = dir.path + "/state";
  // This gate stays up for the whole test and keeps its port taken for the two starts below.
  GateProcess holder({"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address", "127.0.0.1:9",
                      "--exit-with-parent"},
                     "s");
  int port = holder.wait_ready(state);
  ASSERT_GT(port, 0);
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  const std::string other = dir.path + "/other";
  auto lan = test::run_command({GANTREL_EXE, "--gate", "--state-dir", other, "--lan-listen", busy, "--app-address",
                                "127.0.0.1:9"},
                               {}, {"PELLORA_GATE_SECRET=s"});
  EXPECT_EQ(lan.status, 1);
  EXPECT_NE(lan.err.find("gate: LAN listener " + busy + ": "), std::string::npos) << lan.err;
  // The LAN listener gets a free port here, so the start gets past it and fails at the overlay
  // listener.
  auto overlay = test::run_command({GANTREL_EXE, "--gate", "--state-dir", other, "--lan-listen", "127.0.0.1:0",
                                    "--overlay-listen", busy, "--app-address", "127.0.0.1:9"},
                                   {}, {"PELLORA_GATE_SECRET=s"});
  EXPECT_EQ(overlay.status, 1);
  EXPECT_NE(overlay.err.find("gate: overlay listener " + busy + ": "), std::string::npos) << overlay.err;

  const std::string bad = dir.path + "/bad";
  std::filesystem::create_directories(bad);
  // An unreadable host key must stop the start. Making a new one instead would change the identity
  // that clients have pinned.
  test::write_file(bad + "/ssh_host_ed25519_key", "not a key\n");
  auto key = test::run_command({GANTREL_EXE, "--gate", "--state-dir", bad, "--lan-listen", "127.0.0.1:0",
                                "--app-address", "127.0.0.1:9"},
                               {}, {"PELLORA_GATE_SECRET=s"});
  EXPECT_EQ(key.status, 1);
  EXPECT_NE(key.err.find("ssh key ssh_host_ed25519_key is unreadable: "), std::string::npos) << key.err;
}

TEST(GantrelText, NormalizeFingerprint) {
  // A SHA-256 digest of 32 bytes is 43 base64 characters without padding, which is the length of
  // this body.
  const std::string body = "m6YxBwX/Lxk47f6s6nhlry3DTzK8UJLPiiBCgKMLjlg";
  EXPECT_EQ(*normalize_fingerprint("SHA256:" + body), "SHA256:" + body);
  // Blanks around the text and the padding sign are dropped and the missing prefix is added.
  EXPECT_EQ(*normalize_fingerprint("  " + body + "=\n"), "SHA256:" + body);
  EXPECT_FALSE(normalize_fingerprint("sha256:" + body));
  // 44 characters without padding are one too many for the digest.
  EXPECT_FALSE(normalize_fingerprint(body + "A"));
  EXPECT_EQ(normalize_fingerprint("sha256:x").error(), "host key fingerprint \"sha256:x\" is malformed");
}

TEST(GantrelText, SafeErrorDetail) {
  // One sensitive word, in upper or lower case, replaces the whole text and not just the word.
  EXPECT_EQ(safe_error_detail("bad  Auth\nthing"), "authentication detail was redacted");
  EXPECT_EQ(safe_error_detail("the TOKEN"), "authentication detail was redacted");
  EXPECT_EQ(safe_error_detail("  a \n\t b  "), "a b");
  // The limit is 180 bytes before the ellipsis: 181 are cut and marked, while exactly 180 pass
  // unchanged.
  EXPECT_EQ(safe_error_detail(std::string(181, 'x')), std::string(180, 'x') + "\u2026");
  EXPECT_EQ(safe_error_detail(std::string(180, 'x')), std::string(180, 'x'));
  // A two-byte character across byte 180 is dropped whole.
  EXPECT_EQ(safe_error_detail(std::string(179, 'x') + "\u00e9yz"), std::string(179, 'x') + "\u2026");
}

TEST(GantrelText, FingerprintMatchesSshKeygen) {
  TempDir dir;
  std::string pub = test::make_key(dir.path, "k");
  // A public key line is type, blob and comment; the two cuts leave the base64 blob in the middle.
  auto b64 = pub.substr(pub.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  // The fingerprint is taken over the decoded blob, not over its base64 text, and must equal what
  // ssh-keygen prints for the same file.
  EXPECT_EQ(fingerprint(*base64_decode(b64)), test::key_fingerprint(dir.path + "/k.pub"));
  EXPECT_EQ(authorized_key_line("ssh-ed25519", *base64_decode(b64)), "ssh-ed25519 " + b64);
}

}  // namespace
}  // namespace pellora::gantrel
