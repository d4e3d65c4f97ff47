// The device link end to end on loopback: the host's app listener in this process on a core with a
// real keeper and bash, a gate played by the test (its header line on a raw socket) and a device
// played by a Beast WebSocket client on the same socket.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <functional>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/debug_log.h"
#include "host/core/host_core.h"
#include "host/devices/app_listener.h"
#include "host/devices/device_intake.h"
#include "host/devices/frame_limit.h"
#include "host/records/random_token.h"
#include "host/store/state_store.h"
#include "host/remote/remote_clients.h"
#include "host/road/notice_outbox.h"
#include "host/core/named_lock.h"
#include "host/desktop/desktop_broadcasts.h"
#include "host/view/desktop_view.h"
#include "host/view/snapshot.h"
#include "host/view/sweeps.h"
#include "ops_fixture.h"
#include "raw_frames.h"

namespace pellora::devices_test {
namespace {

using raw_frames::close_code;
using raw_frames::frame_head;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "gate-secret-for-tests";
// A device key made with ssh-keygen -t ed25519, and what ssh-keygen -lf prints for it.
constexpr const char* kDeviceKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINaQmwLE2McCUNHiDtRHaDaE9HQrUoxD5WogyN6ILkGm";
constexpr const char* kDeviceFingerprint = "SHA256:9RRbtpV89x9K9Y7cbTTDvLT8t2QJ+I7xIs6/JTNaKZA";

std::string header_line(const std::string& key, const std::string& public_key, bool pairing,
                        const std::string& secret = kSecret) {
  json h = {{"v", 1}, {"secret", secret}, {"key", key}, {"publicKey", public_key}, {"via", "lan"}};
  if (pairing) h["pairing"] = true;
  return h.dump() + "\n";
}

std::string inflate_raw(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out(in.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  EXPECT_EQ(rc, Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Sets a receive deadline on a blocking socket: a read that waits longer fails.
void receive_deadline(int fd, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The gate's side of one connection: a raw socket that wrote the header line. A receive buffer
// size (0: the system's) is set before the connection, so it bounds what the host can have on the
// way to a device that reads nothing.
tcp::socket gate_connect(asio::io_context& io, std::uint16_t port, const std::string& first_bytes,
                         int receive_buffer = 0) {
  tcp::socket s(io);
  s.open(tcp::v4());
  if (receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  receive_deadline(s.native_handle(), 60s);
  if (!first_bytes.empty()) asio::write(s, asio::buffer(first_bytes));
  return s;
}

// What a raw connection gets until the host ends it (or the deadline).
std::string read_to_end(tcp::socket& s) {
  std::string all;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    all.append(buf, n);
  }
  return all;
}

// Whether the host ended the connection (end of stream or reset) within the deadline; what came
// before is dropped.
bool ended_by_host(tcp::socket& s, std::chrono::milliseconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno == ECONNRESET) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
  }
}

// The device's side of a WebSocket written by hand after the gate's header: the upgrade and its
// answer, so that a test can then write frames byte by byte.
tcp::socket raw_websocket(asio::io_context& io, std::uint16_t port, const std::string& header) {
  static const std::string kUpgrade =
      "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  auto s = gate_connect(io, port, header + kUpgrade);
  // Byte by byte to the blank line: nothing after the answer's head is taken.
  std::string head;
  char c = 0;
  while (head.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1)) == 1) head += c;
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  return s;
}

// The status code of the close frame the host sends on `s` within the time (see close_code).
std::optional<unsigned> close_code(tcp::socket& s, std::chrono::milliseconds within = 10s) {
  return close_code(s.native_handle(), within);
}

// A device: the header, then a WebSocket on the same socket.
class Device {
 public:
  Device(std::uint16_t port, const std::string& header, const std::string& target = "/",
         int receive_buffer = 0)
      : ws_(gate_connect(io_, port, header, receive_buffer)) {
    ws_.handshake("127.0.0.1", target);
    // One frame per message, whatever its size.
    ws_.auto_fragment(false);
    // A session's buffer may be long.
    ws_.read_message_max(std::size_t{64} << 20);
  }

  void send(const json& message) { send_text(message.dump()); }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  // One text message in frames of these sizes; false when the host cut the link while it was sent.
  bool send_frames(const std::string& text, const std::vector<std::size_t>& sizes) {
    ws_.text(true);
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      boost::system::error_code ec;
      ws_.write_some(i + 1 == sizes.size(), asio::buffer(text.data() + at, sizes[i]), ec);
      if (ec) return false;
      at += sizes[i];
    }
    return true;
  }

  // The next message, inflated when it came as a binary frame; none at the end.
  std::optional<json> next() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      ended_ = ec;
      return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    last_binary_ = !ws_.got_text();
    if (last_binary_) text = inflate_raw(text);
    last_text_ = text;
    return json::parse(text);
  }

  // Messages until one of this type (the others are kept in `seen`).
  std::optional<json> next_of(const std::string& type) {
    while (auto m = next()) {
      if (m->value("type", "") == type) return m;
      seen.push_back(*m);
    }
    return std::nullopt;
  }

  // Reads at least `bytes` of message payload, whole messages or a part of one; the number of
  // messages of this type read to their end, none when the link ended.
  std::optional<std::size_t> read_payload(std::size_t bytes, const std::string& type) {
    std::size_t whole = 0;
    while (bytes > 0) {
      const auto n = read_part(type, whole);
      if (!n) return std::nullopt;
      bytes -= std::min(bytes, *n);
    }
    return whole;
  }
  // Reads the rest of a message begun by read_payload; the number of messages of this type read to
  // their end (0 or 1), none when the link ended.
  std::optional<std::size_t> finish_message(const std::string& type) {
    std::size_t whole = 0;
    while (!head_.empty() && !ws_.is_message_done()) {
      if (!read_part(type, whole)) return std::nullopt;
    }
    return whole;
  }

  beast::error_code ended() const { return ended_; }
  bool last_binary() const { return last_binary_; }
  // The last message's text as it came (inflated).
  const std::string& last_text() const { return last_text_; }
  std::vector<json> seen;

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  // Reads a part of a message; counts it in `whole` when it ends a message of this type.
  std::optional<std::size_t> read_part(const std::string& type, std::size_t& whole) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    const std::size_t n = ws_.read_some(buffer, 64 * 1024, ec);
    if (ec) {
      ended_ = ec;
      return std::nullopt;
    }
    if (head_.size() < 64) {
      head_ += beast::buffers_to_string(buffer.data()).substr(0, 64 - head_.size());
    }
    if (ws_.is_message_done()) {
      if (head_.starts_with("{\"type\":\"" + type + "\"")) ++whole;
      head_.clear();
    }
    return n;
  }

  beast::error_code ended_;
  bool last_binary_ = false;
  std::string last_text_;
  std::string head_;  // the start of a message read in parts, until its end
};

