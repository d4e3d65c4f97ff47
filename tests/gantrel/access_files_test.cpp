// The access files: the authorized-keys and pairing readers, the reload rule and the certificate
// check, on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "gantrel/authorized_keys.h"
#include "gantrel/certificate.h"
#include "gantrel/fingerprint.h"
#include "gantrel/gate_access.h"
#include "gantrel/pairing_window.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

using test::TempDir;

// Checks how the gate reads its access files and judges certificates, using real keys made in a
// temporary directory. Expected fingerprints come from the same public key lines that are written
// into the files, so each test compares what the gate admits with what it was given. Both clock
// readings return one number that a test sets by hand, which lets it place a lookup just after a
// file's modification time or long after it. The certificate tests sign with ssh-keygen instead
// and use the system time.
class FakeClock final : public GateClock {
 public:
  std::int64_t now_ms() override { return now; }
  std::int64_t steady_ms() override { return now; }
  std::atomic<std::int64_t> now{0};
};

// Decodes the second space-separated field of a public key line. Without a comment after it, the
// second find returns npos and substr takes the rest. The result is dereferenced unchecked, so the
// line must start with the key type, with no options before it, and hold valid Base64.
std::string blob_of(const std::string& line) {
  auto b64 = line.substr(line.find(' ') + 1);
  return *base64_decode(b64.substr(0, b64.find(' ')));
}

TEST(GantrelAuthorizedKeys, LinesTable) {
  TempDir dir;
  std::string a = test::make_key(dir.path, "a"), b = test::make_key(dir.path, "b");
  std::string fa = fingerprint(blob_of(a)), fb = fingerprint(blob_of(b));
  struct Case {
    std::string text;
    std::set<std::string> keys;
    std::set<std::string> authorities;
  };
  // A lone cert-authority option, in either case, files the key under authorities; with another
  // option beside it, or with different options, the key lands in neither set. A malformed line is
  // skipped by itself, so the good key on the next line still counts.
  const Case cases[] = {
      {a + "\n# " + b + "\n\n", {fa}, {}},
      {"  " + a + "  \r\n" + b + " pellora:dev-1", {fa, fb}, {}},
      {"cert-authority " + a, {}, {fa}},
      {"CERT-AUTHORITY " + a, {}, {fa}},
      {"cert-authority,no-pty " + a, {}, {}},
      {"no-pty " + a, {}, {}},
      {"from=\"1.2.3.4 x\" " + a, {}, {}},
      {"ssh-ed25519 !!!notbase64\n" + b, {fb}, {}},
      {"ssh-rsa " + blob_of(a) + "\n" + b, {fb}, {}},
      {"garbage\n" + a, {fa}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_authorized_keys(c.text);
    EXPECT_EQ(parsed.keys, c.keys) << c.text;
    EXPECT_EQ(parsed.authorities, c.authorities) << c.text;
  }
}

TEST(GantrelPairing, GrantsAdmitUntilExpiry) {
  const std::string grant = "Gq5sK0pXw7Vb2Lr9Tz4Ne1";
  const std::string hash = sha256_hex(grant);
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first entry is usable: the bare 7 and the object whose hash is a number are dropped
  // without spoiling the list, and the unknown member "x" is ignored. The uppercase hash must
  // still match the grant below.
  auto grants = parse_pairing_window(R"({"grants":[{"hash":")" + upper + R"(","expiresAtMs":5000,"x":1},7,{"hash":1}]})");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_TRUE(admits(grants, grant, 4999));
  // Expiry is exclusive: with expiresAtMs 5000 the grant works at 4999 and is refused at 5000.
  EXPECT_FALSE(admits(grants, grant, 5000));
  // Only the case of the first letter differs. Time 0 is well before expiry, so the refusal comes
  // from the grant's text.
  EXPECT_FALSE(admits(grants, "gq5sK0pXw7Vb2Lr9Tz4Ne1", 0));
  EXPECT_FALSE(admits(grants, "", 0));
  // One character short of what 128 random bits need: refused even though its hash is listed.
  const std::string short_grant(kGrantMinLength - 1, 'G');
  EXPECT_FALSE(admits(parse_pairing_window(R"({"grants":[{"hash":")" + sha256_hex(short_grant) +
                                           R"(","expiresAtMs":5000}]})"),
                      short_grant, 0));
  // One more character reaches kGrantMinLength exactly, which is enough.
  EXPECT_TRUE(admits(parse_pairing_window(R"({"grants":[{"hash":")" + sha256_hex(short_grant + "G") +
                                          R"(","expiresAtMs":5000}]})"),
                     short_grant + "G", 0));
  EXPECT_TRUE(parse_pairing_window("{not json").empty());
  EXPECT_TRUE(parse_pairing_window("[]").empty());
}

