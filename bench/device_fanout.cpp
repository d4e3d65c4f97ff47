// One session's output fanned out to N paired devices through the host (the registry's fan-out,
// serialising, each connection's queue and writer, Beast's WebSocket over loopback TCP, deflate when
// asked for), against a plain loop writing the same frames, encoded beforehand, to N sockets that
// the same kind of readers drain. 8 KiB chunks of terminal output; 1, 8, 32 and 64 readers;
// deflate off and on. The closing lines give each throughput ratio and deflate's size ratio.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "host/core/host_core.h"
#include "host/devices/app_listener.h"
#include "host/remote/outgoing_frame.h"
#include "host/remote/remote_clients.h"
#include "host/remote/server_message.h"
#include "terminal_text.h"

namespace {

using namespace pellora;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Serves both ends: the core gets it as its gate secret, and each client sends it in its header
// line.
constexpr const char* kSecret = "device-fanout-bench-secret";
const std::string kSession = "0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10";
constexpr std::size_t kChunkBytes = 8 << 10;
// With 8 KiB chunks, one iteration moves 16 * 8 KiB = 128 KiB of text to each device.
constexpr std::size_t kChunksPerIteration = 16;

// Counts what every reader has received, for the waits of the benchmark loop.
struct Tally {
  std::mutex mutex;
  std::condition_variable cv;
  // Grows for the whole life of the tally and is never reset, so the totals to wait for must be
  // running totals as well.
  std::uint64_t messages = 0;
  std::uint64_t wire_bytes = 0;

  void add(std::size_t bytes) {
    {
      std::lock_guard hold(mutex);
      ++messages;
      wire_bytes += bytes;
    }
    // Called after the lock is released, so that a woken waiter does not run straight into a mutex
    // that is still held.
    cv.notify_all();
  }
  void wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex);
    // The condition is checked under the lock before sleeping, so messages that arrived before
    // this call count and no wake-up is lost.
    cv.wait(lock, [&] { return messages >= total; });
  }
};

// A device's WebSocket client on its own thread, reading messages until the link ends.
class Reader {
 public:
  // The thread keeps references to this object and to the tally, so the tally must outlive the
  // reader. Both benchmarks declare it ahead of their readers for that reason.
  Reader(std::unique_ptr<websocket::stream<tcp::socket>> ws, Tally& tally)
      : ws_(std::move(ws)), thread_([this, &tally] { run(tally); }) {}
  ~Reader() {
    boost::system::error_code ec;
    // Shutting the socket down makes the blocking read in run() return with an error, which ends
    // the loop and lets the join finish. The error code is ignored because the other side may have
    // closed the link already.
    ws_->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }

 private:
  void run(Tally& tally) {
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // Returns after one complete message; n is its payload as received, without the frame
      // header. A deflated payload is counted as it is and not unpacked.
      const std::size_t n = ws_->read(buffer, ec);
      if (ec) return;
      buffer.consume(n);
      tally.add(n);
    }
  }
  // Declared ahead of the thread because members are initialised in this order: the stream must be
  // in place before run() starts using it.
  std::unique_ptr<websocket::stream<tcp::socket>> ws_;
  std::thread thread_;
};

std::shared_ptr<host::HostCore> bench_core() {
  // One host with one listener serves all the runs, so clients of an earlier run may still be
  // registered when the next one begins. A listener that cannot start ends the process, as there
  // is nothing to measure without it.
  static std::shared_ptr<host::HostCore> core = [] {
    auto c = host::host_core_new();
    c->gate_secret = kSecret;
    auto port = devices::remote_app_listener_start(c);
    if (!port) {
      std::fprintf(stderr, "%s\n", port.error().c_str());
      std::exit(1);
    }
    return c;
  }();
  return core;
}

// A single line of JSON closed by a newline, sent over the bare TCP connection before the
// WebSocket handshake. The index gives each link a key of its own.
std::string header_line(int i) {
  return nlohmann::json{{"v", 1},
                        {"secret", kSecret},
                        {"key", fmt::format("SHA256:bench-device-{}", i)},
                        {"via", "lan"}}
             .dump() +
         "\n";
}

std::vector<std::string> output_chunks() {
  std::vector<std::string> chunks;
  const std::string text = bench::terminal_text(kChunkBytes);
  for (std::size_t i = 0; i < kChunksPerIteration; ++i) chunks.push_back(text);
  return chunks;
}