class DeviceLinkTest : public session_ops_test::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // Only the connections the tests open are in the registry.
    remote::remote_client_forget(*core_, "c-device");
    device_.reset();
    saved_limits_ = devices::app_listener_limits();
    // A real state file, so that pairing and unpairing save.
    std::filesystem::create_directories(folders_->base() + "/data");
    state::StoreOptions options;
    options.key_file = folders_->base() + "/data/state.key";
    auto store = state::store_load_state(folders_->base() + "/data/pellora.json", options);
    ASSERT_TRUE(store) << store.error();
    {
      host::NamedGuard guard(core_->desktop_state_lock);
      auto& kept = core_->desktop_state.store;
      kept.path = store->path;
      kept.sealer = store->sealer;
    }
    core_->gate_secret = kSecret;
    core_->clock = [this] { return now_ms_.load(); };
    // The monotonic clock runs as the system's until a test stops it (then only the test moves it).
    core_->monotonic_now = [this] {
      const auto stopped = mono_stopped_at_.load();
      return stopped != 0 ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stopped))
                          : std::chrono::steady_clock::now();
    };
    auto port = devices::remote_app_listener_start(core_);
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void TearDown() override {
    remote::remote_clients_close_all(*core_);
    devices::app_listener_limits() = saved_limits_;
    OpsTest::TearDown();
  }

  void store_device(const std::string& id) {
    host::NamedGuard guard(core_->desktop_state_lock);
    state::StoredDevice device;
    device.entry.id = id;
    device.entry.name = "Phone";
    device.entry.platform = "android";
    device.entry.key_fingerprint = kDeviceFingerprint;
    device.public_key = kDeviceKey;
    core_->desktop_state.store.state.devices.push_back(device);
  }

  void add_grant(const std::string& token, std::int64_t expiry) {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.pairing_grants[token] = expiry;
  }
  bool grant_left(const std::string& token) {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.pairing_grants.count(token) != 0;
  }

  json pair_message(const std::string& token) {
    return {{"type", "pair"},
            {"requestId", "p1"},
            {"token", token},
            {"device", {{"id", "dev-new"}, {"name", "New phone"}, {"platform", "android"}}}};
  }

  void stop_monotonic_clock() {
    mono_stopped_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
  }
  void advance_monotonic_clock(std::chrono::milliseconds d) {
    mono_stopped_at_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

  // The client id of the only connection in the registry.
  std::string only_client() {
    host::NamedGuard guard(core_->remote_clients_lock);
    EXPECT_EQ(core_->remote_clients.by_client_id.size(), 1u);
    return core_->remote_clients.by_client_id.empty() ? std::string()
                                                      : core_->remote_clients.by_client_id.begin()->first;
  }

  // The device queues' stall is timed by a clock that only the test moves; it counts its readings
  // (the queue reads it to stamp a write, and to judge an offer past the cap).
  void stop_queue_clock() {
    devices::app_listener_limits().queue_clock = [this] {
      ++queue_clock_reads_;
      return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(queue_now_.load()));
    };
  }
  void advance_queue_clock(std::chrono::milliseconds d) {
    queue_now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }
  // Whether the clock is read again after `reads` readings, within 10 s.
  bool wait_queue_clock_read(std::uint64_t reads) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queue_clock_reads_.load() <= reads) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::uint16_t port_ = 0;
  std::atomic<std::chrono::steady_clock::rep> queue_now_{0};
  std::atomic<std::uint64_t> queue_clock_reads_{0};
  std::atomic<std::int64_t> now_ms_{1'700'000'000'000};
  std::atomic<std::chrono::steady_clock::rep> mono_stopped_at_{0};
  devices::AppListenerLimits saved_limits_;
};

TEST_F(DeviceLinkTest, IntakeAnswersRefusalsAndKeepsTheLink) {
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
  d.send_text("{not json");
  auto bad = d.next();
  ASSERT_TRUE(bad);
  EXPECT_EQ(d.last_text(), R"({"type":"error","code":"BAD_MESSAGE","message":"The message could not be parsed."})");

  d.send({{"type", "ping"}});
  auto ping = d.next();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->value("code", ""), "AUTH_REQUIRED");
  EXPECT_FALSE(ping->contains("requestId"));

  d.send({{"type", "snapshot.request"}, {"requestId", "s1"}});
  auto snap = d.next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->value("code", ""), "AUTH_REQUIRED");
  EXPECT_EQ(snap->value("requestId", ""), "s1");

  d.send({{"type", "host.bind.request"}, {"requestId", "b0"}, {"bindCode", "bnd_x"}});
  EXPECT_EQ(d.next()->value("code", ""), "BIND_DENIED");
  d.send({{"type", "device.unpair"}, {"requestId", "u0"}});
  EXPECT_EQ(d.next()->value("code", ""), "AUTH_REQUIRED");

  // A pairing connection is never matched by its key, even when a device holds it.
  store_device("dev-old");
  d.send({{"type", "auth"}, {"requestId", "a1"}});
  auto denied = d.next();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->value("code", ""), "AUTH_DENIED");
  EXPECT_EQ(denied->value("message", ""), "This device is no longer authorized.");

  // A grant one millisecond past its expiry is refused and spent.
  add_grant("late", now_ms_ - 1);
  d.send(pair_message("late"));
  auto late = d.next();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value("code", ""), "PAIRING_DENIED");
  EXPECT_EQ(late->value("message", ""),
            "This pairing QR is no longer valid. Reopen the desktop pairing window and scan the new QR.");
  EXPECT_FALSE(grant_left("late"));

  // A grant that expires this very millisecond pairs, and is spent too.
  const auto writes = core_->devices.gate_access_file_writes.load();
  add_grant("now", now_ms_);
  d.send(pair_message("now"));
  auto paired = d.next_of("pair.accepted");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->value("requestId", ""), "p1");
  EXPECT_TRUE(paired->contains("snapshot"));
  EXPECT_FALSE(grant_left("now"));
  EXPECT_GT(core_->devices.gate_access_file_writes.load(), writes);
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto& devices = core_->desktop_state.store.state.devices;
    // The new pairing replaced the row that held the same key.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].entry.id, "dev-new");
    EXPECT_EQ(devices[0].entry.key_fingerprint, kDeviceFingerprint);
  }

  d.send({{"type", "host.bind.request"}, {"requestId", "b1"}, {"bindCode", "bnd_"}});
  auto bind = d.next_of("error");
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->value("code", ""), "COMMAND_FAILED");
  d.send({{"type", "host.bind.request"}, {"requestId", "b2"}, {"bindCode", "bnd_" + std::string(125, 'x')}});
  EXPECT_EQ(d.next_of("error")->value("code", ""), "BIND_INVALID");

  d.send({{"type", "notice.enabled"}, {"requestId", "n1"}, {"target", "Desktop"}, {"enabled", false}});
  auto target = d.next_of("error");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->value("message", ""), "Unknown completion notice target: Desktop.");
  EXPECT_EQ(target->value("requestId", ""), "n1");

  std::vector<std::string> paths(300, "~");
  paths[1] = "  ";
  d.send({{"type", "files.exists"}, {"requestId", "f1"}, {"paths", paths}});
  auto exists = d.next_of("files.existence");
  ASSERT_TRUE(exists);
  ASSERT_EQ((*exists)["exists"].size(), 256u);
  EXPECT_TRUE((*exists)["exists"][0].get<bool>());
  EXPECT_FALSE((*exists)["exists"][1].get<bool>());

  // Unpairing answers ok first, then device.removed, then the host closes the link.
  d.send({{"type", "device.unpair"}, {"requestId", "u1"}});
  auto ok = d.next_of("ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value("requestId", ""), "u1");
  EXPECT_TRUE(d.next_of("device.removed"));
  EXPECT_FALSE(d.next());
  EXPECT_EQ(d.ended(), websocket::error::closed);
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_TRUE(core_->desktop_state.store.state.devices.empty());
}

