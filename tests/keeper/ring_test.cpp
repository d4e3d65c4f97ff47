#include "keeper/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "epoch_text.h"
#include "common/utf8_lossy.h"

namespace pellora::keeper {
namespace {

using List = std::vector<GridEpoch>;
using test_support::epochs_text;

constexpr std::size_t kKeep = 3'670'016;
constexpr std::size_t kS = 524'294;  // window start when 4,194,300 kept bytes get 10 more

std::string kept(const KeeperRing& ring) { return std::string(ring.buf.begin(), ring.buf.end()); }

std::string snapshot(const KeeperRing& ring) {
  const std::vector<std::uint8_t> s = ring_snapshot(ring);
  return std::string(s.begin(), s.end());
}

// Feeds the ring in reads of at most 16 KiB, as the keeper does.
void append_in_reads(KeeperRing& ring, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); at += kRingMaxRead) {
    ring_append(ring, bytes.substr(at, kRingMaxRead));
  }
}

TEST(KeeperRing, DefaultCapacityAndKeep) {
  const KeeperRing ring;
  EXPECT_EQ(ring.cap, 4'194'304u);
  EXPECT_EQ(ring_keep(ring), kKeep);
  EXPECT_EQ(ring.total, 0u);
  EXPECT_TRUE(ring.buf.empty());
  EXPECT_TRUE(ring.epochs.empty());
  EXPECT_EQ(snapshot(ring), "");
}

TEST(KeeperRing, FillingExactlyToCapacityTrimsNothing) {
  KeeperRing ring;
  const std::string stream = std::string(4'194'300, 'a') + "\x1b[?1hbbb";
  ring_append(ring, std::string_view(stream).substr(0, 4'194'300));
  ring_append(ring, std::string_view(stream).substr(4'194'300, 4));
  EXPECT_EQ(ring.buf.size(), 4'194'304u);
  EXPECT_EQ(ring.total, 0u);
  EXPECT_EQ(ring_end_offset(ring), 4'194'304u);
}

// 4,194,300 kept bytes get 10 more: len 4,194,310, window start s = 524,294. The cut moves to the
// first ESC within 4,096 bytes of s, else stays at s.
TEST(KeeperRing, TrimCutsAtTheFirstEscNearTheWindowStart) {
  const struct {
    const char* name;
    std::vector<std::size_t> esc_at;
    std::size_t dropped;
  } cases[] = {
      {"ESC at s", {kS}, kS},
      {"ESC at s + 100", {kS + 100}, kS + 100},
      {"no ESC", {}, kS},
      {"ESC at s - 1 does not count", {kS - 1}, kS},
      {"search begins at s", {kS - 1, kS + 100}, kS + 100},
      {"first of several", {kS + 100, kS + 200}, kS + 100},
      {"ESC on the last byte searched", {kS + 4095}, kS + 4095},
      {"ESC just past the search", {kS + 4096}, kS},
      {"a late ESC is not looked for", {4'194'000}, kS},
  };
  for (const auto& c : cases) {
    std::string stream(4'194'310, 'a');
    for (std::size_t at : c.esc_at) stream[at] = '\x1b';
    KeeperRing ring;
    ring_append(ring, std::string_view(stream).substr(0, 4'194'300));
    ASSERT_EQ(ring.total, 0u) << c.name;
    ring_append(ring, std::string_view(stream).substr(4'194'300));
    EXPECT_EQ(ring.total, c.dropped) << c.name;
    EXPECT_EQ(ring.buf.size(), stream.size() - c.dropped) << c.name;
    EXPECT_TRUE(kept(ring) == std::string_view(stream).substr(c.dropped)) << c.name;
    EXPECT_EQ(ring_end_offset(ring), stream.size()) << c.name;
  }
}

// A long plain-text run (a build log, `seq`) followed by a prompt: the next trim must not jump to
// the prompt and throw the history away.
TEST(KeeperRing, PlainTextThenALateEscKeepsTheHistory) {
  std::string stream;
  for (int n = 0; stream.size() < 4'190'000; ++n) stream += "line " + std::to_string(n) + " of the build\n";
  stream += "\x1b[1;32muser@host\x1b[0m:~$ ";
  const std::size_t prompt = stream.size();
  for (int n = 0; stream.size() < 6'000'000; ++n) stream += "more output " + std::to_string(n) + "\n";

  KeeperRing ring;
  std::uint64_t trims = 0;
  for (std::size_t at = 0; at < stream.size(); at += kRingMaxRead) {
    const std::uint64_t before = ring.total;
    ring_append(ring, std::string_view(stream).substr(at, kRingMaxRead));
    ASSERT_LE(ring.buf.size(), ring.cap);
    if (ring.total != before) {
      ++trims;
      ASSERT_GE(ring.buf.size(), kKeep - kRingEscSearch);
      ASSERT_LE(ring.buf.size(), kKeep);
    }
  }
  EXPECT_GE(trims, 1u);
  EXPECT_GT(ring.buf.size(), 3'500'000u);  // about 3.5 MiB, not the few hundred bytes after the prompt
  EXPECT_LT(ring.total, prompt);           // the prompt is still there
  EXPECT_TRUE(kept(ring) == std::string_view(stream).substr(ring.total));
}

