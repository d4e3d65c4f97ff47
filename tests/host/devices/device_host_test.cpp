// A device on a real host: the test host with its keeper and bash, the device as a child process
// (python3-websockets behind the gate's header line), killed and relaunched on both sides.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "device_host_fixture.h"
#include "host/devices/device_intake.h"

namespace pellora::device_host_test {
namespace {

// Whether the file holds `needle`, read a block at a time (the programs are hundreds of MiB).
bool file_holds(const std::string& path, const std::string& needle) {
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::vector<char> block(std::size_t{1} << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    window.append(block.data(), static_cast<std::size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
    // What could begin a match across the next block.
    if (window.size() >= needle.size()) window.erase(0, window.size() - needle.size() + 1);
  }
  return false;
}

// The data of a session.buffer's segments, joined.
std::string buffer_text(const json& buffer) {
  std::string all;
  for (const auto& segment : buffer["segments"]) all += segment.value("data", "");
  return all;
}

TEST_F(DeviceHostTest, ADeviceWorksARealSessionAcrossKills) {
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  auto d = authenticated(port, "q1");
  const Attached a = open_and_attach(*d);
  ASSERT_FALSE(a.id.empty());
  std::uint64_t next = a.end;

  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "stty size; echo pellora-$((6*7))\r"}});
  std::string out = output_until(*d, a.id, next, "pellora-42");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;