TEST_F(DeviceLinkTest, PairingWithAForeignKeyLeavesTheGrant) {
  // The header's fingerprint is not that of its public key.
  Device d(port_, header_line("SHA256:someoneelse", kDeviceKey, true));
  add_grant("g", now_ms_ + 60'000);
  d.send(pair_message("g"));
  auto refused = d.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("code", ""), "PAIRING_DENIED");
  EXPECT_EQ(refused->value("message", ""),
            "This pairing could not be verified. Scan the desktop's QR again.");
  EXPECT_TRUE(grant_left("g"));
}

TEST_F(DeviceLinkTest, FailedPairingSaveKeepsNoDevice) {
  // The state file's folder is a file: every save fails.
  const std::string blocker = folders_->base() + "/blocked";
  { std::ofstream(blocker) << "x"; }
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.path = blocker + "/pellora.json";
  }
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
  add_grant("g", now_ms_ + 60'000);
  d.send(pair_message("g"));
  auto refused = d.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("code", ""), "PAIRING_DENIED");
  EXPECT_FALSE(grant_left("g"));
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_TRUE(core_->desktop_state.store.state.devices.empty());
}

TEST_F(DeviceLinkTest, FailedSavesLeaveTheStateAsItWas) {
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  Device pairing(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
  add_grant("g", now_ms_ + 60'000);

  // The data folder is a file from here on: every save fails.
  const std::string blocker = folders_->base() + "/blocked";
  { std::ofstream(blocker) << "x"; }
  {
    host::NamedGuard guard(core_->desktop_state_lock);
    core_->desktop_state.store.path = blocker + "/pellora.json";
  }
  const auto view = [this] { return host::to_ordered_json(host::state_for_window(*core_, "client")).dump(); };
  const std::string before = view();

  struct Case {
    Device* device;
    json message;
    const char* code;
  };
  const std::vector<Case> cases = {
      {&pairing, pair_message("g"), "PAIRING_DENIED"},
      {&d, {{"type", "account-ca.set"}, {"requestId", "c1"}, {"publicKey", kDeviceKey}}, "ACCOUNT_CA_FAILED"},
      {&d, {{"type", "device.unpair"}, {"requestId", "u1"}}, "COMMAND_FAILED"},
  };
  for (const auto& c : cases) {
    const std::string type = c.message["type"];
    c.device->send(c.message);
    auto refused = c.device->next_of("error");
    ASSERT_TRUE(refused) << type;
    EXPECT_EQ(refused->value("code", ""), c.code) << type;
    EXPECT_EQ(refused->value("requestId", ""), c.message["requestId"]) << type;
    for (const auto& m : c.device->seen) {
      EXPECT_NE(m.value("type", ""), "ok") << type;
      EXPECT_NE(m.value("type", ""), "device.removed") << type;
    }
    EXPECT_EQ(view(), before) << type;
  }
  // The device that failed to unpair is still linked, authenticated and stored.
  d.send({{"type", "snapshot.request"}, {"requestId", "s1"}});
  EXPECT_TRUE(d.next_of("snapshot"));
  host::NamedGuard guard(core_->desktop_state_lock);
  const auto& st = core_->desktop_state.store.state;
  ASSERT_EQ(st.devices.size(), 1u);
  EXPECT_EQ(st.devices[0].entry.id, "dev-1");
  EXPECT_FALSE(st.account_ca.has_value());
}

// A device that turns a kind of notice off withdraws the notices of that kind waiting for any
// device, its own and the others', as the same switch in a desktop window does.
TEST_F(DeviceLinkTest, TurningNoticesOffFromADeviceWithdrawsTheQueuedOnes) {
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  // A program's notification in session "t" and a completed run in session "c", for this device
  // and for one that is away.
  const std::vector<std::string> devices = {"dev-1", "dev-2"};
  host::notices_queue_completion(*core_, devices, {"n-t", "t", "p", "Build", "a", "b", std::string("done")});
  host::notices_queue_completion(*core_, devices, {"n-c", "c", "p", "make", "a", "b", std::nullopt});
  const auto queued = [this] {
    std::vector<std::string> out;
    host::NamedGuard guard(core_->notice_outbox_lock);
    for (const auto& [device, sessions] : core_->notice_outbox.by_device) {
      for (const auto& [session, notice] : sessions) out.push_back(device + "/" + session);
    }
    return out;
  };
  const auto settings = [this] {
    host::NamedGuard guard(core_->desktop_state_lock);
    return core_->desktop_state.store.state.settings;
  };

  // The answer is the snapshot that carries the request's id (the broadcast ones carry none).
  const auto answered = [&d](const std::string& request_id) {
    while (auto m = d.next_of("snapshot")) {
      if (m->value("requestId", "") == request_id) return true;
    }
    return false;
  };

  d.send({{"type", "notice.terminal"}, {"requestId", "n1"}, {"enabled", false}});
  ASSERT_TRUE(answered("n1"));
  EXPECT_FALSE(settings().forward_terminal_notices);
  EXPECT_EQ(queued(), (std::vector<std::string>{"dev-1/c", "dev-2/c"}));

  d.send({{"type", "notice.enabled"}, {"requestId", "n2"}, {"target", "mobile"}, {"enabled", false}});
  ASSERT_TRUE(answered("n2"));
  EXPECT_FALSE(settings().mobile_completion_notice_enabled);
  EXPECT_TRUE(queued().empty());

  // Both settings reached the state file.
  std::ifstream in(folders_->base() + "/data/pellora.json");
  const json stored = json::parse(in)["settings"];
  EXPECT_EQ(stored["forwardTerminalNotices"], false);
  EXPECT_EQ(stored["mobileCompletionNoticeEnabled"], false);
}

TEST_F(DeviceLinkTest, AuthPairAndLeavingRaceBroadcastsInLockOrder) {
  // A lock taken against the order ends the process, which fails this test.
  const bool checks_were = host::named_lock_rank_checks();
  host::named_lock_set_rank_checks(true);
  store_device("dev-1");
  std::atomic<bool> stop{false};
  std::thread broadcasts([&] {
    while (!stop) {
      sessions::broadcast_desktop_state(*core_);
      (void)host::state_build_snapshot(*core_);
      (void)host::state_for_window(*core_, "client");
    }
  });
  const auto guarded = [](const std::function<void()>& body) {
    return [body] {
      try {
        body();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    };
  };
  for (int round = 0; round < 20; ++round) {
    const std::string token = "g" + std::to_string(round);
    add_grant(token, now_ms_ + 60'000);
    // One device authenticates, another pairs, and each goes (its link unregistered) as soon as
    // it was answered, while the next round starts.
    std::thread auth(guarded([&] {
      Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false),
               "/?auth=" + state::base64url_encode(json{{"type", "auth"}, {"requestId", "a"}}.dump()));
      EXPECT_TRUE(d.next_of("auth.accepted"));
    }));
    std::thread pair(guarded([&] {
      Device p(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
      // Paired again under the id it had, so the other device's row stays.
      json message = pair_message(token);
      message["device"]["id"] = "dev-1";
      p.send(message);
      EXPECT_TRUE(p.next_of("pair.accepted"));
    }));
    auth.join();
    pair.join();
  }
  stop = true;
  broadcasts.join();
  host::named_lock_set_rank_checks(checks_were);
}

TEST_F(DeviceLinkTest, HeaderAndSniffSortConnections) {
  asio::io_context io;
  {
    // 4096 bytes without a line feed: closed at once, well before the header deadline.
    devices::app_listener_limits().header_deadline = 60s;
    auto s = gate_connect(io, port_, std::string(4096, 'x'));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_to_end(s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  {
    // A header of 4095 bytes plus its line feed is read whole; a plain request then gets 404.
    std::string h = header_line(kDeviceFingerprint, kDeviceKey, false);
    h.pop_back();
    h.insert(h.size() - 1, std::string(4095 - h.size(), ' '));
    ASSERT_EQ(h.size(), 4095u);
    auto s = gate_connect(io, port_, h + "\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(read_to_end(s).rfind("HTTP/1.1 404", 0), 0u);
  }
  for (const std::string& bad : {header_line(kDeviceFingerprint, kDeviceKey, false, "gate-secret-for-testz"),
                                 header_line(kDeviceFingerprint, kDeviceKey, false, "gate-secret-for-tests!"),
                                 header_line("sha256:x", kDeviceKey, false)}) {
    auto s = gate_connect(io, port_, bad + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_end(s), "") << bad;
  }
  {
    // "upgrade:websocket" without the space is no upgrade.
    auto s = gate_connect(io, port_,
                          header_line(kDeviceFingerprint, kDeviceKey, false) +
                              "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nupgrade:websocket\r\n\r\n");
    EXPECT_EQ(read_to_end(s).rfind("HTTP/1.1 404", 0), 0u);
  }
  devices::app_listener_limits().header_deadline = 300ms;
  devices::app_listener_limits().sniff_deadline = 300ms;
  {
    // Silence before the header closes at its deadline.
    auto s = gate_connect(io, port_, "");
    EXPECT_EQ(read_to_end(s), "");
  }
  {
    // Silence after the header goes to the file road at the sniff deadline.
    auto s = gate_connect(io, port_, header_line(kDeviceFingerprint, kDeviceKey, false));
    EXPECT_EQ(read_to_end(s).rfind("HTTP/1.1 404", 0), 0u);
  }
  {
    // An empty gate secret admits nobody.
    core_->gate_secret.clear();
    auto s = gate_connect(io, port_, header_line(kDeviceFingerprint, kDeviceKey, false, "") + "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_to_end(s), "");
    core_->gate_secret = kSecret;
  }
}

TEST_F(DeviceLinkTest, AuthenticatedDeviceTypesIntoARealShell) {
  store_device("dev-1");
  const std::string auth = json{{"type", "auth"}, {"requestId", "q1"}}.dump();
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false),
           "/?z=deflate&auth=" + state::base64url_encode(auth));
  auto accepted = d.next_of("auth.accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->value("requestId", ""), "q1");
  // The same auth over the socket is not handled twice.
  d.send({{"type", "auth"}, {"requestId", "q1"}});
  d.send({{"type", "terminal.openAtPath"}, {"requestId", "o1"}, {"path", project_.path},
          {"cols", 100}, {"rows", 30}});
  auto opened = d.next_of("terminal.opened");
  ASSERT_TRUE(opened);
  for (const auto& m : d.seen) EXPECT_NE(m.value("type", ""), "auth.accepted");
  const std::string id = (*opened)["session"].value("id", "");
  ASSERT_FALSE(id.empty());

  d.send({{"type", "session.attach"}, {"requestId", "at1"}, {"sessionId", id}, {"cols", 100},
          {"rows", 30}, {"claim", true}});
  auto buffer = d.next_of("session.buffer");
  ASSERT_TRUE(buffer);
  std::uint64_t next_offset = (*buffer)["endOffset"].get<std::uint64_t>();

  d.send({{"type", "session.input"}, {"sessionId", id}, {"data", "stty size; echo pellora-$((6*7))\r"}});
  std::string output;
  while (output.find("pellora-42") == std::string::npos) {
    auto m = d.next();
    ASSERT_TRUE(m) << "the link ended before the output came";
    if (m->value("type", "") != "session.output") continue;
    const auto offset = (*m)["offset"].get<std::uint64_t>();
    const std::string data = (*m)["data"].get<std::string>();
    if (offset + data.size() <= next_offset) continue;  // already held from the attach reply
    EXPECT_EQ(offset, next_offset);
    next_offset = offset + data.size();
    output += data;
  }
  EXPECT_NE(output.find("30 100"), std::string::npos) << output;
}

TEST_F(DeviceLinkTest, LargeMessagesGoDeflatedAsBinary) {
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false), "/any/path?z=deflate");
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  std::optional<std::string> client;
  {
    host::NamedGuard guard(core_->remote_clients_lock);
    for (const auto& [id, c] : core_->remote_clients.by_client_id) client = id;
  }
  ASSERT_TRUE(client);
  EXPECT_EQ(client->rfind("direct-", 0), 0u);
  EXPECT_EQ(client->size(), 43u);
  for (std::size_t size : {2047u, 2048u}) {
    const std::string data(size - std::string(R"({"type":"terminal.clipboard","sessionId":"s","text":""})").size(), 'a');
    remote::send_to_remote_client(*core_, *client, remote::TerminalClipboard{"s", data});
    auto m = d.next_of("terminal.clipboard");
    ASSERT_TRUE(m);
    EXPECT_EQ(d.last_text().size(), size);
    EXPECT_EQ(d.last_binary(), size >= 2048) << size;
  }
  // A binary frame that is not UTF-8 is dropped; one that is is read like a text frame.
  d.send_binary("\xff\xfe{");
  d.send_binary(json{{"type", "snapshot.request"}, {"requestId", "after"}}.dump());
  auto snap = d.next_of("snapshot");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->value("requestId", ""), "after");
  for (const auto& m : d.seen) EXPECT_NE(m.value("type", ""), "error") << m.dump();
}

TEST_F(DeviceLinkTest, ADeviceThatStopsReadingIsClosedAtTheCap) {
  devices::app_listener_limits().queue_cap = std::size_t{1} << 20;
  stop_queue_clock();
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  std::string client;
  {
    host::NamedGuard guard(core_->remote_clients_lock);
    client = core_->remote_clients.by_client_id.begin()->first;
  }
  // The device reads nothing while the host offers up to 64 MiB. Past the cap, the stall time
  // passes before each offer (while the writer still fills the socket, each write starts it
  // again).
  const std::string chunk(64 * 1024, 'y');
  for (int i = 0; i < 1024; ++i) {
    if (i >= 32) advance_queue_clock(host::kOutgoingQueueStall);
    remote::send_to_remote_client(*core_, client, remote::TerminalClipboard{"s", chunk});
    if (log().find("stopped reading") != std::string::npos) break;
  }
  EXPECT_TRUE(wait_log("client " + client + " stopped reading"));
  // What was written before the cap still arrives, then the end.
  int received = 0;
  while (d.next()) ++received;
  EXPECT_LT(received, 1024);
}

// A device that reads more slowly than the host offers is still reading: what waits passes the
// cap, the stall time passes, the device reads on, and a text offered then is taken. The device's
// receive buffer is small, so it reads more than the host can have had on the way before the clock
// moved; the offer waits until the host has noted a write since. A long text counts as read while
// its frame goes, before the whole of it has.
TEST_F(DeviceLinkTest, ADeviceThatReadsSlowlyKeepsItsLinkPastTheCap) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::size_t text_size;  // each text offered, in bytes
    std::size_t texts;      // offered before the stall
  };
  const std::vector<Case> cases = {
      {"many texts", 64 * 1024, 256},
      {"one text of 24 times the cap", 24 * kMiB, 1},
  };
  devices::app_listener_limits().queue_cap = kMiB;
  stop_queue_clock();
  store_device("dev-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false), "/", 64 * 1024);
    d.send({{"type", "auth"}, {"requestId", "a"}});
    ASSERT_TRUE(d.next_of("auth.accepted"));
    const std::string client = only_client();
    const std::string text(c.text_size, 'y');
    for (std::size_t i = 0; i < c.texts; ++i) {
      remote::send_to_remote_client(*core_, client, remote::TerminalClipboard{"s", text});
    }
    advance_queue_clock(host::kOutgoingQueueStall);
    const std::uint64_t reads = queue_clock_reads_.load();
    const auto whole = d.read_payload(10 * kMiB, "terminal.clipboard");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(wait_queue_clock_read(reads)) << "no write noted since the clock moved";
    // Still reading: a text offered now is taken, and the device gets everything.
    remote::send_to_remote_client(*core_, client, remote::OkReply{"after"});
    const auto finished = d.finish_message("terminal.clipboard");
    ASSERT_TRUE(finished);
    auto after = d.next_of("ok");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->value("requestId", ""), "after");
    const auto clipboards = std::count_if(d.seen.begin(), d.seen.end(), [](const json& m) {
      return m.value("type", "") == "terminal.clipboard";
    });
    EXPECT_EQ(*whole + *finished + static_cast<std::size_t>(clipboards), c.texts);
    EXPECT_EQ(log().find("stopped reading"), std::string::npos) << log();
    EXPECT_EQ(only_client(), client);
    remote::remote_clients_close_all(*core_);
    EXPECT_FALSE(d.next());
  }
}

