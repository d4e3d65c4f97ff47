// The whole road of a device through the overlay: the OpenSSH client dials the phone node's
// proxy, the phone carries it through the relay to the desk node, the desk hands it to the gate's
// overlay listener, and the gate's app channel tells the app the device came by the overlay.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gate_fixture.h"
#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::NodeProcess;

TEST(GatePath, SshThroughBothNodesReachesTheAppByTheOverlay) {
  if (!std::filesystem::exists(GANTREL_EXE)) GTEST_SKIP() << "gantrel is not built";
  if (std::system("command -v ssh >/dev/null 2>&1 && command -v ssh-keygen >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "the OpenSSH client is not installed";
  }
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  gantrel::test::TempDir dir;
  std::string state = dir.path + "/gate";
  std::filesystem::create_directories(state);
  gantrel::test::write_file(state + "/authorized_keys", gantrel::test::make_key(dir.path, "dev") + "\n");
  gantrel::test::FakeApp app;
  gantrel::test::GateProcess gate({"--gate", "--state-dir", state, "--lan-listen", "127.0.0.1:0", "--app-address",
                                   "127.0.0.1:" + std::to_string(app.port), "--exit-with-parent"},
                                  "s3cret");
  ASSERT_GT(gate.wait_ready(state), 0) << gate.err_text();
  auto gate_status = nlohmann::json::parse(gantrel::test::read_file(state + "/status.json"));
  std::string overlay_address = gate_status["overlayAddress"];

  overlay::TestRelay relay;
  std::string relays = R"({"mode":"custom","urls":[")" + relay.url + R"("]})";
  NodeProcess desk(LUMBREL_EXE, {"--serve-to", overlay_address, "--relays", relays, "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto desk_status = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay")) << desk_status.dump() << desk.stderr_text();
  NodeProcess phone(LUMBREL_EXE, {"--remote", desk_status["endpointId"], "--remote-relays", relay.url,
                                  "--exit-with-parent"});
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  std::string proxy = phone_status["proxyAddress"];
  int port = std::stoi(proxy.substr(proxy.rfind(':') + 1));

  auto r = gantrel::test::ssh_app(port, dir.path + "/dev", "dev", "hi\n");
  EXPECT_EQ(r.status, 0) << r.err << gate.err_text();
  EXPECT_EQ(r.out, "hi\n");
  auto lines = app.lines();
  ASSERT_EQ(lines.size(), 1u);
  auto header = nlohmann::json::parse(lines[0], nullptr, false);
  EXPECT_EQ(header["via"], "overlay") << lines[0];
  EXPECT_EQ(header["secret"], "s3cret") << lines[0];
}

}  // namespace
}  // namespace pellora::lumbrel
