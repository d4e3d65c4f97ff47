#pragma once
// Lists of grid epochs: from each epoch's offset on, the output was laid out on that grid.
// Lists are sorted by offset; an offset holds at most one epoch and neighbours differ in grid.
// The keeper's output ring and the host's PTY sessions share these helpers.

#include <cstdint>
#include <span>
#include <vector>

#include "wire/control.h"

namespace pellora::keeper {

using wire::GridEpoch;

// Appends e to a sorted list: an epoch already at e's offset is replaced, and nothing is added when
// the (new) last epoch already has e's grid.
void grid_epoch_push(std::vector<GridEpoch>& list, GridEpoch e);

// Removes every epoch before the one in force at offset (the last at or before it). When no epoch
// is at or before offset, nothing is removed.
void grid_epochs_drop_before(std::vector<GridEpoch>& list, std::uint64_t offset);

// The list as seen from position: {0, grid in force at position} (cols x rows when no epoch is at
// or before it), followed by every epoch whose offset is greater than position, unchanged.
std::vector<GridEpoch> span_list_lookup(std::span<const GridEpoch> list, std::uint64_t position,
                                        std::uint16_t cols, std::uint16_t rows);

}  // namespace pellora::keeper