TEST_F(DeviceLinkTest, ACloseRequestDeliversWhatIsQueuedFirst) {
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  std::string client;
  {
    host::NamedGuard guard(core_->remote_clients_lock);
    client = core_->remote_clients.by_client_id.begin()->first;
  }
  std::function<void()> close;
  {
    host::NamedGuard guard(core_->remote_clients_lock);
    close = core_->remote_clients.by_client_id.begin()->second.close;
  }
  for (int i = 0; i < 3; ++i) remote::send_to_remote_client(*core_, client, remote::OkReply{std::to_string(i)});
  close();
  for (int i = 0; i < 3; ++i) {
    auto m = d.next_of("ok");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->value("requestId", ""), std::to_string(i));
  }
  EXPECT_FALSE(d.next());
  EXPECT_EQ(d.ended(), websocket::error::closed);
  EXPECT_TRUE(wait_model([&](const host::DesktopState&) {
    host::NamedGuard guard(core_->remote_clients_lock);
    return core_->remote_clients.by_client_id.empty();
  }));
}

TEST_F(DeviceLinkTest, AStalledHandshakeIsClosedAtItsDeadline) {
  devices::app_listener_limits().header_deadline = 60s;
  devices::app_listener_limits().sniff_deadline = 60s;
  devices::app_listener_limits().handshake_deadline = 300ms;
  asio::io_context io;
  // The upgrade header sorts the connection; the head's blank line never comes.
  auto s = gate_connect(io, port_,
                        header_line(kDeviceFingerprint, kDeviceKey, false) +
                            "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n");
  EXPECT_TRUE(ended_by_host(s, 30s));
  EXPECT_TRUE(wait_model([&](const host::DesktopState&) {
    host::NamedGuard guard(core_->remote_clients_lock);
    return core_->remote_clients.by_client_id.empty();
  }));
}

