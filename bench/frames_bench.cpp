// Cost of the pipe frames against plain copies of the same bytes, and of the strict Control reader
// against a DOM parse of the same text.
//
// Encode + decode: the encoder builds the frame; the payload is then copied out of it into a fresh
// buffer, as a reader fills one from the pipe, and decoded. The memcpy baselines copy the same
// number of bytes once.
//
// Read: a keeper data frame written into one end of a local socket pair and read from the other by
// keeper_read_frame, both on one runtime, as a connection reads its peer.

#include <benchmark/benchmark.h>

#include <utility>  // ahead of Boost.Asio

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "terminal_text.h"
#include "wire/control.h"
#include "wire/keeper_frame.h"
#include "wire/ui_frame.h"

namespace {

using namespace pellora::wire;

const std::string kSessionId = "0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10";

using pellora::bench::terminal_text;

void BM_KeeperDataEncodeDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = terminal_text(size);
  const KeeperFrame frame = KeeperData{kSessionId, Bytes(text.begin(), text.end())};
  for (auto _ : state) {
    auto encoded = keeper_write_control_frame(frame);
    Bytes payload(encoded->begin() + kFrameHeaderSize, encoded->end());
    KeeperFrame decoded = keeper_parse_frame((*encoded)[4], std::move(payload));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_KeeperDataEncodeDecode)->Arg(16 << 10)->Arg(1 << 20);

void BM_KeeperReadFrame(benchmark::State& state) {
  namespace asio = boost::asio;
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = terminal_text(size);
  const Bytes frame = *keeper_write_control_frame(KeeperData{kSessionId, Bytes(text.begin(), text.end())});
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  for (auto _ : state) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(writer, asio::buffer(frame), asio::use_awaitable);
    }, asio::detached);
    std::size_t got = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto read = co_await keeper_read_frame(reader);
      if (read) got = std::get<KeeperData>(*read).bytes.size();
    }, asio::detached);
    io.run();
    io.restart();
    if (got != size) state.SkipWithError("the frame was not read whole");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_KeeperReadFrame)->Arg(16 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_UiDataEncodeDecode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = terminal_text(size);
  for (auto _ : state) {
    auto encoded = encode_data_frame("main", kSessionId, text, 123'456'789);
    Bytes payload(encoded->begin() + kFrameHeaderSize, encoded->end());
    auto decoded = decode_frame((*encoded)[4], std::move(payload));
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_UiDataEncodeDecode)->Arg(8 << 10);

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = terminal_text(size);
  std::vector<char> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), text.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Memcpy)->Arg(8 << 10)->Arg(16 << 10)->Arg(1 << 20);

std::string spawn_text() {
  Control::Spawn spawn;
  spawn.req = 42;
  spawn.id = kSessionId;
  spawn.argv = {R"(C:\Program Files\PowerShell\7\pwsh.exe)", "-NoLogo", "-NoExit"};
  spawn.cwd = R"(C:\Users\dev\projects\pellora)";
  for (int i = 0; i < 10; ++i) {
    spawn.env.emplace_back("PELLORA_VARIABLE_" + std::to_string(i),
                           "value number " + std::to_string(i) + R"( C:\Users\dev\bin;C:\tools)");
  }
  spawn.cols = 120;
  spawn.rows = 30;
  spawn.meta = R"({"project":"p1","title":"pwsh","tab":3})";
  return control_to_json(Control{spawn});
}

void BM_ControlStrictRead(benchmark::State& state) {
  const std::string text = spawn_text();
  for (auto _ : state) {
    auto control = control_from_json(text);
    benchmark::DoNotOptimize(control);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ControlStrictRead);

void BM_ControlDomParse(benchmark::State& state) {
  const std::string text = spawn_text();
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ControlDomParse);

void BM_ControlWrite(benchmark::State& state) {
  const auto control = control_from_json(spawn_text());
  for (auto _ : state) {
    auto frame = keeper_write_control_frame(*control);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_ControlWrite);

}  // namespace

BENCHMARK_MAIN();
