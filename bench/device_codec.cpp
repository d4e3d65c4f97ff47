// The device protocol's codecs against the generic JSON library: reading session.input and
// session.attach with the strict reader vs nlohmann::json::parse, and writing an 8 KiB
// session.output vs ordered_json::dump; plus raw deflate of a large text (its size ratio is
// reported as a counter).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "host/remote/client_message.h"
#include "host/remote/outgoing_frame.h"
#include "host/remote/server_message.h"

namespace {

// In a raw string the \r stays a backslash and a letter, so the parsers meet a JSON escape that
// they have to decode, not a bare carriage return.
const std::string kInput =
    R"({"type":"session.input","sessionId":"0f8c2a9e-4b1d-4c3e-9a7f-2d5e6b8c1a3f","data":"ls -la\r","cols":120,"rows":40})";
// Eight fields against five in the input message, with a boolean and a larger number among them,
// but no escapes in its strings.
const std::string kAttach =
    R"({"type":"session.attach","requestId":"r-17","sessionId":"0f8c2a9e-4b1d-4c3e-9a7f-2d5e6b8c1a3f","cols":120,"rows":40,"claim":true,"fromOffset":123456,"fromStream":"s-1"})";

std::string output_chunk() {
  std::string data;
  while (data.size() < 8192) data += "\x1b[32mdrwxr-xr-x\x1b[0m  2 user user 4096 Dec 17 10:00 folder\r\n";
  // Whole lines are added until the size is reached or passed, then the last one is cut to give
  // exactly 8192 bytes. The text is pure ASCII, so the cut cannot split a character.
  data.resize(8192);
  return data;
}

// DoNotOptimize keeps the parsed result alive for the compiler, which could otherwise drop work
// whose result is unused. The other parsing benchmarks depend on it too.
void BM_ParseInputStrict(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pellora::remote::parse_client_message(kInput));
}
void BM_ParseInputGeneric(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kInput));
}
void BM_ParseAttachStrict(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pellora::remote::parse_client_message(kAttach));
}
void BM_ParseAttachGeneric(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kAttach));
}

void BM_WriteOutput(benchmark::State& state) {
  const std::string data = output_chunk();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pellora::remote::server_message_text(
        pellora::remote::SessionOutput{"0f8c2a9e-4b1d-4c3e-9a7f-2d5e6b8c1a3f", data, 123456}));
  }
  // Counts the 8192 bytes of terminal text and not the longer JSON around them, so the rates of
  // both writers rest on the same base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
void BM_WriteOutputOrderedJson(benchmark::State& state) {
  const std::string data = output_chunk();
  for (auto _ : state) {
    // Made anew in each iteration, so building the object is part of the price. The ordered
    // variant keeps the keys as inserted, with "type" first.
    nlohmann::ordered_json m;
    m["type"] = "session.output";
    m["sessionId"] = "0f8c2a9e-4b1d-4c3e-9a7f-2d5e6b8c1a3f";
    m["data"] = data;
    m["offset"] = 123456;
    benchmark::DoNotOptimize(m.dump());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_DeflateOutput(benchmark::State& state) {
  // The message text is made once up front; the loop times only the encoding of it.
  const std::string text = pellora::remote::server_message_text(
      pellora::remote::SessionOutput{"0f8c2a9e-4b1d-4c3e-9a7f-2d5e6b8c1a3f", output_chunk(), 123456});
  std::size_t packed = 0;
  for (auto _ : state) {
    auto frame = pellora::remote::remote_encode_outgoing(text, true);
    packed = frame.payload.size();
    benchmark::DoNotOptimize(frame);
  }
  // Below 1 means that the payload shrank: 2,000 bytes from a text of 8,000 would give 0.25. The
  // base is the whole message, JSON included.
  state.counters["size_ratio"] = static_cast<double>(packed) / static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Benchmarks run in the order they are registered, which puts each specialised codec next to its
// generic counterpart in the output.
BENCHMARK(BM_ParseInputStrict);
BENCHMARK(BM_ParseInputGeneric);
BENCHMARK(BM_ParseAttachStrict);
BENCHMARK(BM_ParseAttachGeneric);
BENCHMARK(BM_WriteOutput);
BENCHMARK(BM_WriteOutputOrderedJson);
BENCHMARK(BM_DeflateOutput);
BENCHMARK_MAIN();
