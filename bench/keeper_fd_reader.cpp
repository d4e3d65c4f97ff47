// The keeper connection's reader (one recvmsg per read, descriptors kept for the messages that
// claim them) against the plain keeper_read_frame loop it replaced, on host-to-keeper data frames
// of 16 B and 8 KiB over a real local socket pair.
//
// A writer thread writes a batch of 256 frames per iteration on its blocking end; the runtime reads
// them on the other end with one of:
//   BM_ReadFrameLoop    keeper_read_frame, frame after frame (header, kind, payload reads);
//   BM_FdReader         FdFrameReader::next, no descriptors sent;
//   BM_FdReaderWithFds  FdFrameReader::next, every frame sent with one descriptor, which the reader
//                       takes and closes (the worst case: a real link carries one with each adopt).
// Compare the rows of one size: the ratio of their times is what the new reader costs or saves.

#include <benchmark/benchmark.h>

#include <utility>  // ahead of Boost.Asio

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "keeper/fd_frame_reader.h"
#include "platform/fd_passing.h"
#include "platform/unique_fd.h"
#include "terminal_text.h"
#include "wire/keeper_frame.h"

namespace {

namespace asio = boost::asio;
using namespace pellora;

constexpr int kBatch = 256;
const std::string kSessionId = "0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10";

enum class Reader { ReadFrameLoop, FdReader, FdReaderWithFds };

// The writing end, on a thread of its own: one batch per release of `go`.
class BatchWriter {
 public:
  BatchWriter(int fd, wire::Bytes frame, bool with_fds)
      : fd_(fd), frame_(std::move(frame)), with_fds_(with_fds), null_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    thread_ = std::thread([this] { run(); });
  }
  ~BatchWriter() {
    stop_ = true;
    go_.release();
    thread_.join();
  }
  void write_batch() { go_.release(); }

 private:
  void run() {
    const auto bytes = std::as_bytes(std::span<const std::uint8_t>(frame_.data(), frame_.size()));
    const int nul = null_.get();
    for (;;) {
      go_.acquire();
      if (stop_) return;
      for (int i = 0; i < kBatch; ++i) {
        if (with_fds_) {
          (void)platform::send_with_fds(fd_, bytes, std::span<const int>(&nul, 1));
        } else {
          std::size_t sent = 0;
          while (sent < frame_.size()) {
            const ssize_t n = ::write(fd_, frame_.data() + sent, frame_.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
          }
        }
      }
    }
  }

  int fd_;
  wire::Bytes frame_;
  bool with_fds_;
  platform::UniqueFd null_;
  std::counting_semaphore<> go_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void run_reader(benchmark::State& state, Reader kind) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = bench::terminal_text(size);
  const wire::Bytes frame =
      *wire::keeper_write_control_frame(wire::KeeperData{kSessionId, wire::Bytes(text.begin(), text.end())});
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    state.SkipWithError("no socket pair");
    return;
  }
  platform::UniqueFd write_end(pair[0]);
  asio::io_context io(1);
  asio::local::stream_protocol::socket socket(io, asio::local::stream_protocol(), pair[1]);
  socket.non_blocking(true);
  keeper::FdFrameReader reader(socket);
  BatchWriter writer(write_end.get(), frame, kind == Reader::FdReaderWithFds);

  std::size_t got = 0;
  for (auto _ : state) {
    writer.write_batch();
    got = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i) {
        if (kind == Reader::ReadFrameLoop) {
          auto read = co_await wire::keeper_read_frame(socket);
          if (!read) co_return;
          got += std::get<wire::KeeperData>(*read).bytes.size();
        } else {
          auto read = co_await reader.next();
          if (!read) co_return;
          got += std::get<wire::KeeperData>(*read).bytes.size();
          if (kind == Reader::FdReaderWithFds) {
            auto fds = reader.take_fds(reader.queued_fds());
            benchmark::DoNotOptimize(fds);
          }
          reader.close_unclaimed();
        }
      }
    }, asio::detached);
    io.run();
    io.restart();
    if (got != size * kBatch) {
      state.SkipWithError("the batch was not read whole");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * static_cast<std::int64_t>(size));
  write_end.reset();
}

void BM_ReadFrameLoop(benchmark::State& state) { run_reader(state, Reader::ReadFrameLoop); }
void BM_FdReader(benchmark::State& state) { run_reader(state, Reader::FdReader); }
void BM_FdReaderWithFds(benchmark::State& state) { run_reader(state, Reader::FdReaderWithFds); }

BENCHMARK(BM_ReadFrameLoop)->Arg(16)->Arg(8 << 10)->UseRealTime();
BENCHMARK(BM_FdReader)->Arg(16)->Arg(8 << 10)->UseRealTime();
BENCHMARK(BM_FdReaderWithFds)->Arg(16)->Arg(8 << 10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
