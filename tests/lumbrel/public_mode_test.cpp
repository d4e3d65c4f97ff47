// Public mode through a loopback stand-in of the default relays: the serving node publishes its
// signed record there and a dialer that knows only the id finds it; custom mode publishes
// nothing; public mode never presents the relay token. The relays come from the test-only
// program's environment; `lumbrel` itself knows nothing of that variable.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "echo_service.h"
#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::EchoService;
using test::NodeProcess;

std::string defaults(const overlay::TestRelay& relay) {
  return "PELLORA_TEST_OVERLAY_DEFAULT_RELAYS=" + relay.url;
}

TEST(PublicMode, ADialerWithOnlyTheIdFindsThePublishedRecord) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  EchoService echo;
  NodeProcess desk(LUMBREL_PUBLIC_TEST_EXE, {"--serve-to", echo.address(), "--exit-with-parent"},
                   {defaults(relay), "PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto desk_status = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay")) << desk_status.dump() << desk.stderr_text();
  NodeProcess phone(LUMBREL_PUBLIC_TEST_EXE, {"--remote", desk_status["endpointId"], "--exit-with-parent"},
                    {defaults(relay)});
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  EXPECT_EQ(phone_status["homeRelay"], relay.url);
  auto payload = test::numbered_bytes(1024 * 1024);
  EXPECT_TRUE(test::echo_through(phone_status["proxyAddress"], payload) == payload);
}

TEST(PublicMode, CustomModePublishesNothing) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  NodeProcess desk(LUMBREL_EXE,
                   {"--serve-to", "127.0.0.1:9", "--relays", R"({"mode":"custom","urls":[")" + relay.url + R"("]})",
                    "--exit-with-parent"});
  auto desk_status = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay")) << desk_status.dump() << desk.stderr_text();
  NodeProcess phone(LUMBREL_PUBLIC_TEST_EXE, {"--remote", desk_status["endpointId"], "--check"}, {defaults(relay)});
  EXPECT_NE(phone.wait(), 0);
  auto s = phone.status();
  EXPECT_EQ(s["errorCode"], "remote_host_unavailable") << s.dump();
  EXPECT_EQ(s["errorDetail"], "no relay knows the remote's address");
}

TEST(PublicMode, TheTokenGoesOnlyToTheNodesOwnRelays) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay("T");
  // Public mode: the relay sees no token at all and answers 401.
  NodeProcess desk(LUMBREL_PUBLIC_TEST_EXE, {"--serve-to", "127.0.0.1:9", "--exit-with-parent"},
                   {defaults(relay), "PELLORA_RELAY_TOKEN=T"});
  auto s = desk.wait_status_key("errorCode");
  EXPECT_EQ(s["errorCode"], "relay_denied") << s.dump();
  EXPECT_EQ(s["errorDetail"], "relay " + relay.url + " refused this node (HTTP 401)");
}

// The token goes to the node's own custom relay, and once read it is gone from the process: from
// its environment and from the initial block that /proc/<pid>/environ shows to the user's other
// programs.
TEST(PublicMode, TheTokenReachesTheCustomRelayAndLeavesNoTraceInTheProcess) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  const std::string token = "tok-7c41d2e9a0b8";
  overlay::TestRelay relay(token);
  NodeProcess desk(LUMBREL_EXE,
                   {"--serve-to", "127.0.0.1:9", "--relays", R"({"mode":"custom","urls":[")" + relay.url + R"("]})",
                    "--exit-with-parent"},
                   {"PELLORA_RELAY_TOKEN=" + token});
  auto s = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(s.contains("homeRelay")) << s.dump() << desk.stderr_text();
  std::ifstream in("/proc/" + std::to_string(desk.pid()) + "/environ", std::ios::binary);
  std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(block.find("PATH="), std::string::npos);
  EXPECT_EQ(block.find(token), std::string::npos);
}

TEST(PublicMode, TheNodeProgramHoldsNoTestRelaySetting) {
  std::ifstream in(LUMBREL_EXE, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find("PELLORA_TEST_OVERLAY_DEFAULT_RELAYS"), std::string::npos);
}

}  // namespace
}  // namespace pellora::lumbrel