void BM_HostFanout(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bool deflate = state.range(1) != 0;
  auto core = bench_core();
  // Never run, since the clients use blocking calls only. It is declared before the readers
  // because their sockets must be gone before it is destroyed.
  asio::io_context io;
  Tally tally;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < devices; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), core->app_port.load()));
    asio::write(ws->next_layer(), asio::buffer(header_line(i)));
    // The query in the target is the only thing that differs here between the runs with deflate
    // and those without.
    ws->handshake("127.0.0.1", deflate ? "/?z=deflate" : "/");
    // From here on the reader's thread owns the reading side; the benchmark does not touch the
    // stream again.
    readers.push_back(std::make_unique<Reader>(std::move(ws), tally));
  }
  // A connection registers just after its handshake's answer; once all have, each becomes a
  // device attached to the session.
  std::vector<std::string> ids;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Compares for an exact match, so it waits both for new clients still missing and for leftover
  // ones of an earlier run to disappear. The list is rebuilt on each pass, and the sleep comes
  // before the lock is taken, so the host can register clients meanwhile.
  while (ids.size() != static_cast<std::size_t>(devices) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ids.clear();
    host::NamedGuard guard(core->remote_clients_lock);
    for (const auto& [id, client] : core->remote_clients.by_client_id) ids.push_back(id);
  }
  if (ids.size() != static_cast<std::size_t>(devices)) {
    state.SkipWithError("not every device registered");
    return;
  }
  // Which link becomes which device makes no difference, because all of them are attached to the
  // same session.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    remote::remote_client_authenticate(*core, ids[i], fmt::format("dev-{}", i));
    remote::remote_client_set_attached(*core, ids[i], kSession, true);
  }

  const std::vector<std::string> chunks = output_chunks();
  std::uint64_t offset = 0;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (const auto& chunk : chunks) {
      remote::broadcast_session_output(*core, kSession, chunk, offset);
      // The offset advances once per chunk, whatever the number of devices: it is a position in
      // the session's output, not a count of bytes sent.
      offset += chunk.size();
    }
    // One message per chunk and device: 16 chunks to 8 devices add 128 to the running total.
    expected += chunks.size() * static_cast<std::uint64_t>(devices);
    // Ends the iteration only when the last reader has its last message, so delivery is timed and
    // not just queueing. It also keeps the backlog to one iteration's output.
    tally.wait_for(expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(offset * static_cast<std::uint64_t>(devices)));
  // Payload bytes received per byte of terminal text. Without deflate it lies above 1, as each
  // message carries its JSON wrapping too.
  state.counters["wire_per_text_byte"] =
      static_cast<double>(tally.wire_bytes) / static_cast<double>(offset * static_cast<std::uint64_t>(devices));
  remote::remote_clients_close_all(*core);
  // Joins the reader threads while the tally they write to still exists.
  readers.clear();
}

// A server frame (unmasked) around a payload.
std::string server_frame(const remote::OutgoingFrame& frame) {
  std::string out;
  // The high bit marks a complete, unfragmented message; the low bits say binary (2) or text (1).
  out += static_cast<char>(0x80 | (frame.binary ? 0x02 : 0x01));
  const std::size_t n = frame.payload.size();
  // WebSocket has three length forms: up to 125 in the byte itself, up to 65,535 as 126 and two
  // bytes, beyond that as 127 and eight bytes, high byte first. A payload of 8,300 (0x206C)
  // becomes 126, 0x20, 0x6C. The top bit of the length byte stays clear, which means no mask.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    // Widened to 64 bits first, because the first shift is by 56 and would be undefined on a
    // narrower size type.
    for (int k = 7; k >= 0; --k) out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xFF);
  }
  return out + frame.payload;
}

