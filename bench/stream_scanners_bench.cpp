// The four scanners the output pump runs on every chunk (full-screen scan, host queries, notices,
// working-directory reports), alone and together in pump order, against a plain pass that finds
// ESC with memchr and copies the chunk, in the same run. Corpora: a coloured build log, `seq`
// output, and a prompt-heavy shell session with its integration marks, titles and folder reports;
// each in 8 KiB and in 64-byte chunks. Also a 1.3 MiB OSC 52 clipboard write in 8 KiB chunks
// through the notice scan against one memchr over it. Prints MB/s and, per corpus and chunk size,
// the scanners' rate over the plain pass.
//
//   stream_scanners_bench [--benchmark_...]

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_support.h"
#include "host/road/host_replies.h"
#include "host/road/terminal_notices.h"
#include "host/road/tui_scan.h"
#include "host/stream/cwd_report.h"

namespace {

using namespace pellora;

// Generates the corpora in memory, then times passes over them cut into chunks, as scanner input
// or as the plain pass. main fills the list first and registers the benchmarks after, since each
// one keeps a pointer into it. A pass hands its chunks in order to one Pump, which carries scanner
// state across the cuts. The names given at registration are also the keys under which main finds
// the times for its closing table.
struct Corpus {
  std::string name;
  std::string bytes;
};

// Registered benchmarks point at elements of this vector. A push after registration could move
// them and leave those pointers dangling.
std::vector<Corpus>& corpora() {
  static std::vector<Corpus> all;
  return all;
}

// 4 MiB, or 4,194,304 bytes. The generators stop at the first whole line or prompt that reaches
// it, so a corpus can run slightly over.
constexpr std::size_t kSize = 4u << 20;

std::string build_log() {
  std::string out;
  for (unsigned n = 0; out.size() < kSize; ++n) {
    out += fmt::format(
        "[{:3}%] \x1b[32mBuilding CXX object src/host/road/CMakeFiles/pellora_road.dir/unit{}.cpp.o"
        "\x1b[0m\r\n",
        n % 101, n);
    // Every ninth line, starting with the first, gets a warning with multi-byte quotation marks,
    // so the log is not pure ASCII.
    if (n % 9 == 0) {
      out += fmt::format("\x1b[1m/work/src/unit{}.cpp:{}:7: \x1b[35mwarning: \x1b[0munused "
                         "variable \xE2\x80\x98x\xE2\x80\x99\r\n",
                         n, n % 400);
    }
  }
  return out;
}

// Holds no ESC at all, so the plain pass's memchr has to read each chunk to its end.
std::string seq_output() {
  std::string out;
  for (unsigned n = 1; out.size() < kSize; ++n) out += std::to_string(n) + "\r\n";
  return out;
}

// What bash with the prompt marks prints for short commands: marks, a title, a folder report.
std::string prompt_session() {
  std::string out;
  for (unsigned n = 0; out.size() < kSize; ++n) {
    // A hex escape takes in all hex digits that follow it. The text after \x07 here starts with u
    // or l, which ends the escape; a command such as cd in place of ls would be swallowed into it.
    out += fmt::format(
        "\x1b]133;D;0\x07\x1b]7;file://localhost/home/u/proj{}\x07\x1b]0;u@box: ~/proj{}\x07"
        "\x1b]133;A\x07u@box:~/proj{}$ \x1b]133;B\x07ls\r\n\x1b]133;C\x07"
        "\x1b[0m\x1b[01;34msrc\x1b[0m  README.md  CMakeLists.txt\r\n",
        n % 7, n % 7, n % 7);
  }
  return out;
}

// What must survive from one chunk to the next. The time is a fixed value, so no clock reads enter
// the measurement.
struct Pump {
  stream::TuiScanner tui;
  stream::HostReplyState replies;
  stream::TerminalNoticeScanner notices;
  std::string tail;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

// One bit for each scanner, so they can be combined: 1 + 2 + 4 + 8 = 15 runs all four.
enum Which { kTui = 1, kReplies = 2, kNotices = 4, kCwd = 8, kAll = 15 };

void scan_chunk(Pump& p, std::string_view chunk, int which) {
  if (which & kTui) {
    benchmark::DoNotOptimize(stream::tui_scan(p.tui, chunk, p.now, 50));
  }
  if (which & kReplies) benchmark::DoNotOptimize(stream::host_replies_scan(p.replies, chunk, false));
  if (which & kNotices) {
    benchmark::DoNotOptimize(stream::terminal_notices_scan(p.notices, chunk));
    benchmark::DoNotOptimize(stream::pending_queue_take_last(p.notices));
  }
  if (which & kCwd) {
    p.tail.append(chunk);
    // Keeps the last 8192 bytes, so a report cut by a chunk's end is whole again in the tail. With
    // 64-byte chunks a full tail grows to 8256, loses its first 64 bytes and is handed over again
    // for each chunk.
    if (p.tail.size() > 8192) p.tail.erase(0, p.tail.size() - 8192);
    benchmark::DoNotOptimize(stream::cwd_report_last(p.tail, "box"));
  }
}

void bm_scan(benchmark::State& state, const Corpus* corpus, std::size_t chunk, int which) {
  for (auto _ : state) {
    // A fresh Pump for each pass, so no pass starts with tails or modes left by the one before.
    Pump p;
    std::string_view all(corpus->bytes);
    // substr shortens the last piece when the corpus is not a multiple of the chunk size.
    for (std::size_t at = 0; at < all.size(); at += chunk) scan_chunk(p, all.substr(at, chunk), which);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes.size()));
}

// The plain pass: find ESC, copy the chunk.
void bm_plain(benchmark::State& state, const Corpus* corpus, std::size_t chunk) {
  // Lives outside the loop so that its buffer is reused and the pass measures copying, not
  // allocation.
  std::string copy;
  for (auto _ : state) {
    std::string_view all(corpus->bytes);
    for (std::size_t at = 0; at < all.size(); at += chunk) {
      const auto piece = all.substr(at, chunk);
      // Stops at the first ESC. The build log's first chunk has one at offset 7, so there the copy
      // is nearly all the work.
      benchmark::DoNotOptimize(std::memchr(piece.data(), 0x1B, piece.size()));
      copy.assign(piece);
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus->bytes.size()));
}

std::string clipboard_write() {
  // The 7-byte opening plus 40,625 blocks of 32 bytes gives 1,300,007 bytes, and the closing BEL
  // makes 1,300,008.
  std::string out = "\x1b]52;c;";
  while (out.size() < 1300000) out += "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQK";
  out += "\x07";
  return out;
}

void bm_clipboard_scan(benchmark::State& state) {
  static const std::string write = clipboard_write();
  for (auto _ : state) {
    stream::TerminalNoticeScanner sc;
    std::string_view all(write);
    for (std::size_t at = 0; at < all.size(); at += 8192) {
      benchmark::DoNotOptimize(stream::terminal_notices_scan(sc, all.substr(at, 8192)));
    }
    // Taken once, after the last chunk: the BEL that ends the sequence is its final byte.
    benchmark::DoNotOptimize(stream::pending_queue_take_last(sc));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * write.size()));
}