TEST_F(DeviceLinkTest, AnUnmaskedFrameEndsTheLink) {
  // The device's side played on a raw socket: the upgrade by hand, then one frame as written here.
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const std::string text = R"({"type":"ping"})";
  auto frame = [&](bool masked) {
    std::string f = "\x81";
    f += static_cast<char>((masked ? 0x80 : 0x00) | text.size());
    if (!masked) return f + text;
    const std::string key = "\x11\x22\x33\x44";
    f += key;
    for (std::size_t i = 0; i < text.size(); ++i) f += static_cast<char>(text[i] ^ key[i % 4]);
    return f;
  };
  asio::io_context io;
  for (bool masked : {true, false}) {
    auto s = gate_connect(io, port_, header_line(kDeviceFingerprint, kDeviceKey, true) + upgrade);
    asio::streambuf head;
    asio::read_until(s, head, "\r\n\r\n");
    asio::write(s, asio::buffer(frame(masked)));
    if (masked) {
      // Answered: AUTH_REQUIRED, as a text frame the host wrote unmasked.
      std::string got(head.size(), '\0');
      asio::buffer_copy(asio::buffer(got), head.data());
      got = got.substr(got.find("\r\n\r\n") + 4);
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      char buf[512];
      while (got.find("AUTH_REQUIRED") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      }
      ASSERT_NE(got.find("AUTH_REQUIRED"), std::string::npos);
      EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x81);
    } else {
      EXPECT_TRUE(ended_by_host(s, 30s));
    }
  }
}

