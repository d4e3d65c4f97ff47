#include "keeper/ring.h"

#include <algorithm>
#include <cstring>

#include "common/utf8_lossy.h"

namespace pellora::keeper {
namespace {

// Grows buf for n more bytes without letting a doubling push it far past what the ring can hold.
void make_room(KeeperRing& ring, std::size_t n) {
  const std::size_t need = ring.buf.size() + n;
  const std::size_t have = ring.buf.capacity();
  if (need <= have) return;
  const std::size_t ceiling = ring.cap + kRingMaxRead;
  std::size_t grow = std::max<std::size_t>(have * 2, 4'096);
  if (grow > ceiling) grow = std::max(ceiling, have);
  ring.buf.reserve(std::max(need, grow));
}

void trim(KeeperRing& ring) {
  const std::size_t len = ring.buf.size();
  const std::size_t keep = ring_keep(ring);
  const std::size_t s = len - keep;
  const std::size_t window = std::min(keep, kRingEscSearch);
  std::size_t c = s;
  if (window > 0) {
    const void* esc = std::memchr(ring.buf.data() + s, 0x1B, window);
    if (esc != nullptr) c = static_cast<std::size_t>(static_cast<const std::uint8_t*>(esc) - ring.buf.data());
  }

  // The journal reads text: the dropped bytes as UTF-8, with U+FFFD for what is ill-formed (a
  // character cut in two by an ESC-less cut, or binary output). Well-formed bytes go as they are.
  std::string scratch;
  stream::mode_journal_feed(ring.journal,
                            stream::utf8_decode_lossy_view(std::span<const std::uint8_t>(ring.buf.data(), c), scratch));

  std::memmove(ring.buf.data(), ring.buf.data() + c, len - c);
  ring.buf.resize(len - c);
  ring.total += c;
  grid_epochs_drop_before(ring.epochs, ring.total);
}

}  // namespace

std::size_t ring_keep(const KeeperRing& ring) { return ring.cap - ring.cap / 8; }

void ring_append(KeeperRing& ring, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  make_room(ring, bytes.size());
  ring.buf.insert(ring.buf.end(), bytes.begin(), bytes.end());
  if (ring.buf.size() > ring.cap) trim(ring);
}

void ring_append(KeeperRing& ring, std::string_view bytes) {
  ring_append(ring, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                  bytes.size()));
}

std::vector<std::uint8_t> ring_snapshot(const KeeperRing& ring) {
  const std::string prefix = stream::mode_journal_prefix(ring.journal);
  std::vector<std::uint8_t> out;
  out.reserve(prefix.size() + ring.buf.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), ring.buf.begin(), ring.buf.end());
  return out;
}

std::vector<GridEpoch> ring_grid_epochs(const KeeperRing& ring) {
  if (ring.epochs.empty()) return {};
  const std::uint64_t p = stream::mode_journal_prefix(ring.journal).size();
  std::vector<GridEpoch> out =
      span_list_lookup(ring.epochs, ring.total, ring.epochs.front().cols, ring.epochs.front().rows);
  for (std::size_t k = 1; k < out.size(); ++k) out[k].offset = out[k].offset - ring.total + p;
  return out;
}

std::uint64_t ring_end_offset(const KeeperRing& ring) { return ring.total + ring.buf.size(); }

}  // namespace pellora::keeper
