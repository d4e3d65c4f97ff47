// Channel routing and the rights of a live login, in-process on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "gantrel/app_header.h"
#include "gantrel/fingerprint.h"
#include "gantrel/gate_server.h"
#include "gantrel/host_key.h"
#include "wire/json_writer.h"
#include "wire/utf8.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

using test::TempDir;

// A grant as the host makes them: 16 random bytes in URL-safe Base64.
const std::string kGrant = "Gq5sK0pXw7Vb2Lr9Tz4Ne1";

class FakeClock final : public GateClock {
 public:
  std::int64_t now_ms() override { return now; }
  std::int64_t steady_ms() override { return now; }
  std::atomic<std::int64_t> now{0};
};

class GantrelRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.now = static_cast<std::int64_t>(std::time(nullptr)) * 1000 + 60000;
    auto key = load_or_create_key(dir.path + "/ssh_host_ed25519_key");
    ASSERT_TRUE(key) << key.error();
    server = std::make_unique<GateServer>(GateConfig{dir.path, "127.0.0.1:9", "s3cret"}, std::move(*key), clock);
    dev_line = test::make_key(dir.path, "dev");
    conn.key = test::key_fingerprint(dir.path + "/dev.pub");
    conn.public_key = dev_line.substr(0, dev_line.rfind(' '));
    conn.via = "lan";
  }
  void listed(bool on) {
    test::replace_file(dir.path + "/authorized_keys", on ? dev_line + "\n" : std::string("# none\n"));
  }

  TempDir dir;
  FakeClock clock;
  std::unique_ptr<GateServer> server;
  std::string dev_line;
  GateConn conn;
};

TEST_F(GantrelRouting, OpenTable) {
  listed(true);
  struct Case {
    std::string type;
    std::optional<DirectTcpip> request;
    ChannelRoute route;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"session", std::nullopt, ChannelRoute::session, 0, ""},
      {"direct-tcpip", std::nullopt, ChannelRoute::refuse, 2, "malformed forwarding request"},
      {"direct-tcpip", DirectTcpip{"pellora-app.invalid", 1}, ChannelRoute::app, 0, ""},
      {"direct-tcpip", DirectTcpip{"pellora-app.invalid", 65535}, ChannelRoute::app, 0, ""},
      {"direct-tcpip", DirectTcpip{"PELLORA-APP.INVALID", 1}, ChannelRoute::refuse, 2, "that port is not bridged"},
      {"direct-tcpip", DirectTcpip{"127.0.0.1", 22}, ChannelRoute::refuse, 2, "that port is not bridged"},
      {"x11", std::nullopt, ChannelRoute::refuse, 3, "only port forwarding and a shell are offered"},
  };
  for (const auto& c : cases) {
    auto d = server->open(conn, c.type, c.request);
    EXPECT_EQ(d.route, c.route) << c.type;
    EXPECT_EQ(d.code, c.code) << c.type;
    EXPECT_EQ(d.text, c.text) << c.type;
  }
  // A pairing login may reach the app but gets no shell.
  listed(false);
  conn.grant = kGrant;
  test::replace_file(dir.path + "/pairing.json",
                     R"({"grants":[{"hash":")" + sha256_hex(kGrant) + R"(","expiresAtMs":)" +
                         std::to_string(clock.now + 1000) + "}]}");
  EXPECT_EQ(server->open(conn, "session", std::nullopt).text, "pair first");
  EXPECT_EQ(server->open(conn, "direct-tcpip", DirectTcpip{"pellora-app.invalid", 1}).route, ChannelRoute::app);
  conn.grant.clear();
  auto d = server->open(conn, "direct-tcpip", DirectTcpip{"pellora-app.invalid", 1});
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.text, "this key is no longer authorized");
}

TEST_F(GantrelRouting, PairingLoginLosesItsRightUnlessItsKeyWasWritten) {
  test::replace_file(dir.path + "/pairing.json",
                     R"({"grants":[{"hash":")" + sha256_hex(kGrant) + R"(","expiresAtMs":)" +
                         std::to_string(clock.now + 1000) + "}]}");
  conn.grant = kGrant;
  EXPECT_TRUE(server->allowed(conn));
  EXPECT_TRUE(server->app_header(conn).pairing);
  clock.now = clock.now + 1000;
  EXPECT_FALSE(server->allowed(conn));
  listed(true);
  EXPECT_TRUE(server->allowed(conn));
  EXPECT_FALSE(server->app_header(conn).pairing);
  // Deleting authorized_keys drops the login; restoring it readmits.
  std::filesystem::remove(dir.path + "/authorized_keys");
  EXPECT_FALSE(server->allowed(conn));
  listed(true);
  EXPECT_TRUE(server->allowed(conn));
}