  // The device takes the grid at another size: the grid comes back, and the shell sees it.
  d->send({{"type", "session.resize"}, {"sessionId", a.id}, {"cols", 90}, {"rows", 25}, {"claim", true}});
  auto grid = d->until([&](const json& m) {
    return m.value("type", "") == "session.grid" && m.value("sessionId", "") == a.id && m["cols"] == 90;
  });
  ASSERT_TRUE(grid) << host_log();
  EXPECT_EQ((*grid)["rows"], 25);
  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "stty size; echo size-$((6*7))\r"}});
  out = output_until(*d, a.id, next, "size-42");
  EXPECT_NE(out.find("25 90"), std::string::npos) << out;

  // A program that writes now and then on its own makes the session active, and the progress it
  // reports while it runs shows on the taskbar: both reach the device.
  d->send({{"type", "session.input"}, {"sessionId", a.id},
           {"data", "for i in $(seq 15); do sleep 0.3; echo tick-$i; printf '\\e]9;4;1;50\\a'; done; "
                    "echo ticks-$((6*7))\r"}});
  auto taskbar = d->until([&](const json& m) {
    return m.value("type", "") == "session.taskbar" && m.value("sessionId", "") == a.id &&
           m["taskbar"].value("state", "") != "clear" && m["taskbar"].value("state", "") != "indeterminate";
  });
  ASSERT_TRUE(taskbar) << host_log();
  EXPECT_EQ((*taskbar)["taskbar"], json({{"state", "value"}, {"progress", 50}})) << taskbar->dump();
  const auto active = [&](const json& m) {
    return m.value("type", "") == "session.activity" && m.value("sessionId", "") == a.id &&
           m.value("activity", "") == "active";
  };
  if (std::none_of(d->seen.begin(), d->seen.end(), active)) {
    EXPECT_TRUE(d->until(active)) << host_log();
  }
  output_until(*d, a.id, next, "ticks-42");

  // A notice from the program reaches the device as a completion.
  d->send({{"type", "session.input"}, {"sessionId", a.id},
           {"data", "printf '\\e]777;notify;Build done;all green\\a'\r"}});
  auto completed = d->until([&](const json& m) {
    return m.value("type", "") == "session.completed" && m.value("sessionId", "") == a.id;
  });
  ASSERT_TRUE(completed) << host_log();
  EXPECT_EQ(completed->value("title", ""), "Build done");
  EXPECT_EQ(completed->value("body", ""), "all green");

  // A line of 4000 bytes comes deflated as a binary frame; the device checked every frame's kind
  // against its size.
  d->send({{"type", "session.input"}, {"sessionId", a.id},
           {"data", "printf 'x%.0s' $(seq 4000); echo; echo wide-$((6*7))\r"}});
  output_until(*d, a.id, next, "wide-42");
  EXPECT_GT(d->binary_count(), 0);

  // The device process dies where it stands. Another, re-attaching from the offset the first one
  // reached, gets only what came after it.
  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "echo mark-$((6*7))\r"}});
  output_until(*d, a.id, next, "mark-42");
  d->kill9();
  auto d2 = authenticated(port, "q2");
  d2->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "echo after-$((7*6))\r"}});
  d2->send({{"type", "session.attach"}, {"requestId", "at2"}, {"sessionId", a.id}, {"cols", 90},
            {"rows", 25}, {"claim", true}, {"fromOffset", next}, {"fromStream", a.stream}});
  auto resumed = d2->next_of("session.buffer");
  ASSERT_TRUE(resumed) << host_log();
  ASSERT_TRUE(resumed->contains("startOffset")) << resumed->dump();
  EXPECT_EQ((*resumed)["startOffset"].get<std::uint64_t>(), next);
  std::string later = buffer_text(*resumed);
  std::uint64_t next2 = (*resumed)["endOffset"].get<std::uint64_t>();
  if (later.find("after-42") == std::string::npos) later += output_until(*d2, a.id, next2, "after-42");
  EXPECT_EQ(later.find("mark-42"), std::string::npos) << later;
  EXPECT_EQ(later.find("pellora-42"), std::string::npos) << later;
  EXPECT_NE(later.find("after-42"), std::string::npos) << later;

  // The host dies where it stands: the keeper starts another, which knows the device from the
  // state file.
  ::kill(hosts_.front().pid(), SIGKILL);
  d2->wait_end(60s);
  const std::uint16_t port2 = wait_listener(++listeners_);
  ASSERT_NE(port2, 0);
  auto d3 = authenticated(port2, "q3");
  d3->send({{"type", "snapshot.request"}, {"requestId", "s1"}});
  // The session the keeper held comes back in the new host's snapshots (the answer, or a push once
  // the host took it back).
  auto snapshot = d3->until([&](const json& m) {
    return m.value("type", "") == "snapshot" && m.dump().find(a.id) != std::string::npos;
  });
  EXPECT_TRUE(snapshot) << host_log();
  d3.reset();

  // With sync debug on (the log shows the device's traffic), no log holds the gate secret or the
  // URL's auth.
  ASSERT_TRUE(file_holds(folders_.log_path(), "remote")) << "sync debug was not on";
  std::size_t looked_at = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folders_.base())) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (path.find(".log") == std::string::npos && path.find(".out") == std::string::npos) continue;
    ++looked_at;
    EXPECT_FALSE(file_holds(path, kSecret)) << path;
    for (const char* id : {"q1", "q2", "q3"}) EXPECT_FALSE(file_holds(path, url_auth(id))) << path;
  }
  EXPECT_GE(looked_at, 2u);
}

TEST_F(DeviceHostTest, AFullScreenProgramIsReported) {
  if (!std::filesystem::exists("/usr/bin/htop")) GTEST_SKIP() << "no htop";
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  auto d = authenticated(port, "q1");
  const Attached a = open_and_attach(*d);
  ASSERT_FALSE(a.id.empty());
  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "htop\r"}});
  auto mode = d->until([&](const json& m) {
    return m.value("type", "") == "session.mode" && m.value("sessionId", "") == a.id &&
           m.value("mode", "") == "fullscreen";
  });
  ASSERT_TRUE(mode) << host_log();
  EXPECT_GE((*mode)["offset"].get<std::uint64_t>(), a.end);
  // Leaving it puts the session back on the shell's lines.
  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "q"}});
  EXPECT_TRUE(d->until([&](const json& m) {
    return m.value("type", "") == "session.mode" && m.value("sessionId", "") == a.id &&
           m.value("mode", "") != "fullscreen";
  })) << host_log();
}