void bm_clipboard_memchr(benchmark::State& state) {
  static const std::string write = clipboard_write();
  // Starts past the ESC and the bracket. The only BEL is the last byte, so the search covers
  // everything in between.
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(write.data() + 2, 0x07, write.size() - 2));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * write.size()));
}

}  // namespace

int main(int argc, char** argv) {
  corpora().push_back({"build-log", build_log()});
  corpora().push_back({"seq", seq_output()});
  corpora().push_back({"prompts", prompt_session()});
  const std::pair<const char*, int> scanners[] = {
      {"tui", kTui}, {"replies", kReplies}, {"notices", kNotices}, {"cwd", kCwd}, {"all", kAll}};
  for (const auto& corpus : corpora()) {
    for (const std::size_t chunk : {std::size_t{8192}, std::size_t{64}}) {
      for (const auto& [name, which] : scanners) {
        benchmark::RegisterBenchmark(fmt::format("{}/{}/{}", name, corpus.name, chunk).c_str(),
                                     [&corpus, chunk, which = which](benchmark::State& s) {
                                       bm_scan(s, &corpus, chunk, which);
                                     });
      }
      benchmark::RegisterBenchmark(fmt::format("plain/{}/{}", corpus.name, chunk).c_str(),
                                   [&corpus, chunk](benchmark::State& s) { bm_plain(s, &corpus, chunk); });
    }
  }
  benchmark::RegisterBenchmark("clipboard-1.3MiB/notices-8KiB", bm_clipboard_scan);
  benchmark::RegisterBenchmark("clipboard-1.3MiB/memchr", bm_clipboard_memchr);
  pellora::bench::RatioReporter reporter;
  if (!pellora::bench::run_benchmarks(argc, argv, reporter)) return 1;
  std::printf("\n%-10s %6s %10s %10s %8s\n", "corpus", "chunk", "all MB/s", "plain MB/s", "ratio");
  for (const auto& corpus : corpora()) {
    for (const std::size_t chunk : {std::size_t{8192}, std::size_t{64}}) {
      const auto all = reporter.times.find(fmt::format("all/{}/{}", corpus.name, chunk));
      const auto plain = reporter.times.find(fmt::format("plain/{}/{}", corpus.name, chunk));
      // A command-line filter may have skipped either side; such a row is left out.
      if (all == reporter.times.end() || plain == reporter.times.end()) continue;
      // Takes nanoseconds per pass and gives decimal megabytes: 4,194,304 bytes in 2,000,000 ns is
      // about 2097 MB/s.
      auto rate = [&](double ns) { return corpus.bytes.size() / (ns * 1e-9) / 1e6; };
      std::printf("%-10s %6zu %10.1f %10.1f %8.3f\n", corpus.name.c_str(), chunk, rate(all->second),
                  rate(plain->second), rate(all->second) / rate(plain->second));
    }
  }
  return 0;
}