TEST(KeeperRing, SnapshotIsTheJournalPrefixThenTheKeptBytes) {
  // Modes switched on early: the alternate screen, bracketed paste, and a keyboard push that
  // lands on the alternate screen's stack. Mode 1 goes on and off again.
  std::string stream = "\x1b[?1049h\x1b[?2004h\x1b[>1u\x1b[?1h\x1b[?1l";
  stream += std::string(1'000'000, 'x');
  stream += "\x1b[32mgreen\x1b[0m";
  stream += std::string(4'000'000, 'y');
  KeeperRing ring;
  append_in_reads(ring, stream);
  ASSERT_GT(ring.total, 1'000'000u);

  stream::ModeJournal seen;
  stream::mode_journal_feed(seen, stream::utf8_decode_lossy(std::string_view(stream).substr(0, ring.total)));
  const std::string prefix = stream::mode_journal_prefix(seen);
  EXPECT_EQ(prefix, "\x1b[?1049h\x1b[?2004h\x1b[?1l\x1b[>1u");
  EXPECT_TRUE(snapshot(ring) == prefix + stream.substr(ring.total));
  EXPECT_EQ(ring.journal, seen);

  // Taking a snapshot changes nothing.
  EXPECT_TRUE(snapshot(ring) == prefix + stream.substr(ring.total));
}

TEST(KeeperRing, BrokenUtf8AtTheCut) {
  // "€" is E2 82 AC; with no ESC near s, the cut at s = 524,294 falls after E2 82. Earlier, a cut
  // sequence right before an ESC must not take the ESC with it.
  std::string stream = "\x1b[?2004h";
  stream += "\xE2\x82\x1b[?1h";
  stream += std::string(kS - 2 - stream.size(), 'a');
  stream += "\xE2\x82\xAC";
  stream += std::string(4'194'310 - stream.size(), 'b');
  ASSERT_EQ(static_cast<unsigned char>(stream[kS]), 0xACu);

  KeeperRing ring;
  ring_append(ring, std::string_view(stream).substr(0, 4'194'300));
  ring_append(ring, std::string_view(stream).substr(4'194'300));
  ASSERT_EQ(ring.total, kS);
  EXPECT_EQ(ring.buf.front(), 0xACu);  // the kept part keeps the raw bytes
  EXPECT_EQ(stream::mode_journal_prefix(ring.journal), "\x1b[?2004h\x1b[?1h");
  EXPECT_TRUE(snapshot(ring) == "\x1b[?2004h\x1b[?1h" + stream.substr(kS));

  // What the journal is given for the dropped bytes: the broken tail as U+FFFD.
  const std::string dropped_text = stream::utf8_decode_lossy(std::string_view(stream).substr(0, kS));
  EXPECT_EQ(dropped_text.substr(dropped_text.size() - 4), "a\xEF\xBF\xBD");
}