// A device's name is outside text that the host logs: it can neither end the log line early nor
// put a control byte in the log, so it cannot forge a line of its own.
TEST_F(DeviceHostTest, ADevicesNameCannotForgeALineOfTheHostsLog) {
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  const std::string forged = "2030-01-01T00:00:00.000Z [boot] (t=main) forged by a device";
  const std::string name = "Pixel\n" + forged + "\x1b[2J\rend";
  const std::string auth =
      state::base64url_encode(json{{"type", "auth"}, {"requestId", "n1"}, {"name", name}}.dump());
  auto d = std::make_unique<DeviceProcess>(port, header(), "/?auth=" + auth, false);
  ASSERT_TRUE(d->next_of("auth.accepted")) << host_log();
  ASSERT_TRUE(host_main_test::wait_count(folders_.headless_log(), "display name updated", 1, 60s))
      << host_log();

  const std::string log = host_log();
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind("2030-01-01", 0), 0u) << "a line the device wrote: " << line;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_NE(log.find("display name updated to 'Pixel\\n" + forged + "\\e[2J\\rend'"), std::string::npos)
      << log;
}

// A device id is written into the gate's access files, where a line break would start a line of
// its own: pairing refuses such an id with a sentence that says what an id may hold, and stores
// nothing. The same pairing with a plain id gets past that check (to the grant, which this host
// never made).
TEST_F(DeviceHostTest, ADeviceIdWithALineBreakIsRefusedAtPairing) {
  const std::uint16_t port = start_host();
  ASSERT_NE(port, 0);
  const std::string pairing_header =
      json{{"v", 1}, {"secret", kSecret}, {"key", fingerprint_}, {"publicKey", public_key_},
           {"via", "lan"}, {"pairing", true}}
          .dump() +
      "\n";
  const std::string forged = "phone\n" + public_key_ + " pellora:forged";
  struct Case {
    std::string id;
    std::string message;
  };
  const std::vector<Case> cases = {
      {forged, devices::kBadDeviceId},
      {"phone-2", devices::kPairingExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DeviceProcess d(port, pairing_header, "/", false);
    d.send({{"type", "pair"}, {"requestId", "p1"}, {"token", "some-token"},
            {"device", {{"id", c.id}, {"name", "Phone"}, {"platform", "android"}}}});
    auto refused = d.next_of("error");
    ASSERT_TRUE(refused) << host_log();
    EXPECT_EQ(refused->value("code", ""), "PAIRING_DENIED");
    EXPECT_EQ(refused->value("message", ""), c.message);
    EXPECT_EQ(refused->value("requestId", ""), "p1");
  }
  // The state file still holds only the device it was given.
  state::StoreOptions options;
  options.key_file = folders_.base() + "/state.key";
  auto store = state::store_load_state(folders_.state_file(), options);
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(store->state.devices.size(), 1u);
  EXPECT_EQ(store->state.devices[0].entry.id, "dev-e2e");
}

TEST(TestHostProgramTest, OnlyTheTestHostKnowsItsKnobs) {
  // Made up here, so that this test binary's own text does not count.
  for (const std::string knob : {"GATE_SECRET", "KEEPER_OUTGOING_CAP"}) {
    const std::string name = std::string("PELLORA_TEST_") + knob;
    EXPECT_FALSE(file_holds(PELLORA_PROGRAM, name)) << PELLORA_PROGRAM << " " << name;
    // The same search finds it where it is.
    EXPECT_TRUE(file_holds(PELLORA_EXE, name)) << PELLORA_EXE << " " << name;
  }
  // The keeper's bound is no knob of the shipped program under any name.
  EXPECT_FALSE(file_holds(PELLORA_PROGRAM, std::string("OUTGOING") + "_CAP")) << PELLORA_PROGRAM;
}

}  // namespace
}  // namespace pellora::device_host_test
