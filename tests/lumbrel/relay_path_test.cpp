// Two `lumbrel` processes that reach each other through the test relay on loopback: a desk in
// serve mode in front of an echo service, a phone in dial mode carrying local TCP connections.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_service.h"
#include "node_process.h"
#include "test_relay.h"

namespace pellora::lumbrel {
namespace {

using test::EchoService;
using test::NodeProcess;

// The url is pasted between the quotes unescaped, so it must hold no quotation mark or backslash.
// A url U gives {"mode":"custom","urls":["U"]}.
std::string custom_relays(const std::string& url) {
  return R"({"mode":"custom","urls":[")" + url + R"("]})";
}

// Asks the program itself for the id that belongs to a state folder, without starting a node. The
// folder goes into a shell command unquoted, so its path must have no blanks or shell characters.
// If the command can't start or prints nothing, the result is empty and the caller's length check
// catches it.
std::string print_id(const std::filesystem::path& folder) {
  std::string cmd = std::string(LUMBREL_EXE) + " --state-dir " + folder.string() + " --print-id";
  FILE* p = ::popen(cmd.c_str(), "r");
  // One fgets call takes at most 127 characters, which is enough for a 64-character id and its
  // newline.
  char buf[128] = {};
  std::string out;
  if (p && std::fgets(buf, sizeof buf, p)) out = buf;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Both nodes are held to the relay by their environment, so every echoed byte has to cross it.
TEST(NodesThroughRelay, ManyMebibytesEchoBothWaysOverRelayedStreams) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  EchoService echo;
  NodeProcess desk(LUMBREL_EXE,
                   {"--serve-to", echo.address(), "--relays", custom_relays(relay.url), "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  // The phone's --remote argument comes from this status, so the desk has to report before the
  // phone can be started.
  auto desk_status = desk.wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay")) << desk_status.dump() << desk.stderr_text();
  std::string desk_id = desk_status["endpointId"];

  NodeProcess phone(LUMBREL_EXE,
                    {"--remote", desk_id, "--remote-relays", relay.url, "--relays", custom_relays(relay.url),
                     "--exit-with-parent"},
                    {"PELLORA_OVERLAY_RELAY_ONLY=1"});
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  // Guards the premise of the test: over a direct loopback path the echo would also succeed, but
  // would say nothing about the relay.
  EXPECT_EQ(phone_status["startup"]["direct"], false);
  EXPECT_EQ(phone_status["homeRelay"], relay.url);
  std::string proxy = phone_status["proxyAddress"];

  // Two local connections at once, each several times the connection's window, so that credit
  // must come back through the relay many times in both directions while both are busy.
  auto payload = test::numbered_bytes(6 * 1024 * 1024);
  // Each thread writes its own slot and only reads the payload, so no lock is needed. The join
  // must come before the loop that reads both slots.
  std::string back[2];
  std::thread other([&] { back[1] = test::echo_through(proxy, payload); });
  back[0] = test::echo_through(proxy, payload);
  other.join();
  for (const auto& b : back) {
    EXPECT_EQ(b.size(), payload.size());
    // Compared as a boolean, because a failing EXPECT_EQ would print megabytes of payload. The
    // size check above still shows how much came back.
    EXPECT_TRUE(b == payload) << "the echo differs from what was sent";
  }
  // A later local connection is carried on the same relayed connection.
  EXPECT_EQ(test::echo_through(proxy, "again"), "again");
  // Two parallel transfers plus the short one: each local connection opens one connection at the
  // echo service.
  EXPECT_EQ(echo.connections(), 3);

  EXPECT_EQ(phone.close_stdin_and_wait(), 0) << phone.stderr_text();
  EXPECT_EQ(desk.close_stdin_and_wait(), 0) << desk.stderr_text();
}

// The phone starts dialling while no desk is running. That works only because the desk's id can be
// read from its state folder in advance, and the desk is later started on that same folder.
TEST(NodesThroughRelay, ADialerThatComesFirstIsCarriedOnceTheDeskRegisters) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  EchoService echo;
  char tmpl[] = "/tmp/lumbrel-desk-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, so this has to be a writable array and not a
  // pointer to a literal.
  std::filesystem::path desk_dir = ::mkdtemp(tmpl);
  auto desk_id = print_id(desk_dir);
  ASSERT_EQ(desk_id.size(), 64u);
  NodeProcess phone(LUMBREL_EXE, {"--remote", desk_id, "--remote-relays", relay.url, "--exit-with-parent"});
  NodeProcess desk(LUMBREL_EXE,
                   {"--serve-to", echo.address(), "--relays", custom_relays(relay.url), "--exit-with-parent"},
                   {"PELLORA_OVERLAY_RELAY_ONLY=1"}, desk_dir);
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  auto payload = test::numbered_bytes(6 * 1024 * 1024);
  auto back = test::echo_through(phone_status["proxyAddress"], payload);
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
  std::filesystem::remove_all(desk_dir);
}

// The phone keeps running while its peer disappears and comes back with the same id, so a new
// local connection must not be left waiting on the dead one.
TEST(NodesThroughRelay, AfterTheDeskIsKilledAndRestartedTheNextLocalConnectionIsCarried) {
  if (!overlay::have_openssl()) GTEST_SKIP() << "openssl is not installed";
  overlay::TestRelay relay;
  EchoService echo;
  char tmpl[] = "/tmp/lumbrel-desk-XXXXXX";
  std::filesystem::path desk_dir = ::mkdtemp(tmpl);
  std::vector<std::string> desk_args = {"--serve-to", echo.address(), "--relays", custom_relays(relay.url),
                                        "--exit-with-parent"};
  // Relay-only, so that the connection stays on the relay whose routes the restart breaks.
  std::vector<std::string> relay_only = {"PELLORA_OVERLAY_RELAY_ONLY=1"};
  // Held by pointer so that the desk can be replaced while the phone, declared after it, lives on.
  auto desk = std::make_unique<NodeProcess>(LUMBREL_EXE, desk_args, relay_only, desk_dir);
  auto desk_status = desk->wait_status_key("homeRelay");
  ASSERT_TRUE(desk_status.contains("homeRelay"));
  NodeProcess phone(LUMBREL_EXE, {"--remote", desk_status["endpointId"], "--remote-relays", relay.url,
                                  "--exit-with-parent"});
  auto phone_status = phone.wait_status_key("proxyAddress");
  ASSERT_TRUE(phone_status.contains("proxyAddress")) << phone_status.dump() << phone.stderr_text();
  std::string proxy = phone_status["proxyAddress"];
  // Makes sure that a working connection exists before it is cut.
  EXPECT_EQ(test::echo_through(proxy, "one"), "one");

  // SIGKILL leaves the desk no chance to close its connections, so it can't tell the phone that it
  // is going.
  desk->kill(SIGKILL);
  // The killed desk leaves its status behind. Without this removal the wait below could be
  // satisfied by the old homeRelay before the new desk is ready.
  std::filesystem::remove(desk_dir / "status.json");
  desk = std::make_unique<NodeProcess>(LUMBREL_EXE, desk_args, relay_only, desk_dir);
  ASSERT_TRUE(desk->wait_status_key("homeRelay").contains("homeRelay"));
  auto payload = test::numbered_bytes(2 * 1024 * 1024);
  // Started only after the new desk has reported, so the limit covers the phone's recovery and the
  // 2 MiB echo, not the desk's start.
  auto began = std::chrono::steady_clock::now();
  auto back = test::echo_through(proxy, payload);
  EXPECT_TRUE(back == payload) << back.size();
  // Long before the keep-alive would notice the old connection is gone.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  desk.reset();
  std::filesystem::remove_all(desk_dir);
}

}  // namespace
}  // namespace pellora::lumbrel
