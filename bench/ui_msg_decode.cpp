// The host's strict ClientMsg reader against a DOM parse of the same text, on the message the app
// sends most: an id-less write_session call.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"

#include "wire/ui_messages.h"

namespace {

using namespace pellora::wire;

// Parses one fixed message over and over with each reader, and main prints the ratio of their
// times. The literal is raw, so the \r in it reaches the parsers as a JSON escape of two
// characters, which they must decode.
const std::string kWrite =
    R"({"t":"call","id":null,"op":"write_session","label":"client","args":{"sessionId":"0b9c5b1e-7f3a-4c1d-9a55-3f2e8d6c4b10","data":"ls -la\r","cols":120,"rows":32,"paste":false}})";

void BM_ClientMsgStrict(benchmark::State& state) {
  for (auto _ : state) {
    // The result is destroyed within the iteration, so freeing it is timed too, as in the DOM
    // benchmark.
    auto msg = client_msg_from_json(kWrite);
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite.size()));
}
BENCHMARK(BM_ClientMsgStrict);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kWrite);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWrite.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace

int main(int argc, char** argv) {
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  const auto strict = reporter.times.find("BM_ClientMsgStrict");
  const auto dom = reporter.times.find("BM_NlohmannParse");
  if (strict != reporter.times.end() && dom != reporter.times.end() && dom->second > 0) {
    // Below 1 the strict reader is faster: 500 ns against 2000 ns prints 0.25.
    std::printf("strict reader / nlohmann::json::parse time: %.2f\n", strict->second / dom->second);
  }
  return 0;
}
