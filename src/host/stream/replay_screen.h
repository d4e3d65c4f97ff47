#pragma once
// The grid of the replay compaction model: cells that hold no characters, only the draw group
// that last wrote each cell, plus the book that turns ownership into visibility. Whenever the grid
// cannot follow an operation exactly it marks the groups concerned visible, so doubt only ever
// keeps more output.

#include <cstdint>
#include <utility>
#include <vector>

namespace pellora::stream {

// 0: no group; group k has its visibility flag at index k - 1.
using DrawId = std::uint32_t;

struct DrawBook {
  std::vector<std::uint8_t> visible;  // 1: the group's tokens stay in the replay
  // (from, to): when from stays, to stays as well; from 0 means always. In creation order.
  std::vector<std::pair<DrawId, DrawId>> links;
};

struct ModelScreen {
  bool col_known = false;
  std::int64_t col = 0;  // 0..cols; cols is the pending-wrap position
  bool row_known = false;
  std::int64_t row = 0;
  bool region_known = true;
  std::int64_t top = 0;
  std::int64_t bottom = 0;  // inclusive
  std::vector<std::uint32_t> owners;    // cols x rows, row by row
  std::vector<std::uint8_t> unsettled;  // 1: content unknown to the model
  std::vector<std::uint32_t> row_owners;
  std::int64_t cols = 1;
  std::int64_t rows = 1;
  bool default_tabs = true;
  bool clean = true;         // owners and row owners all 0
  bool touch = false;        // imprecise: moving and clearing keep their own group
  bool scrolled_off = false; // a line left the top since the cursor was last saved
  std::vector<DrawId> scratch;  // displaced owners of one operation, reused

  std::size_t at(std::int64_t c, std::int64_t r) const {
    return static_cast<std::size_t>(r * cols + c);
  }
};

void compact_mark_visible(DrawBook& book, DrawId id);
ModelScreen screen_new(std::uint16_t cols, std::uint16_t rows);
void screen_touch(ModelScreen& s, DrawBook& book, DrawId d);
void screen_set_cell(ModelScreen& s, std::int64_t col, std::int64_t row, DrawId d);
void screen_claim_cell(ModelScreen& s, DrawBook& book, std::int64_t col, std::int64_t row, DrawId d);
void screen_flush(ModelScreen& s, DrawBook& book, DrawId d);
bool screen_print_cell(ModelScreen& s, DrawBook& book, bool autowrap, DrawId d);
void screen_erase_span(ModelScreen& s, DrawBook& book, std::int64_t row, std::int64_t start,
                       std::int64_t end, DrawId d);
void screen_erase_row(ModelScreen& s, std::int64_t row, DrawId d);
void screen_erase_all(ModelScreen& s, DrawBook& book, DrawId d);
// n > 0 moves the lines of [top, bottom] down by n, n < 0 up by -n.
void screen_scroll_region(ModelScreen& s, DrawBook& book, std::int64_t top, std::int64_t bottom,
                          std::int64_t n, DrawId d);
void screen_scroll_up_one(ModelScreen& s, DrawBook& book, DrawId d);
// n > 0 inserts n blank cells at col, n < 0 deletes -n cells.
void screen_shift_cells(ModelScreen& s, DrawBook& book, std::int64_t row, std::int64_t col,
                        std::int64_t n, DrawId d);
// Links d to every other id of s.scratch (sorted and made unique first); empties it.
void link_displaced(ModelScreen& s, DrawBook& book, DrawId d);
void cursor_clamp(ModelScreen& s, std::int64_t max_col);
void cursor_set(ModelScreen& s, bool col_known, std::int64_t col, bool row_known, std::int64_t row);

}  // namespace pellora::stream
