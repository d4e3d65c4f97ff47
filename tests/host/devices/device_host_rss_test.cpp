// A real host whose device stops reading (SIGSTOP) while `yes` writes far more than the host queues
// for a device: the host cuts the device off at its queue's cap instead of growing, and the woken
// device reads the end. Runs alone: it measures the host's memory while the host pumps output as
// fast as it can.

#include "device_host_fixture.h"

namespace pellora::device_host_test {
namespace {

long rss_kib(pid_t pid) { return keeper_test::process_rss_kib(pid).value_or(0); }

TEST_F(DeviceHostTest, AStoppedDeviceIsCutOffBeforeTheHostGrows) {
  // 150 MB of output reach the terminal: over twice the 64 MiB the host queues for a device, so the
  // stopped device is always cut off, and under the bound its keeper is given here, so the keeper
  // holds whatever the host has not read yet instead of letting it go.
  const std::uint16_t port =
      start_host({"PELLORA_TEST_KEEPER_OUTGOING_CAP=" + std::to_string(std::size_t{512} << 20)});
  ASSERT_NE(port, 0);
  // Without deflate: the texts the host queues are as long as the output is.
  auto d = authenticated(port, "q1", false);
  const Attached a = open_and_attach(*d);
  ASSERT_FALSE(a.id.empty());
  const pid_t host = hosts_.front().pid();
  const long baseline = rss_kib(host);
  ASSERT_GT(baseline, 0);

  d->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "yes | head -c 100000000\r"}});
  ASSERT_TRUE(d->until([&](const json& m) {
    return m.value("type", "") == "session.output" &&
           m.value("data", "").find("y\r\ny\r\n") != std::string::npos;
  })) << host_log();
  d->signal(SIGSTOP);

  long peak = baseline;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  bool cut = false;
  while (std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, rss_kib(host));
    const std::string log = host_log();
    if (const auto at = log.find(" stopped reading ("); at != std::string::npos) {
      // "[remote] (t=...) client <id> stopped reading (<n> bytes waiting); closing"
      const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
      EXPECT_NE(line.find("[remote]"), std::string::npos) << line;
      EXPECT_NE(line.find(") client direct-"), std::string::npos) << line;
      EXPECT_NE(line.find(" bytes waiting); closing"), std::string::npos) << line;
      cut = true;
      break;
    }
    if (log.find("lost the terminal keeper") != std::string::npos) {
      ADD_FAILURE() << "the keeper let the host go\n" << log;
      break;
    }
    // Sampled: the host's memory is watched while it fills the device's queue.
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut) << host_log();
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, rss_kib(host));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(peak, baseline + 150 * 1024) << "baseline " << baseline << " KiB, peak " << peak << " KiB";
  RecordProperty("rss_growth_kib", static_cast<int>(peak - baseline));

  // Woken, the device reads what was written and then the end.
  d->signal(SIGCONT);
  EXPECT_TRUE(d->wait_end(120s));
  // The host stays up for the next device, which stops the output.
  auto next = authenticated(port, "q2");
  next->send({{"type", "session.input"}, {"sessionId", a.id}, {"data", "\x03"}});
}

}  // namespace
}  // namespace pellora::device_host_test
