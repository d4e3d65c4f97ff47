// Logins end to end: the real gantrel and the real OpenSSH client over loopback, a fake app that
// records each connection's header line and echoes the rest.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "gantrel/fingerprint.h"
#include "gate_fixture.h"

extern char** environ;

namespace pellora::gantrel {
namespace {

using test::GateProcess;
using test::TempDir;

// A grant as the host makes them: 16 random bytes in URL-safe Base64.
const std::string kGrant = "Gq5sK0pXw7Vb2Lr9Tz4Ne1";
const std::string kOtherGrant = "Hq5sK0pXw7Vb2Lr9Tz4Ne1";

class GantrelLogins : public ::testing::Test {
 protected:
  void SetUp() override {
    state = dir.path + "/state";
    std::filesystem::create_directories(state);
    dev_line = test::make_key(dir.path, "dev");
    other_line = test::make_key(dir.path, "other");
    test::make_key(dir.path, "ca");
    dev_fp = test::key_fingerprint(dir.path + "/dev.pub");
    dev_public = dev_line.substr(0, dev_line.rfind(' '));
    gate = std::make_unique<GateProcess>(
        std::vector<std::string>{"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address",
                                 "127.0.0.1:" + std::to_string(app.port), "--exit-with-parent"},
        " s3cret\n");
    ASSERT_GT(gate->wait_ready(state), 0) << gate->err_text();
    auto status = nlohmann::json::parse(test::read_file(state + "/status.json"));
    std::string lan = status["lanAddress"], overlay = status["overlayAddress"];
    lan_port = std::stoi(lan.substr(lan.rfind(':') + 1));
    overlay_port = std::stoi(overlay.substr(overlay.rfind(':') + 1));
  }

  // Logs in with `key` as `user`, sends "hi" and returns the header the app saw ("" when none).
  std::string login(const std::string& key, const std::string& user, int port = 0,
                    const std::vector<std::string>& extra = {}) {
    std::size_t before = app.lines().size();
    auto r = test::ssh_app(port == 0 ? lan_port : port, dir.path + "/" + key, user, "hi\n", extra);
    auto lines = app.lines();
    if (r.status != 0 || lines.size() == before) return "";
    EXPECT_EQ(r.out, "hi\n");
    return lines.back();
  }

  std::string header(const std::string& via, const std::string& tail = "") {
    return R"({"v":1,"secret":"s3cret","key":")" + dev_fp + R"(","publicKey":")" + dev_public + R"(","via":")" + via +
           "\"" + tail + "}\n";
  }

  void write_grant(const std::string& grant, std::int64_t expires_ms, bool upper = false) {
    std::string hash = sha256_hex(grant);
    if (upper) {
      for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    test::replace_file(state + "/pairing.json",
                       R"({"grants":[{"hash":")" + hash + R"(","expiresAtMs":)" + std::to_string(expires_ms) + "}]}");
  }

  std::string sign_dev(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"ssh-keygen", "-q", "-s", dir.path + "/ca", "-I", "Phone"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.path + "/dev.pub");
    std::filesystem::remove(dir.path + "/dev-cert.pub");
    EXPECT_EQ(test::run_command(argv).status, 0);
    return dir.path + "/dev-cert.pub";
  }

  static std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  TempDir dir;
  test::FakeApp app;
  std::string state, dev_line, other_line, dev_fp, dev_public;
  std::unique_ptr<GateProcess> gate;
  int lan_port = 0, overlay_port = 0;
};

TEST_F(GantrelLogins, ListedKeysAnyUserAndBothListeners) {
  test::write_file(state + "/authorized_keys", dev_line + "\n");
  EXPECT_EQ(login("dev", "pair+zz"), header("lan"));
  EXPECT_EQ(login("dev", "anyone", overlay_port), header("overlay"));
  std::filesystem::remove(state + "/authorized_keys");
  test::write_file(state + "/user_authorized_keys", dev_line + "\n");
  EXPECT_EQ(login("dev", "me"), header("lan"));
}

TEST_F(GantrelLogins, PairingGrant) {
  write_grant(kGrant, now_ms() + 600000, true);
  EXPECT_EQ(login("dev", "pair+" + kGrant), header("lan", R"(,"pairing":true)"));
  EXPECT_EQ(login("dev", "Pair+" + kGrant), "");
  EXPECT_EQ(login("dev", "pair+" + kOtherGrant), "");
  write_grant(kGrant, now_ms() - 1000);
  EXPECT_EQ(login("dev", "pair+" + kGrant), "");
  EXPECT_EQ(test::read_file(gate->err_path).find("pair+"), std::string::npos);
}

TEST_F(GantrelLogins, AccountCertificate) {
  const std::string ca = test::read_file(dir.path + "/ca.pub");
  const std::string ca_fp = test::key_fingerprint(dir.path + "/ca.pub");
  std::string cert = sign_dev({"-n", "dev-1"});
  // Only in user_authorized_keys, the authority does not count.
  test::write_file(state + "/user_authorized_keys", "cert-authority " + ca);
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), "");
  test::write_file(state + "/authorized_keys", "cert-authority,no-pty " + ca);
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), "");
  test::write_file(state + "/authorized_keys", "CERT-AUTHORITY " + ca);
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}),
            header("lan", R"(,"pairing":true,"certificate":{"deviceId":"dev-1","name":"Phone","authority":")" + ca_fp +
                              "\"}"));
  sign_dev({"-n", "dev-1,dev-2"});
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), "");
  sign_dev({"-n", "dev-1", "-O", "source-address=10.9.9.9/32"});
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), "");
  sign_dev({"-n", "dev-1", "-O", "source-address=127.0.0.1/32"});
  EXPECT_NE(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), "");
  // With the key also listed: the plain header.
  test::write_file(state + "/authorized_keys", "cert-authority " + ca + dev_line + "\n");
  EXPECT_EQ(login("dev", "x", 0, {"-o", "CertificateFile=" + cert}), header("lan"));
}

