// The client identity line read from a pipe: its length limit, its end and its certificate.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "gantrel/client_identity.h"
#include "gate_fixture.h"

namespace pellora::gantrel {
namespace {

// Feeds `bytes` through a pipe (closed after them) and reads the identity from it.
Expected<ClientIdentity> read_from(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  // A pipe holds a limited number of bytes, so the write runs on its own thread: on the caller's,
  // a long line could block before the read below begins.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(p[1], bytes.data() + done, bytes.size() - done);
      // A closed read end shows up here as a failed write, thanks to the test ignoring SIGPIPE; by
      // default the signal would end the process.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  auto result = read_client_identity(true, "", p[0]);
  ::close(p[0]);  // a writer still blocked on a refused line ends with EPIPE
  writer.join();
  return result;
}

// The text is dumped once with an empty pad, then padded by the missing bytes. An 'x' needs no
// JSON escape, so 400 bytes and a length of 1000 give 600 of them; a length at or below the
// unpadded size adds nothing.
std::string line_of(const std::string& key, const std::string& cert, std::size_t length) {
  nlohmann::json doc{{"privateKey", key}, {"certificate", cert}, {"pad", ""}};
  std::string text = doc.dump();
  if (text.size() < length) {
    doc["pad"] = std::string(length - text.size(), 'x');
    text = doc.dump();
  }
  return text;
}

TEST(GantrelClientIdentity, LineLimitEndAndCertificate) {
  ::signal(SIGPIPE, SIG_IGN);
  test::TempDir dir;
  test::make_key(dir.path, "dev");
  test::make_key(dir.path, "other");
  test::make_key(dir.path, "ca");
  const std::string key = test::read_file(dir.path + "/dev");
  ASSERT_EQ(line_of(key, "", 65535).size(), 65535u);

  auto ok = read_from(line_of(key, "", 65535) + "\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->certified);
  // 65535 bytes and a newline pass above; 65536 bytes with no newline yet are refused.
  EXPECT_EQ(read_from(line_of(key, "", 65536)).error(), "client identity is too long");
  // The JSON is whole and under the limit, but the pipe ends before a newline.
  EXPECT_EQ(read_from(line_of(key, "", 100)).error().rfind("client identity: ", 0), 0u);
  EXPECT_EQ(read_from("[1,2\n").error(), "client identity is not JSON");

  // One run signs both public keys with the same CA, so other-cert.pub is well formed and fails
  // below for its key alone.
  ASSERT_EQ(test::run_command({"ssh-keygen", "-q", "-s", dir.path + "/ca", "-I", "Phone", "-n", "dev-1",
                               dir.path + "/dev.pub", dir.path + "/other.pub"})
                .status,
            0);
  std::string cert = test::read_file(dir.path + "/dev-cert.pub");
  auto with_cert = read_from(line_of(key, cert, 0) + "\n");
  ASSERT_TRUE(with_cert) << with_cert.error();
  EXPECT_TRUE(with_cert->certified);
  auto wrong = read_from(line_of(key, test::read_file(dir.path + "/other-cert.pub"), 0) + "\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "ssh: certificate does not match the private key");
  EXPECT_EQ(read_from(line_of(key, "ssh-ed25519 AAAA", 0) + "\n").error(), "client certificate is unreadable");
}

}  // namespace
}  // namespace pellora::gantrel