TEST(FrameLengthScannerTest, FollowsFramesByteByByteAndInOneGo) {
  // Masked client frames: a header, its extended length, the mask key, the payload.
  auto frame = [](std::uint64_t length, bool fin) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0x00) | 0x01);
    if (length < 126) {
      f += static_cast<char>(0x80 | length);
    } else if (length <= 0xFFFF) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(length >> 8);
      f += static_cast<char>(length & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int k = 7; k >= 0; --k) f += static_cast<char>((length >> (8 * k)) & 0xFF);
    }
    f += std::string(4, '\x5a');
    return f + std::string(length, 'p');
  };
  struct Case {
    std::vector<std::uint64_t> lengths;
    bool ok;
  };
  const std::uint64_t limit = 70'000;  // past the 16-bit lengths
  const std::vector<Case> cases = {
      {{0, 5, 125, 126, 65535, 65536, limit}, true},
      {{0, 0, 0}, true},
      {{5, limit + 1}, false},
      {{126, 65535, limit + 1, 3}, false},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) bytes += frame(c.lengths[i], i + 1 == c.lengths.size());
    devices::FrameLengthScanner whole(limit);
    EXPECT_EQ(whole.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), c.ok);
    devices::FrameLengthScanner piecewise(limit);
    bool ok = true;
    for (char b : bytes) ok = piecewise.feed(reinterpret_cast<const unsigned char*>(&b), 1) && ok;
    EXPECT_EQ(ok, c.ok) << c.lengths.size();
  }
}

TEST_F(DeviceLinkTest, AFrameOverSixteenMebibytesEndsTheLink) {
  ASSERT_EQ(devices::app_listener_limits().frame_max, std::size_t{16} << 20);
  const std::size_t limit = devices::app_listener_limits().frame_max;
  // A snapshot request of the given length (the padding is a key the reader skips): answered with
  // the snapshot, now that the device has authenticated (before, such lengths are refused at once).
  auto request = [](const std::string& request_id, std::size_t length) {
    std::string text = R"({"type":"snapshot.request","requestId":")" + request_id + R"(","pad":")";
    text += std::string(length - text.size() - 2, 'x');
    return text + "\"}";
  };
  // The answer to the request, skipping the snapshots the host pushes unasked (they carry no id).
  auto answer_to = [](Device& d, const std::string& request_id) {
    while (auto m = d.next_of("snapshot")) {
      if (m->value("requestId", "") == request_id) return true;
    }
    return false;
  };
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  // A frame of exactly the limit is read.
  ASSERT_TRUE(d.send_frames(request("whole", limit), {limit}));
  EXPECT_TRUE(answer_to(d, "whole"));
  // The limit is per frame: a longer message in two frames under it is read too.
  const std::size_t half = limit / 2 + 1024;
  ASSERT_TRUE(d.send_frames(request("halves", 2 * half), {half, half}));
  EXPECT_TRUE(answer_to(d, "halves"));
  // One byte more in a single frame ends the link without an answer.
  (void)d.send_frames(request("over", limit + 1), {limit + 1});
  EXPECT_FALSE(answer_to(d, "over"));
  EXPECT_NE(d.ended(), websocket::error::closed);
  EXPECT_TRUE(wait_model([&](const host::DesktopState&) {
    host::NamedGuard guard(core_->remote_clients_lock);
    return core_->remote_clients.by_client_id.empty();
  }));
}

