/*
 * Keeps a list of grid sizes ordered by offset, each in force until the next one begins; pushes
 * must come in offset order, since the lookups use binary search.
 */
#include "keeper/grid_epochs.h"

#include <algorithm>

namespace pellora::keeper {
namespace {

// Index of the last epoch whose offset is at or before offset, or list.size() when there is none.
std::size_t in_force_at(std::span<const GridEpoch> list, std::uint64_t offset) {
  // With offsets 0, 100 and 200, both 100 and 150 give index 1.
  const auto after = std::upper_bound(list.begin(), list.end(), offset,
                                      [](std::uint64_t o, const GridEpoch& e) { return o < e.offset; });
  if (after == list.begin()) return list.size();
  return static_cast<std::size_t>(after - list.begin()) - 1;
}

}  // namespace

void grid_epoch_push(std::vector<GridEpoch>& list, GridEpoch e) {
  // An epoch at the same offset is replaced before sizes are compared: with 80x24 at 0 and 100x30
  // at 100, pushing 80x24 at 100 leaves only the first.
  if (!list.empty() && list.back().offset == e.offset) list.pop_back();
  if (!list.empty() && list.back().cols == e.cols && list.back().rows == e.rows) return;
  list.push_back(e);
}

void grid_epochs_drop_before(std::vector<GridEpoch>& list, std::uint64_t offset) {
  // The epoch in force at the offset stays, though it began earlier: with offsets 0, 100 and 200,
  // dropping before 150 removes only the first.
  const std::size_t keep_from = in_force_at(list, offset);
  if (keep_from == list.size() || keep_from == 0) return;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep_from));
}

std::vector<GridEpoch> span_list_lookup(std::span<const GridEpoch> list, std::uint64_t position,
                                        std::uint16_t cols, std::uint16_t rows) {
  std::vector<GridEpoch> out;
  const std::size_t at = in_force_at(list, position);
  if (at != list.size()) {
    cols = list[at].cols;
    rows = list[at].rows;
  }
  // The size in force is restated at offset 0, while later epochs keep their own offsets; the
  // `cols` and `rows` passed in serve when none is in force.
  out.push_back(GridEpoch{0, cols, rows});
  const std::size_t first_later = at == list.size() ? 0 : at + 1;
  for (std::size_t k = first_later; k < list.size(); ++k) {
    if (list[k].offset > position) out.push_back(list[k]);
  }
  return out;
}

}  // namespace pellora::keeper
