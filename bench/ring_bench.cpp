// Steady-state cost of keeping a session's output: ring_append of 16 KiB reads (trims and the mode
// journal included) against a plain memcpy of the same bytes into a buffer of the ring's size.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "keeper/ring.h"

namespace {

using pellora::keeper::KeeperRing;
using pellora::keeper::kRingCap;
using pellora::keeper::kRingMaxRead;

// 8 MiB of terminal output: log lines and listings; with colour, some words in SGR colours and
// some non-ASCII words, else plain ASCII lines (a `seq` or `yes` flood).
std::string make_corpus(bool colour) {
  const char* words[] = {"build", "target", "linking", "ok", "warning:", "src/keeper/ring.cpp",
                         "[42/317]", "éléphant", "naïve", "→", "done", "0x1b", "tests", "passed"};
  const char* colours[] = {"\x1b[31m", "\x1b[32m", "\x1b[1;33m", "\x1b[38;5;208m", "\x1b[38;2;10;20;30m"};
  std::mt19937 rng(7);
  std::string out;
  out.reserve(8u << 20);
  while (out.size() < (8u << 20)) {
    if (!colour) {
      out += std::to_string(rng()) + " lines of plain output\n";
      continue;
    }
    const int n = 4 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      const char* w = words[rng() % std::size(words)];
      if (rng() % 8 == 0) {
        out += colours[rng() % std::size(colours)];
        out += w;
        out += "\x1b[0m";
      } else {
        out += w;
      }
      out += ' ';
    }
    out += "\r\n";
  }
  return out;
}

const std::string& corpus(bool colour) {
  static const std::string with_colour = make_corpus(true);
  static const std::string plain = make_corpus(false);
  return colour ? with_colour : plain;
}

std::string_view chunk_at(const std::string& text, std::size_t& at) {
  if (at + kRingMaxRead > text.size()) at = 0;
  const std::string_view chunk(text.data() + at, kRingMaxRead);
  at += kRingMaxRead;
  return chunk;
}

// Argument 1: coloured text with some UTF-8; 0: plain ASCII.
void BM_RingAppend16K(benchmark::State& state) {
  const std::string& text = corpus(state.range(0) != 0);
  KeeperRing ring;
  ring.epochs = {{0, 200, 50}};
  std::size_t at = 0;
  // Fill past the capacity first so every measured append is in the trimming steady state.
  while (ring.total == 0) pellora::keeper::ring_append(ring, chunk_at(text, at));
  for (auto _ : state) {
    pellora::keeper::ring_append(ring, chunk_at(text, at));
    benchmark::DoNotOptimize(ring.buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRingMaxRead));
}
BENCHMARK(BM_RingAppend16K)->Arg(1)->Arg(0);

void BM_Memcpy16K(benchmark::State& state) {
  const std::string& text = corpus(true);
  std::vector<char> dest(kRingCap + kRingMaxRead);
  std::size_t at = 0;
  std::size_t to = 0;
  for (auto _ : state) {
    const std::string_view chunk = chunk_at(text, at);
    if (to + chunk.size() > dest.size()) to = 0;
    std::memcpy(dest.data() + to, chunk.data(), chunk.size());
    to += chunk.size();
    benchmark::DoNotOptimize(dest.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRingMaxRead));
}
BENCHMARK(BM_Memcpy16K);

}  // namespace