// Until a device has paired or authenticated, a message longer than the small bound is refused at
// the header of the frame that would carry it past the bound, before a byte of that frame is sent;
// a message of exactly the bound is read. Pairing and authenticating lift the bound.
TEST_F(DeviceLinkTest, BeforeAuthenticationALongMessageIsRefusedAtItsHeader) {
  const std::size_t bound = devices::app_listener_limits().unauthenticated_message_max;
  ASSERT_EQ(bound, std::size_t{16} << 10);
  const auto padded = [](const std::string& type, std::size_t length) {
    std::string text = R"({"type":")" + type + R"(","requestId":"r","pad":")";
    text += std::string(length - text.size() - 2, 'x');
    return text + "\"}";
  };
  {
    // At the bound: read and answered.
    Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
    ASSERT_TRUE(d.send_frames(padded("snapshot.request", bound), {bound}));
    auto answer = d.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->value("code", ""), "AUTH_REQUIRED");
  }
  struct Case {
    std::string name;
    // Frames sent whole, then the header alone of one more frame.
    std::vector<std::size_t> whole;
    std::uint64_t last;
    // The close frame's code: 1009 "message too big"; 0 where a frame over the frame limit ends the
    // link without one.
    unsigned code;
  };
  const std::vector<Case> cases = {
      {"one byte over in one frame", {}, bound + 1, 1009},
      {"one byte over in the second frame", {bound / 2}, bound / 2 + 1, 1009},
      {"a frame of 16 MiB", {}, std::uint64_t{16} << 20, 1009},
      {"a frame of 64 MiB", {}, std::uint64_t{64} << 20, 0},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = raw_websocket(io, port_, header_line(kDeviceFingerprint, kDeviceKey, true));
    for (std::size_t i = 0; i < c.whole.size(); ++i) {
      asio::write(s, asio::buffer(frame_head(c.whole[i], false, i > 0) + std::string(c.whole[i], 'x')));
    }
    asio::write(s, asio::buffer(frame_head(c.last, true, !c.whole.empty())));
    EXPECT_EQ(close_code(s), c.code);
  }
  EXPECT_TRUE(wait_model([&](const host::DesktopState&) {
    host::NamedGuard guard(core_->remote_clients_lock);
    return core_->remote_clients.by_client_id.empty();
  }));

  // Once paired, or authenticated, a connection sends longer messages.
  store_device("dev-1");
  add_grant("g", now_ms_ + 60'000);
  Device paired(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
  paired.send(pair_message("g"));
  ASSERT_TRUE(paired.next_of("pair.accepted"));
  Device authenticated(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  authenticated.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(authenticated.next_of("auth.accepted"));
  for (Device* d : {&paired, &authenticated}) {
    const std::size_t length = std::size_t{1} << 20;
    ASSERT_TRUE(d->send_frames(padded("snapshot.request", length), {length}));
    bool answered = false;
    while (auto m = d->next_of("snapshot")) {
      if ((answered = m->value("requestId", "") == "r")) break;
    }
    EXPECT_TRUE(answered);
  }
}

// A connection that sent three refused pair messages is closed after the third refusal: a fourth,
// with a grant that is open, pairs nothing and leaves the grant unused.
TEST_F(DeviceLinkTest, ThreeRefusedPairingsCloseTheLink) {
  add_grant("open-grant", now_ms_ + 60'000);
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
  for (int i = 0; i < 3; ++i) {
    d.send(pair_message("guess-" + std::to_string(i)));
    auto refused = d.next_of("error");
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->value("code", ""), "PAIRING_DENIED") << i;
  }
  (void)d.send_frames(pair_message("open-grant").dump(), {pair_message("open-grant").dump().size()});
  while (auto m = d.next()) {
    ASSERT_NE(m->value("type", ""), "pair.accepted") << m->dump();
  }
  EXPECT_EQ(d.ended(), websocket::error::closed);
  EXPECT_TRUE(grant_left("open-grant"));
  host::NamedGuard guard(core_->desktop_state_lock);
  EXPECT_TRUE(core_->desktop_state.store.state.devices.empty());
}

// A device id is 1 to 128 letters, digits, '.', '_' or '-': any other is refused at pairing with a
// sentence saying so, before its grant is spent or anything is stored.
TEST_F(DeviceLinkTest, PairingTakesOnlyPlainDeviceIds) {
  struct Case {
    std::string name;
    std::string id;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a line break and a key after it", "phone\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK pellora:x", false},
      {"a carriage return", "phone\r", false},
      {"empty", "", false},
      {"129 characters", std::string(129, 'a'), false},
      {"a space", "my phone", false},
      {"a letter outside ASCII", "t\xc3\xa9l", false},
      {"a slash", "a/b", false},
      {"letters, digits and . _ -", "Pixel-8.pro_2", true},
      {"128 characters", std::string(128, 'z'), true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = "grant-" + std::to_string(++round);
    add_grant(token, now_ms_ + 60'000);
    Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, true));
    json message = pair_message(token);
    message["device"]["id"] = c.id;
    d.send(message);
    // A paired device may get the snapshot of the new device list before its answer; a refused
    // one, which has not logged in, gets its answer alone.
    auto answer = c.taken ? d.next_of("pair.accepted") : d.next();
    ASSERT_TRUE(answer);
    host::NamedGuard guard(core_->desktop_state_lock);
    const auto& devices = core_->desktop_state.store.state.devices;
    const bool stored = std::any_of(devices.begin(), devices.end(),
                                    [&](const state::StoredDevice& row) { return row.entry.id == c.id; });
    if (c.taken) {
      EXPECT_TRUE(stored);
      continue;
    }
    EXPECT_EQ(answer->value("code", ""), "PAIRING_DENIED") << answer->dump();
    EXPECT_EQ(answer->value("message", ""), devices::kBadDeviceId);
    EXPECT_EQ(answer->value("requestId", ""), "p1");
    EXPECT_FALSE(stored);
    EXPECT_TRUE(core_->desktop_state.pairing_grants.count(token));
  }
}

// Connections that say nothing wait for their header in a list of bounded length: each new one
// pushes out the one that waited longest, long before the header deadline, and a device that
// connects then links as always.
TEST_F(DeviceLinkTest, SilentConnectionsArePushedOutByNewerOnes) {
  devices::app_listener_limits().header_deadline = 120s;
  devices::app_listener_limits().pending_max = 4;
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 10; ++i) silent.push_back(gate_connect(io, port_, ""));
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ended_by_host(silent[i], 20s)) << i;
  for (int i = 6; i < 10; ++i) EXPECT_FALSE(ended_by_host(silent[i], 200ms)) << i;
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  EXPECT_TRUE(d.next_of("auth.accepted"));
  // The device's connection took the place of the oldest that was left.
  EXPECT_TRUE(ended_by_host(silent[6], 20s));
}

TEST_F(DeviceLinkTest, TracesNameTheKindsAndHoldNoSecrets) {
  store_device("dev-1");
  state::sync_debug_set(true);
  const std::string pairing_token = "pairing-token-0123456789";
  const std::string bind_code = "bnd_bind-code-0123456789";
  const std::string auth_value =
      state::base64url_encode(json{{"type", "auth"}, {"requestId", "url-auth"}, {"name", "Phone"}}.dump());
  std::string client;
  {
    Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false), "/?auth=" + auth_value);
    ASSERT_TRUE(d.next_of("auth.accepted"));
    client = only_client();
    d.send({{"type", "auth"}, {"requestId", "socket-auth"}});
    ASSERT_TRUE(d.next_of("auth.accepted"));
    d.send(pair_message(pairing_token));
    ASSERT_TRUE(d.next_of("error"));
    d.send({{"type", "host.bind.request"}, {"requestId", "b"}, {"bindCode", bind_code}});
    ASSERT_TRUE(d.next_of("error"));
    const std::string id = create(project_.id, 80, 24).value("id", "");
    // The kind is looked for in the first 64 bytes only: "type" comes first, as devices write it.
    d.send_text(R"({"type":"session.attach","requestId":"at","sessionId":")" + id +
                R"(","cols":80,"rows":24})");
    ASSERT_TRUE(d.next_of("session.buffer"));
    d.send_text(R"({"requestId":"at2","sessionId":")" + id +
                R"(","cols":80,"rows":24,"type":"session.attach"})");
    ASSERT_TRUE(d.next_of("session.buffer"));
    // A frame's line is written once the host's write of it has finished, which can come after the
    // device has read it; the device leaves only then (its close cuts a write still in progress).
    EXPECT_TRUE(wait_log_count("kind=session.buffer bytes", 2));
  }
  for (const std::string& line :
       {"open client=" + client + " key=" + kDeviceFingerprint + " via=lan handshake_ms=",
        "recv client=" + client + " kind=auth since_open_ms=",
        "recv client=" + client + " kind=session.attach since_open_ms=",
        "sent client=" + client + " kind=auth.accepted bytes=",
        "sent client=" + client + " kind=session.buffer bytes=",
        "closed client=" + client + " after_ms="}) {
    EXPECT_TRUE(wait_log(line)) << line;
  }
  // Two answers to auth went out (the URL's and the socket's); only the socket's came as a frame.
  EXPECT_TRUE(wait_log_count("kind=auth.accepted", 2));
  const std::string text = log();
  EXPECT_EQ(log_count("kind=auth.accepted"), 2u);
  EXPECT_EQ(log_count("kind=auth since_open_ms"), 1u);
  EXPECT_EQ(log_count("kind=session.attach since_open_ms"), 1u);
  EXPECT_EQ(log_count("kind=session.buffer bytes"), 2u);
  // Only the kinds listed for traces are traced.
  EXPECT_EQ(text.find("kind=pair"), std::string::npos);
  EXPECT_EQ(text.find("kind=error"), std::string::npos);
  for (const std::string& secret : {std::string(kSecret), pairing_token, bind_code, auth_value}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // With sync debug off nothing is traced.
  state::sync_debug_set(false);
  {
    Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
    d.send({{"type", "auth"}, {"requestId", "quiet"}});
    ASSERT_TRUE(d.next_of("auth.accepted"));
    client = only_client();
  }
  EXPECT_TRUE(wait_model([&](const host::DesktopState&) {
    host::NamedGuard guard(core_->remote_clients_lock);
    return core_->remote_clients.by_client_id.empty();
  }));
  EXPECT_EQ(log().find(client), std::string::npos);
}