void BM_PlainFanout(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const bool deflate = state.range(1) != 0;
  asio::io_context io;
  // Port 0 lets the system pick a free one; the clients learn it from local_endpoint().
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  Tally tally;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> servers;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < devices; ++i) {
    auto client = std::make_unique<websocket::stream<tcp::socket>>(io);
    // Can finish before accept() is called on this same thread, because the kernel completes
    // connections for a listening socket by itself.
    client->next_layer().connect(acceptor.local_endpoint());
    auto server = std::make_unique<websocket::stream<tcp::socket>>(acceptor.accept());
    // Each side of the handshake blocks until the other has answered, so the two need separate
    // threads. The join has to come before the server is moved away, as the lambda refers to it.
    std::thread accepting([&] { server->accept(); });
    client->handshake("127.0.0.1", "/");
    accepting.join();
    servers.push_back(std::move(server));
    readers.push_back(std::make_unique<Reader>(std::move(client), tally));
  }
  // The same texts the host writes, framed beforehand.
  const std::vector<std::string> chunks = output_chunks();
  std::vector<std::string> frames;
  std::uint64_t offset = 0;
  for (const auto& chunk : chunks) {
    // The offsets run on within this one set of frames; each iteration then sends the same set
    // again, which the readers do not notice since they only count.
    const std::string text = remote::server_message_text(remote::SessionOutput{kSession, chunk, offset});
    offset += chunk.size();
    frames.push_back(server_frame(remote::remote_encode_outgoing(text, deflate)));
  }
  std::uint64_t expected = 0;
  std::uint64_t moved = 0;
  for (auto _ : state) {
    for (const auto& frame : frames) {
      for (const auto& server : servers) {
        // The frames already carry their WebSocket headers, so they go straight to the socket;
        // writing them through the stream would wrap them a second time.
        const int fd = server->next_layer().native_handle();
        std::size_t sent = 0;
        while (sent < frame.size()) {
          // send() may take only part of a frame, hence the loop. MSG_NOSIGNAL turns a closed peer
          // into an error return instead of a SIGPIPE that would kill the process.
          const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
    }
    expected += frames.size() * static_cast<std::uint64_t>(devices);
    // Here the offset is fixed at the text size of one set of frames, so each iteration adds that
    // amount once per device.
    moved += offset * static_cast<std::uint64_t>(devices);
    tally.wait_for(expected);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["wire_per_text_byte"] =
      static_cast<double>(tally.wire_bytes) / static_cast<double>(moved ? moved : 1);
  for (auto& server : servers) {
    boost::system::error_code ec;
    // Ends the links from the server side first; the readers then leave their loops and are joined
    // by the clear below.
    server->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  readers.clear();
}

void fanout_args(benchmark::internal::Benchmark* b) {
  for (int deflate : {0, 1}) {
    // The order matters: both benchmarks read the device count from range(0) and the deflate
    // switch from range(1). Two settings times four counts make eight runs of each.
    for (int devices : {1, 8, 32, 64}) b->Args({devices, deflate});
  }
  b->ArgNames({"devices", "deflate"})->UseRealTime();
}
BENCHMARK(BM_HostFanout)->Apply(fanout_args);
BENCHMARK(BM_PlainFanout)->Apply(fanout_args);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // Both move the same texts per iteration, so the time ratio is the throughput ratio.
  for (int deflate : {0, 1}) {
    for (int devices : {1, 8, 32, 64}) {
      // Must match the name the library builds from ArgNames and UseRealTime, such as
      // "BM_HostFanout/devices:8/deflate:1/real_time". A change there without one here would
      // silently drop the ratio lines.
      const std::string args = fmt::format("devices:{}/deflate:{}/real_time", devices, deflate);
      const auto host = reporter.times_by_name.find("BM_HostFanout/" + args);
      const auto plain = reporter.times_by_name.find("BM_PlainFanout/" + args);
      if (host != reporter.times_by_name.end() && plain != reporter.times_by_name.end() && host->second > 0) {
        // Throughput is the inverse of time, so the plain time stands on top: 2 ms plain against 4
        // ms through the host prints 0.50.
        std::printf("%2d devices, deflate %s: host/plain throughput %.2f\n", devices, deflate ? "on " : "off",
                    plain->second / host->second);
      }
    }
  }
  // Worked out afresh from a single message, so this line is printed even when a filter left out
  // all the fan-out runs.
  const std::string chunk = pellora::bench::terminal_text(kChunkBytes);
  const std::string text = pellora::remote::server_message_text(pellora::remote::SessionOutput{kSession, chunk, 0});
  const auto framed = pellora::remote::remote_encode_outgoing(text, true);
  std::printf("deflate size ratio of one 8 KiB chunk's message: %.3f (%zu of %zu bytes)\n",
              static_cast<double>(framed.payload.size()) / static_cast<double>(text.size()),
              framed.payload.size(), text.size());
  return 0;
}