TEST(KeeperRing, EpochTrims) {
  // Modes that make a 20-byte prefix: 8 + 6 + 6.
  const std::string modes = "\x1b[?2004h\x1b[?25l\x1b[?45h";
  const struct {
    const char* name;
    std::uint64_t total;
    List epochs;
    List kept_epochs;
    List replay_epochs;  // ring_grid_epochs with the 20-byte prefix
  } cases[] = {
      {"800,000 keeps both", 800'000, {{0, 80, 24}, {1'000'000, 120, 40}},
       {{0, 80, 24}, {1'000'000, 120, 40}}, {{0, 80, 24}, {200'020, 120, 40}}},
      {"1,200,000 drops the first", 1'200'000, {{0, 80, 24}, {1'000'000, 120, 40}},
       {{1'000'000, 120, 40}}, {{0, 120, 40}}},
      {"later epochs move by the prefix", 1'200'000,
       {{0, 80, 24}, {1'000'000, 120, 40}, {3'000'000, 200, 50}},
       {{1'000'000, 120, 40}, {3'000'000, 200, 50}}, {{0, 120, 40}, {1'800'020, 200, 50}}},
      {"epoch exactly at the new start", 1'000'000, {{0, 80, 24}, {1'000'000, 120, 40}},
       {{1'000'000, 120, 40}}, {{0, 120, 40}}},
      {"no epoch at or before the start", 800'000, {{1'000'000, 120, 40}},
       {{1'000'000, 120, 40}}, {{0, 120, 40}, {200'020, 120, 40}}},
  };
  for (const auto& c : cases) {
    KeeperRing ring;
    ring.epochs = c.epochs;
    // No ESC after the modes, so one append of total + keep bytes cuts exactly at total.
    std::string stream = modes + std::string(c.total + kKeep - modes.size(), 'z');
    ring_append(ring, stream);
    ASSERT_EQ(ring.total, c.total) << c.name;
    ASSERT_EQ(stream::mode_journal_prefix(ring.journal).size(), 20u) << c.name;
    EXPECT_EQ(ring.epochs, c.kept_epochs) << c.name << ": " << epochs_text(ring.epochs);
    const List replay = ring_grid_epochs(ring);
    EXPECT_EQ(replay, c.replay_epochs) << c.name << ": " << epochs_text(replay);
  }
}

TEST(KeeperRing, GridEpochsShiftByThePrefix) {
  KeeperRing ring;
  ring.epochs = {{0, 80, 24}, {500, 100, 30}};
  ring_append(ring, std::string(1'000, 'q'));
  EXPECT_EQ(ring_grid_epochs(ring), (List{{0, 80, 24}, {500, 100, 30}}));

  stream::mode_journal_feed(ring.journal, "\x1b[?25l\x1b[?45h");  // a 12-byte prefix
  ASSERT_EQ(stream::mode_journal_prefix(ring.journal).size(), 12u);
  const List replay = ring_grid_epochs(ring);
  EXPECT_EQ(replay, (List{{0, 80, 24}, {512, 100, 30}})) << epochs_text(replay);
  EXPECT_EQ(ring_snapshot(ring).size(), 12u + 1'000u);
}

TEST(KeeperRing, NoEpochsGiveNoEpochs) {
  KeeperRing ring(1'024);
  EXPECT_TRUE(ring_grid_epochs(ring).empty());
  ring_append(ring, "\x1b[?1049h" + std::string(5'000, 'a'));
  EXPECT_GT(ring.total, 0u);
  EXPECT_TRUE(ring_grid_epochs(ring).empty());
}

// Random output through a small ring: after every append the ring holds exactly the stream's tail
// from total, and each trim obeys the cut rule and feeds the journal exactly the dropped bytes.
TEST(KeeperRing, SmallRingFollowsTheCutRuleOnRandomOutput) {
  constexpr std::size_t cap = 65'536;
  constexpr std::size_t keep = cap - cap / 8;
  const std::string pieces[] = {"plain text ", "\xC3\xA9t\xC3\xA9 ", "\xE2\x82\xAC", "\x1b[31m", "\x1b[?1049h",
                                "\x1b[?1049l", "\x1b[?2004h", "\x1b[>1u", "\x1b[<u", "\r\n", "\x1b(0q\x1b(B"};
  std::mt19937 rng(20240611);
  KeeperRing ring(cap);
  grid_epoch_push(ring.epochs, {0, 80, 24});
  stream::ModeJournal expected_journal;
  std::string stream;
  int trims = 0;
  for (int step = 0; step < 1'500; ++step) {
    // Long stretches without any ESC now and then, so both cut rules run.
    std::string chunk;
    const std::size_t size = 1 + rng() % kRingMaxRead;
    const bool plain = rng() % 3 == 0;
    while (chunk.size() < size) {
      chunk += plain ? pieces[rng() % 3] : pieces[rng() % std::size(pieces)];
    }
    chunk.resize(size);  // may cut a sequence or a character in two
    if (rng() % 10 == 0) grid_epoch_push(ring.epochs, {ring_end_offset(ring), static_cast<std::uint16_t>(80 + rng() % 3), 24});

    const std::uint64_t before = ring.total;
    stream += chunk;
    ring_append(ring, chunk);

    ASSERT_LE(ring.buf.size(), cap);
    ASSERT_TRUE(kept(ring) == std::string_view(stream).substr(ring.total)) << "step " << step;
    if (ring.total == before) continue;
    ++trims;
    const std::uint64_t s = stream.size() - keep;
    const std::uint64_t c = ring.total;
    ASSERT_GE(c, s);
    ASSERT_LT(c - s, kRingEscSearch);
    ASSERT_EQ(std::string_view(stream).substr(s, c - s).find('\x1b'), std::string_view::npos);
    if (stream[c] != '\x1b') {
      ASSERT_EQ(c, s);
      ASSERT_EQ(std::string_view(stream).substr(s, kRingEscSearch).find('\x1b'), std::string_view::npos);
    }
    stream::mode_journal_feed(expected_journal,
                              stream::utf8_decode_lossy(std::string_view(stream).substr(before, c - before)));
    ASSERT_EQ(ring.journal, expected_journal) << "step " << step;
    ASSERT_FALSE(ring.epochs.empty());
    ASSERT_LE(ring.epochs.front().offset, ring.total);
    ASSERT_TRUE(ring.epochs.size() == 1 || ring.epochs[1].offset > ring.total);
  }
  EXPECT_GT(trims, 50);
}

TEST(KeeperRing, BufferStaysWithinCapacityPlusOneRead) {
  KeeperRing ring;
  const std::string chunk(kRingMaxRead, 'k');
  for (int n = 0; n < 800; ++n) ring_append(ring, chunk);  // 12.5 MiB
  EXPECT_GT(ring.total, 0u);
  EXPECT_LE(ring.buf.capacity(), ring.cap + kRingMaxRead);
}

}  // namespace
}  // namespace pellora::keeper