TEST_F(DeviceLinkTest, AnyMessageKeepsTheDevicesViewportsAlive) {
  store_device("dev-1");
  Device d(port_, header_line(kDeviceFingerprint, kDeviceKey, false));
  d.send({{"type", "auth"}, {"requestId", "a"}});
  ASSERT_TRUE(d.next_of("auth.accepted"));
  const std::string id = create(project_.id, 80, 24).value("id", "");
  const auto viewer = sessions::ViewerKey::remote("dev-1");
  auto has_viewport = [&] {
    host::NamedGuard guard(core_->desktop_state_lock);
    auto s = core_->desktop_state.sessions.find(id);
    return s != core_->desktop_state.sessions.end() && s->second.viewports.count(viewer) != 0;
  };

  // From here on only the test moves the monotonic clock.
  stop_monotonic_clock();
  d.send({{"type", "session.attach"}, {"requestId", "at"}, {"sessionId", id}, {"cols", 90},
          {"rows", 20}, {"claim", true}});
  ASSERT_TRUE(d.next_of("session.buffer"));
  ASSERT_TRUE(has_viewport());

  // A message that names no session, 1.5 s after the claim, stamps the viewport...
  advance_monotonic_clock(1500ms);
  d.send({{"type", "snapshot.request"}, {"requestId", "s"}});
  ASSERT_TRUE(d.next_of("snapshot"));
  // ...so 3 s after the claim the sweep keeps it (1.5 s old)...
  advance_monotonic_clock(1500ms);
  host::viewport_sweep(*core_);
  EXPECT_TRUE(has_viewport());
  // ...and drops it once 2 s passed without a message.
  advance_monotonic_clock(600ms);
  host::viewport_sweep(*core_);
  EXPECT_FALSE(has_viewport());
}

// A file service that keeps every request it is handed, read to its end, with the device it came
// from; it answers 200.
class RecordingFileService {
 public:
  struct Request {
    std::string bytes;
    std::optional<std::string> device_id;
  };

  void install(host::HostCore& core) {
    core.devices.file_road = [this](host::HostCore&, int fd, const std::optional<std::string>& device_id) {
      {
        std::lock_guard hold(mutex_);
        ++started_;
      }
      cv_.notify_all();
      Request r{{}, device_id};
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.bytes.append(buf, static_cast<std::size_t>(n));
      }
      static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(fd, kOk.data(), kOk.size());
      ::close(fd);
      {
        std::lock_guard hold(mutex_);
        requests_.push_back(std::move(r));
      }
      cv_.notify_all();
    };
  }

  // Waits until the service was handed `n` connections in all.
  bool wait_started(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return started_ >= n; });
  }
  // The `n`-th request (from 0) once it was read to its end.
  std::optional<Request> request(std::size_t n) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, 60s, [&] { return requests_.size() > n; })) return std::nullopt;
    return requests_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t started_ = 0;
  std::vector<Request> requests_;
};

TEST_F(DeviceLinkTest, FileRequestsReachTheFileServiceIntact) {
  RecordingFileService service;
  service.install(*core_);
  store_device("dev-1");
  devices::app_listener_limits().sniff_deadline = 300ms;
  const std::string paired = header_line(kDeviceFingerprint, kDeviceKey, false);
  // A body with bytes that are not text, line ends and a blank line of its own.
  std::string body = "a\r\n\r\nb";
  for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
  const std::string post = "POST /files/upload?name=x HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Case {
    const char* what;
    std::string header;
    std::vector<std::string> pieces;  // written one after the other after the header
    bool stalls;                      // the head never ends: the sniff's deadline hands it over
    std::optional<std::string> device_id;
  };
  const std::vector<Case> cases = {
      {"in the header's packet", paired, {post}, false, "dev-1"},
      {"a pairing device", header_line(kDeviceFingerprint, kDeviceKey, true), {post}, false, std::nullopt},
      {"in pieces", paired, {"", "GET /a HT", "TP/1.1\r\nHost: h\r\n", "\r\n"}, false, "dev-1"},
      {"a stalled head", paired, {"GET /slow HTTP/1.1\r\nHost: h\r\n"}, true, "dev-1"},
  };
  asio::io_context io;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string sent;
    std::string first = c.header;
    if (!c.pieces.empty()) first += c.pieces[0];
    auto s = gate_connect(io, port_, first);
    sent += c.pieces.empty() ? "" : c.pieces[0];
    for (std::size_t k = 1; k < c.pieces.size(); ++k) {
      asio::write(s, asio::buffer(c.pieces[k]));
      sent += c.pieces[k];
    }
    if (c.stalls) {
      ASSERT_TRUE(service.wait_started(i + 1)) << c.what;
    }
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_end(s).rfind("HTTP/1.1 200 OK", 0), 0u) << c.what;
    auto got = service.request(i);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->bytes, sent) << c.what;
    EXPECT_EQ(got->device_id, c.device_id) << c.what;
  }
}

}  // namespace
}  // namespace pellora::devices_test
