// A real host's memory against peers that announce more than they send: a linked app's frame header
// announcing 64 MiB followed by one byte and silence, a 64 MiB hello, and a 64 MiB message of tiny
// JSON values.
// Runs alone: it measures the host's memory.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <fstream>
#include <thread>

#include "ui_host_fixture.h"

namespace pellora::ui_test {
namespace {

// A "Vm...:" figure of /proc/<pid>/status in KiB; 0 when it cannot be read.
long status_kib(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return 0;
}

std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  wire::put_u32_le(reinterpret_cast<std::uint8_t*>(out.data()), v);
  return out;
}

// "[0,0,...,0]" of exactly `size` bytes (odd).
std::string zeros_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  text += '[';
  while (text.size() + 3 < size) text += "0,";
  text += "0]";
  return text;
}

// Whether the host read every byte that `client` sent, within `timeout`: the sender of a Unix
// stream socket is charged for the bytes it sent until the reader has taken them.
bool host_took_everything(const UiClient& client, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unread = 0;
    if (::ioctl(client.fd(), SIOCOUTQ, &unread) != 0) return false;
    if (unread == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

class UiHostBounds : public UiHostTest {
 protected:
  // A second connection's hello, refused as busy while the first app is linked: the host has read
  // and answered it, so it has also taken in what came before it.
  void second_connection_answers() {
    UiClient other(socket_path());
    ASSERT_TRUE(other.connected());
    auto welcome = other.hello(hello("reconnect"), 20s);
    ASSERT_TRUE(welcome) << host_log();
    EXPECT_FALSE(welcome->accepted) << host_log();
  }
};

TEST_F(UiHostBounds, AnAnnouncedFrameHoldsNoMemoryUntilItsBytesCome) {
  Process& host = start_host();
  UiClient app(socket_path());
  ASSERT_TRUE(app.connected());
  auto welcome = app.hello(hello(), 20s);
  ASSERT_TRUE(welcome && welcome->accepted) << host_log();
  // Once warm (one refused hello), the host's memory is the baseline.
  second_connection_answers();
  const long before = status_kib(host.pid(), "VmRSS:");
  ASSERT_GT(before, 0);

  // The largest frame announced, its kind byte, then the first byte of its payload once the host
  // has taken in the header, then silence. The host reads that byte into whatever it made ready for
  // the payload, so once it has taken the byte in, it has made it ready.
  ASSERT_TRUE(app.send_raw(le32(wire::kMaxFrameLength) + '\x01'));
  ASSERT_TRUE(host_took_everything(app)) << host_log();
  ASSERT_TRUE(app.send_raw("["));
  ASSERT_TRUE(host_took_everything(app)) << host_log();
  const long after = status_kib(host.pid(), "VmRSS:");
  EXPECT_LT(after - before, 1024) << "VmRSS " << before << " KiB before, " << after << " KiB after";
  RecordProperty("rss_growth_kib", static_cast<int>(after - before));
}

TEST_F(UiHostBounds, SixtyFourMebibytesOfTinyValuesAreRefusedWithinTwiceTheirSize) {
  Process& host = start_host();
  UiClient app(socket_path());
  ASSERT_TRUE(app.connected());
  auto welcome = app.hello(hello(), 20s);
  ASSERT_TRUE(welcome && welcome->accepted) << host_log();
  second_connection_answers();
  const std::size_t size = wire::kMaxFrameLength - 1;
  const std::string text = zeros_text(size);
  ASSERT_EQ(text.size(), size);
  const std::string frame = le32(wire::kMaxFrameLength) + '\x01' + text;
  const long peak_before = status_kib(host.pid(), "VmHWM:");
  ASSERT_GT(peak_before, 0);

  // As a hello on a new connection: closed at its header, without a welcome.
  {
    UiClient greeter(socket_path());
    ASSERT_TRUE(greeter.connected());
    std::thread writer([&] { (void)greeter.send_raw(frame); });
    const ReadResult got = greeter.read(20s);
    writer.join();
    EXPECT_TRUE(std::holds_alternative<ReadEnd>(got) || std::holds_alternative<ReadFailure>(got))
        << got.index();
  }
  second_connection_answers();
  const long peak_after_hello = status_kib(host.pid(), "VmHWM:");
  EXPECT_LT(peak_after_hello - peak_before, 1024)
      << "VmHWM " << peak_before << " KiB before, " << peak_after_hello << " KiB after";

  // As a message of the linked app: read, refused by the JSON reader's bound, the app stays linked.
  ASSERT_TRUE(app.send_raw(frame));
  EXPECT_TRUE(host_main_test::wait_count(folders_.headless_log(),
                                         "unreadable message: the JSON holds too many values for its length: ",
                                         1, 60s))
      << host_log().substr(0, 4000);
  const long peak_after = status_kib(host.pid(), "VmHWM:");
  EXPECT_LT(peak_after - peak_before, static_cast<long>(2 * size / 1024))
      << "VmHWM " << peak_before << " KiB before, " << peak_after << " KiB after";
  RecordProperty("hwm_growth_kib", static_cast<int>(peak_after - peak_before));
  second_connection_answers();
}

}  // namespace
}  // namespace pellora::ui_test
