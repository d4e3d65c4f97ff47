// Session output to the desktop app through PipeLink (encode, client queue, writer task, a real Unix
// socket, a decoding reader) against the same frames encoded beforehand and written by a plain loop
// over an identical socket pair to the same reader. Chunks of 8 KiB and 64 B; the ratio of the two
// throughputs is what the link costs.

#include "wire/ui_frame.h"  // first: it includes <utility> ahead of Boost.Asio

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench_support.h"
#include "host/link/client_queue.h"
#include "host/link/pipe_link.h"
#include "host/link/ui_connection.h"
#include "terminal_text.h"

namespace {

using namespace pellora;

const std::string kSession = "0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10";

using pellora::bench::terminal_text;

// Reads frames from a socket on its own thread, decodes each and counts the text bytes of data
// frames; waits for a total.
class DecodingReader {
 public:
  explicit DecodingReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~DecodingReader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  void wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return received_ >= total; });
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void run() {
    std::uint8_t header[5];
    while (read_exact(header, 5)) {
      wire::Bytes payload(wire::get_u32_le(header) - 1);
      if (!read_exact(payload.data(), payload.size())) break;
      auto frame = wire::decode_frame(header[4], std::move(payload));
      if (!frame) break;
      const auto* data = std::get_if<wire::DataFrame>(&*frame);
      const std::size_t n = data ? data->text.size() : 0;
      std::lock_guard lock(mutex_);
      received_ += n;
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t received_ = 0;
  std::thread thread_;
};

constexpr std::size_t kBatchBytes = 1 << 20;

void BM_PipeLinkOutput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string chunk = terminal_text(size);
  const std::size_t per_batch = kBatchBytes / size;

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  auto socket = std::make_shared<host::UiSocket>(io);
  socket->assign(boost::asio::local::stream_protocol(), fds[0]);
  auto link = std::make_shared<host::PipeLink>();
  {
    auto [sender, receiver] = host::client_queue_new();
    boost::asio::co_spawn(io, host::desktop_pipe_writer(socket, std::move(receiver)),
                          boost::asio::detached);
    link->attach(1, ::getpid(), std::move(sender), {"client"});
  }
  DecodingReader reader(fds[1]);
  std::uint64_t offset = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < per_batch; ++i) {
      link->send_output("client", kSession, offset, chunk);
      offset += size;
    }
    reader.wait_for(offset);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(offset));
  (void)link->gone(1);
  link.reset();
  work.reset();
  runner.join();
}
BENCHMARK(BM_PipeLinkOutput)->Arg(8 << 10)->Arg(64)->UseRealTime();

void BM_RawOutput(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string chunk = terminal_text(size);
  const std::size_t per_batch = kBatchBytes / size;
  std::vector<wire::Bytes> frames;
  for (std::size_t i = 0; i < per_batch; ++i) {
    frames.push_back(*wire::encode_data_frame("client", kSession, chunk, i * size));
  }
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  {
    DecodingReader reader(fds[1]);
    std::uint64_t total = 0;
    for (auto _ : state) {
      for (const auto& frame : frames) {
        std::size_t sent = 0;
        while (sent < frame.size()) {
          const ssize_t n = ::send(fds[0], frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
      }
      total += per_batch * size;
      reader.wait_for(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_RawOutput)->Arg(8 << 10)->Arg(64)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // Both move the same bytes per iteration, so the time ratio is the throughput ratio.
  for (const char* size : {"8192", "64"}) {
    const auto link = reporter.times_by_name.find(fmt::format("BM_PipeLinkOutput/{}/real_time", size));
    const auto raw = reporter.times_by_name.find(fmt::format("BM_RawOutput/{}/real_time", size));
    if (link != reporter.times_by_name.end() && raw != reporter.times_by_name.end() && link->second > 0) {
      std::printf("%s-byte chunks: link/raw throughput %.2f\n", size, raw->second / link->second);
    }
  }
  return 0;
}