TEST(GantrelAccess, ReloadRuleSeesEveryRewrite) {
  TempDir dir;
  FakeClock clock;
  std::string a = test::make_key(dir.path, "a"), b = test::make_key(dir.path, "b");
  std::string fa = fingerprint(blob_of(a)), fb = fingerprint(blob_of(b));
  const std::string file = dir.path + "/authorized_keys";
  GateAccess access(dir.path, clock);
  // Files written during the test look about 10 seconds old, outside the 2 second window in which
  // a file is read again regardless. A reload here therefore has to come from noticing a change.
  clock.now = (std::int64_t)std::time(nullptr) * 1000 + 10000;

  EXPECT_FALSE(access.authorized(fa));
  test::write_file(file, a + " pellora:dev-1\n");
  EXPECT_TRUE(access.authorized(fa));
  // The same size and modification time (touch -r), by a rename: the removed key is refused.
  test::replace_file(file, b + " pellora:dev-1\n");
  test::run_command({"touch", "-r", dir.path + "/a.pub", file});
  auto ref = test::run_command({"touch", "-r", file, dir.path + "/stamp"});
  EXPECT_FALSE(access.authorized(fa));
  EXPECT_TRUE(access.authorized(fb));
  // Deleting the file drops everyone; restoring it readmits.
  std::filesystem::remove(file);
  EXPECT_FALSE(access.authorized(fb));
  test::write_file(file, b + "\n");
  EXPECT_TRUE(access.authorized(fb));
  // The user's own file authorizes plain keys, never authorities.
  test::write_file(dir.path + "/user_authorized_keys", a + "\ncert-authority " + b + "\n");
  EXPECT_TRUE(access.authorized(fa));
  EXPECT_FALSE(access.authority(fb));

  // Quiet files loaded well after their modification time are never read again.
  access.authorized(fa);
  access.pairing_open("G");
  // The two lookups above absorb any reload still due. The sum covers all three files, so a single
  // extra read of any of them in the loop breaks the equality.
  auto before = access.keys_file().reads() + access.user_keys_file().reads() + access.pairing_file().reads();
  for (int i = 0; i < 1000; ++i) {
    access.authorized(fa);
    access.pairing_open("G");
  }
  EXPECT_EQ(access.keys_file().reads() + access.user_keys_file().reads() + access.pairing_file().reads(), before);
}

TEST(GantrelAccess, FreshValuesAreReadAgainAtTheNextLook) {
  TempDir dir;
  FakeClock clock;
  std::string a = test::make_key(dir.path, "a");
  test::write_file(dir.path + "/authorized_keys", a + "\n");
  GateAccess access(dir.path, clock);
  clock.now = (std::int64_t)std::time(nullptr) * 1000;  // within 2 s of the file's time
  access.authorized("x");
  access.authorized("x");
  // The first lookup loads the file and the second reads it again, because the file was still too
  // fresh when loaded.
  EXPECT_EQ(access.keys_file().reads(), 2u);
  // The last load happened while the file was fresh, so the first lookup after the jump reads once
  // more. That read settles it and the next lookup reuses it: 2 + 1 = 3.
  clock.now = clock.now + 60000;
  access.authorized("x");
  access.authorized("x");
  EXPECT_EQ(access.keys_file().reads(), 3u);
}

TEST(GantrelAccess, AFileThatChangedAndCannotBeReadAdmitsNobody) {
  TempDir dir;
  FakeClock clock;
  std::string a = test::make_key(dir.path, "a"), b = test::make_key(dir.path, "b");
  std::string fa = fingerprint(blob_of(a)), fb = fingerprint(blob_of(b));
  const std::string file = dir.path + "/authorized_keys";
  test::write_file(file, a + "\n");
  test::write_file(dir.path + "/user_authorized_keys", b + "\n");
  GateAccess access(dir.path, clock);
  clock.now = (std::int64_t)std::time(nullptr) * 1000 + 60000;
  // The refusals below mean something only if this key was loaded first.
  ASSERT_TRUE(access.authorized(fa));
  // Something else now stands at the path that can be looked at but not read (a folder: open
  // succeeds, read fails), as a rewritten file that the gate cannot open.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(access.authorized(fa));
  // A second look must not bring back the keys held from before the failed read.
  EXPECT_FALSE(access.authorized(fa));
  // The other file is untouched and keeps its keys.
  EXPECT_TRUE(access.authorized(fb));
  // Readable again: its keys count again.
  std::filesystem::remove(file);
  test::write_file(file, a + "\n");
  EXPECT_TRUE(access.authorized(fa));
}