TEST_F(GantrelLogins, SourceAddressCertificatesAreRefusedThroughTheOverlay) {
  // Through the overlay every login comes from the node on loopback, whatever the device's own
  // address: a certificate bound to addresses cannot be honoured there.
  test::write_file(state + "/authorized_keys", "cert-authority " + test::read_file(dir.path + "/ca.pub"));
  const std::vector<std::string> cert_options = {"-o", "CertificateFile=" + dir.path + "/dev-cert.pub"};
  sign_dev({"-n", "dev-1", "-O", "source-address=127.0.0.1/32"});
  EXPECT_NE(login("dev", "x", lan_port, cert_options), "");
  EXPECT_EQ(login("dev", "x", overlay_port, cert_options), "");
  sign_dev({"-n", "dev-1", "-O", "source-address=0.0.0.0/0,::/0"});
  EXPECT_EQ(login("dev", "x", overlay_port, cert_options), "");
  // Without the option the certificate serves on both listeners.
  sign_dev({"-n", "dev-1"});
  EXPECT_NE(login("dev", "x", overlay_port, cert_options), "");
  EXPECT_NE(login("dev", "x", lan_port, cert_options), "");
}

TEST_F(GantrelLogins, FailedPairingsFromOneSourceWaitLongerEachTime) {
  write_grant(kGrant, now_ms() + 600000);
  // The n-th failure from a source is refused only after its delay: 0.25 s, 0.5 s, 1 s, ...
  auto timed_failure = [&](const std::vector<std::string>& extra) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(login("dev", "pair+" + kOtherGrant, 0, extra), "");
    return std::chrono::steady_clock::now() - start;
  };
  timed_failure({});
  timed_failure({});
  EXPECT_GE(timed_failure({}), std::chrono::milliseconds(1000));
  // A grant too short to carry 128 random bits is a failure too, even when its hash is listed.
  write_grant("short", now_ms() + 600000);
  EXPECT_EQ(login("dev", "pair+short"), "");
  // Another address starts afresh: its first failure waits a quarter of a second, not the 4 s the
  // first address would wait now.
  EXPECT_LT(timed_failure({"-b", "127.0.0.2"}), std::chrono::milliseconds(4000));
  // The right grant is still let in from the address that guessed.
  write_grant(kGrant, now_ms() + 600000);
  EXPECT_EQ(login("dev", "pair+" + kGrant), header("lan", R"(,"pairing":true)"));
}

TEST_F(GantrelLogins, RefusedLogins) {
  test::write_file(state + "/authorized_keys", dev_line + "\n");
  EXPECT_EQ(login("other", "me"), "");
  auto password = test::run_command({"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "PubkeyAuthentication=no", "-p", std::to_string(lan_port), "-W",
                                     "pellora-app.invalid:1", "me@127.0.0.1"});
  EXPECT_EQ(password.status, 255);
  EXPECT_NE(password.err.find("Permission denied (publickey)"), std::string::npos) << password.err;
}

TEST_F(GantrelLogins, RemovingTheLineEndsTheLogin) {
  test::write_file(state + "/authorized_keys", other_line + "\n" + dev_line + "\n");
  // ssh -N holds a login open with a stdin of its own.
  std::vector<std::string> argv{"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i",
                                dir.path + "/dev", "-o", "PermitLocalCommand=yes", "-o",
                                "LocalCommand=touch " + dir.path + "/logged-in", "-p", std::to_string(lan_port),
                                "-N", "me@127.0.0.1"};
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "ssh", &fa, nullptr, a.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // ssh runs its local command once the login succeeded.
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir.path + "/logged-in"); }));
  // The same size, by a rename, with the old time stamps (a same-tick rewrite).
  std::string shorter = other_line.substr(0, other_line.rfind(' ')) + " " + std::string(dev_line.size() - other_line.rfind(' ') - 1, 'x');
  test::replace_file(state + "/authorized_keys", other_line + "\n" + shorter + "\n");
  int status = 0;
  bool ended = test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(test::wait_until([&] {
    return gate->err_text().find("gate: closing " + dev_fp + " (lan): no longer authorized") != std::string::npos;
  }));
}

TEST_F(GantrelLogins, AppChannelHalfCloseAndTwoConnections) {
  test::write_file(state + "/authorized_keys", dev_line + "\n");
  // The device's EOF reaches the app, whose echo still arrives; the app's close ends ssh -W.
  auto r = test::ssh_app(lan_port, dir.path + "/dev", "me", std::string(200000, 'x'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 200000u);
  auto again = test::ssh_app(lan_port, dir.path + "/dev", "me", "second\n");
  EXPECT_EQ(again.out, "second\n");
  auto lines = app.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], lines[1]);
}

TEST_F(GantrelLogins, NoAppRefusesTheChannel) {
  test::write_file(state + "/authorized_keys", dev_line + "\n");
  // A second gate whose app address has no listener.
  const std::string other = dir.path + "/lonely";
  GateProcess lonely({"--gate", "--state-dir", other, "--lan-listen", "127.0.0.1:0", "--app-address", "127.0.0.1:1",
                      "--exit-with-parent"},
                     "s");
  int port = lonely.wait_ready(other);
  ASSERT_GT(port, 0) << lonely.err_text();
  test::write_file(other + "/authorized_keys", dev_line + "\n");
  auto r = test::ssh_app(port, dir.path + "/dev", "me", "hi\n", {"-v"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("open failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace pellora::gantrel