TEST_F(GantrelRouting, CertificateLoginFollowsItsAuthority) {
  const std::string ca = test::make_key(dir.path, "ca");
  conn.cert = CertLogin{"dev-1", "Phone", test::key_fingerprint(dir.path + "/ca.pub")};
  EXPECT_FALSE(server->allowed(conn));
  test::replace_file(dir.path + "/authorized_keys", "cert-authority " + ca + "\n");
  EXPECT_TRUE(server->allowed(conn));
  auto header = server->app_header(conn);
  EXPECT_TRUE(header.pairing);
  ASSERT_TRUE(header.certificate);
  EXPECT_EQ(header.certificate->device_id, "dev-1");
}

TEST(GantrelHeader, OneValidLineWhateverTheValues) {
  AppHeader h;
  h.secret = "s";
  h.key = "SHA256:k";
  h.public_key = "ssh-ed25519 AAAA";
  h.via = "lan";
  h.pairing = true;
  h.certificate = CertLogin{"dev\n1", "Ph\xff\xfeone\n", "SHA256:a"};
  std::string line = app_header_line(h);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_TRUE(wire::utf8_valid(line));
  EXPECT_NE(line.find("\\n"), std::string::npos);
  EXPECT_NE(line.find("\xef\xbf\xbd"), std::string::npos);
  h.pairing = false;
  EXPECT_EQ(app_header_line(h), R"({"v":1,"secret":"s","key":"SHA256:k","publicKey":"ssh-ed25519 AAAA","via":"lan"})" "\n");
}


TEST(GantrelHeader, StaysWithinTheAppsLineLimit) {
  AppHeader h;
  h.secret = "s3cret";
  h.key = "SHA256:" + std::string(43, 'k');
  h.public_key = "ssh-ed25519 " + std::string(68, 'A');
  h.via = "overlay";
  h.pairing = true;
  h.certificate = CertLogin{"dev-1", "", "SHA256:" + std::string(43, 'a')};
  const std::size_t bare = app_header_line(h).size();
  auto name_in = [](const std::string& line) {
    auto doc = nlohmann::json::parse(line);
    return doc["certificate"]["name"].get<std::string>();
  };
  struct Case {
    const char* what;
    std::string name;
  };
  const Case cases[] = {
      {"fills the line exactly", std::string(kAppHeaderMaxLine + 1 - bare, 'x')},
      {"one byte too long", std::string(kAppHeaderMaxLine + 2 - bare, 'x')},
      {"two-byte characters", [] {
         std::string n;
         for (int i = 0; i < 3000; ++i) n += "Ã©";
         return n;
       }()},
      {"control characters, six bytes each when escaped", std::string(2000, '')},
      {"three-byte characters after one ASCII byte", [] {
         std::string n = "x";
         for (int i = 0; i < 2000; ++i) n += "â¬";
         return n;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.certificate->name = c.name;
    std::string line = app_header_line(h);
    ASSERT_FALSE(line.empty());
    EXPECT_LE(line.size(), kAppHeaderMaxLine + 1);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_TRUE(wire::utf8_valid(line));
    std::string kept = name_in(line);
    EXPECT_EQ(c.name.substr(0, kept.size()), kept);
    // Cut only as far as needed: one more character would not fit.
    if (kept.size() < c.name.size()) {
      std::size_t next = kept.size() + 1;
      while (next < c.name.size() && (static_cast<unsigned char>(c.name[next]) & 0xc0) == 0x80) ++next;
      h.certificate->name = c.name.substr(0, next);
      std::vector<std::uint8_t> out;
      wire::JsonWriter w(out);
      w.string(h.certificate->name.substr(kept.size()));
      EXPECT_GT(line.size() + out.size() - 2, kAppHeaderMaxLine + 1);
    }
  }
  // A name that brings the line to exactly 4,095 bytes stays whole.
  h.certificate->name = cases[0].name;
  EXPECT_EQ(app_header_line(h).size(), kAppHeaderMaxLine + 1);
  EXPECT_EQ(name_in(app_header_line(h)), cases[0].name);
  // A line that cannot fit even with an empty name is not written at all.
  h.secret = std::string(5000, 's');
  EXPECT_EQ(app_header_line(h), "");
  h.pairing = false;
  EXPECT_EQ(app_header_line(h), "");
}

}  // namespace
}  // namespace pellora::gantrel