class GantrelCertificates : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_line = test::make_key(dir.path, "ca");
    test::make_key(dir.path, "dev");
    authority = fingerprint(blob_of(ca_line));
  }
  // ssh-keygen -s ca with extra options; the parsed certificate.
  std::optional<SshCertificate> sign(const std::vector<std::string>& options) {
    // The -I value becomes the certificate's key id, which the table expects back as the login's
    // name.
    std::vector<std::string> argv{"ssh-keygen", "-q", "-s", dir.path + "/ca", "-I", "Phone"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.path + "/dev.pub");
    // Each call writes to the same path, so removing the old certificate ensures that the one
    // parsed comes from this run.
    std::filesystem::remove(dir.path + "/dev-cert.pub");
    auto r = test::run_command(argv);
    if (r.status != 0) return std::nullopt;
    return parse_certificate(blob_of(test::read_file(dir.path + "/dev-cert.pub")));
  }
  Expected<CertLogin> check(const SshCertificate& cert, const std::string& ip = "127.0.0.1") {
    // The lambda reads the fixture's authority at call time, so a test can change who is trusted
    // between checks. The time is the system's because ssh-keygen works out relative validity such
    // as +1d from it.
    return check_certificate(cert, [&](const std::string& fp) { return fp == authority; }, std::time(nullptr), ip);
  }
  TempDir dir;
  std::string ca_line, authority;
};

TEST_F(GantrelCertificates, CheckTable) {
  struct Case {
    std::vector<std::string> options;
    std::string ip;
    std::string error;  // empty: accepted
  };
  // An accepted certificate names one device and, if it lists source addresses, one of them
  // matches the caller: ::1 passes as the second entry of its list.
  const Case cases[] = {
      {{"-n", "dev-1"}, "127.0.0.1", ""},
      {{"-n", "dev-1", "-V", "always:forever"}, "127.0.0.1", ""},
      {{"-n", "dev-1", "-O", "source-address=127.0.0.1/32"}, "127.0.0.1", ""},
      {{"-n", "dev-1", "-O", "source-address=10.9.9.9/32,::1"}, "::1", ""},
      {{"-n", "dev-1", "-O", "source-address=10.9.9.9/32"}, "127.0.0.1", "ssh: source address"},
      {{"-n", "dev-1,dev-2"}, "127.0.0.1", "certificate refused"},
      {{"-n", std::string(129, 'd')}, "127.0.0.1", "certificate refused"},
      {{"-n", "dev-1", "-h"}, "127.0.0.1", "certificate refused"},
      {{"-n", "dev-1", "-O", "force-command=true"}, "127.0.0.1", "ssh: unsupported critical option \"force-command\""},
      {{"-n", "dev-1", "-V", "+1d:+2d"}, "127.0.0.1", "ssh: cert is not yet valid"},
      {{"-n", "dev-1", "-V", "-2d:-1d"}, "127.0.0.1", "ssh: cert has expired"},
  };
  for (const auto& c : cases) {
    auto cert = sign(c.options);
    ASSERT_TRUE(cert) << c.options.back();
    auto r = check(*cert, c.ip);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->device_id, "dev-1");
      EXPECT_EQ(r->name, "Phone");
      EXPECT_EQ(r->authority, authority);
    } else {
      ASSERT_FALSE(r) << c.options.back();
      // rfind from position 0 is a prefix test, so the actual message may carry further detail
      // after the expected text.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST_F(GantrelCertificates, BrokenSignatureAndOtherAuthority) {
  auto cert = sign({"-n", "dev-1"});
  ASSERT_TRUE(cert);
  SshCertificate tampered = *cert;
  tampered.key_id = "Other";
  // Flipping one bit of the signed bytes is enough to make the signature fail. The index counts
  // back from the end, so it needs at least 40 bytes there.
  tampered.signed_part[tampered.signed_part.size() - 40] ^= 1;
  EXPECT_EQ(check(tampered).error(), "ssh: certificate signature does not verify");
  // The untouched certificate still has a good signature; now its signer is simply not the one the
  // callback accepts.
  authority = "SHA256:other";
  EXPECT_EQ(check(*cert).error(), "certificate refused");
  EXPECT_FALSE(parse_certificate("garbage"));
}

}  // namespace
}  // namespace pellora::gantrel
