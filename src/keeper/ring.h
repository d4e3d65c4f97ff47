#pragma once
// A keeper session's recent output, bounded in size, with what is needed to show it again: the
// terminal modes that the dropped output left in force and the grids over the kept output.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/mode_journal.h"
#include "keeper/grid_epochs.h"

namespace pellora::keeper {

// Every keeper session keeps its last 4 MiB.
inline constexpr std::size_t kRingCap = 4'194'304;

// After a trim the cut moves at most this far past the window start to land on an ESC.
inline constexpr std::size_t kRingEscSearch = 4'096;

// The keeper reads at most this much output at a time; the buffer is sized for cap plus one read.
inline constexpr std::size_t kRingMaxRead = 16'384;

// Offsets are absolute: the count of output bytes before a given byte since the session began.
struct KeeperRing {
  explicit KeeperRing(std::size_t cap = kRingCap) : cap(cap) {}

  std::vector<std::uint8_t> buf;  // the kept output, oldest first
  stream::ModeJournal journal;    // the modes in effect at the first kept byte
  std::vector<GridEpoch> epochs;  // grids over the kept output, ascending offsets
  std::size_t cap;                // at most this many bytes are kept after an append
  std::uint64_t total = 0;        // bytes dropped so far: the offset of the first kept byte
};

// The largest number of bytes that a trim keeps: seven eighths of the capacity.
std::size_t ring_keep(const KeeperRing& ring);

// Keeps bytes; when the ring then holds more than cap, drops the front down to ring_keep bytes,
// moved forward to the first ESC within kRingEscSearch bytes when there is one. The dropped bytes
// go to the journal and the epochs before the new start are dropped.
void ring_append(KeeperRing& ring, std::span<const std::uint8_t> bytes);
void ring_append(KeeperRing& ring, std::string_view bytes);

// The journal's escape prefix followed by the kept bytes. The ring is not changed.
std::vector<std::uint8_t> ring_snapshot(const KeeperRing& ring);

// The grid epochs with offsets into what ring_snapshot gives: {0, grid at the first kept byte},
// then every later epoch moved by the prefix length. Empty when the ring has no epochs.
std::vector<GridEpoch> ring_grid_epochs(const KeeperRing& ring);

// The absolute offset just past the last kept byte: where the next output begins.
std::uint64_t ring_end_offset(const KeeperRing& ring);

}  // namespace pellora::keeper
