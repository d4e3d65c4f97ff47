/*
 * Tracks which draw last wrote each cell and row of a modelled screen, so that draws with nothing
 * left on it can be told from those that still matter. Prints, erases, scrolls and shifts
 * overwrite the owner grid, while the DrawBook collects visibility flags and links from a draw to
 * the older draws whose cells it moved or claimed. A flush turns the remaining owners into visible
 * draws and leaves the cells unsettled, meaning that their content is no longer known.
 */
#include "host/stream/replay_screen.h"

#include <algorithm>

namespace pellora::stream {

// Draw ids are 1-based and 0 means no draw, so id 1 sets visible[0]. An id past the end of the
// book is ignored.
void compact_mark_visible(DrawBook& book, DrawId id) {
  if (id != 0 && id <= book.visible.size()) book.visible[id - 1] = 1;
}

ModelScreen screen_new(std::uint16_t cols, std::uint16_t rows) {
  ModelScreen s;
  // A zero size becomes 1, which keeps cols - 1 and rows - 1 valid indexes elsewhere.
  s.cols = std::max<std::int64_t>(cols, 1);
  s.rows = std::max<std::int64_t>(rows, 1);
  const auto cells = static_cast<std::size_t>(s.cols * s.rows);
  s.owners.assign(cells, 0);
  // A new grid starts settled, unlike the grid after a flush.
  s.unsettled.assign(cells, 0);
  s.row_owners.assign(static_cast<std::size_t>(s.rows), 0);
  s.region_known = true;
  s.top = 0;
  s.bottom = s.rows - 1;
  return s;
}

void screen_touch(ModelScreen& s, DrawBook& book, DrawId d) {
  if (s.touch && d != 0) compact_mark_visible(book, d);
}

// The previous owner is dropped without a link or a mark, which is how an overwritten draw can end
// up invisible.
void screen_set_cell(ModelScreen& s, std::int64_t col, std::int64_t row, DrawId d) {
  const std::size_t i = s.at(col, row);
  s.owners[i] = d;
  s.unsettled[i] = 0;
  s.clean = false;
}

// Takes over an unsettled cell next to an edit and links to its old owner. The cell stays
// unsettled, so a later draw can claim it again. Positions off the grid are ignored, so callers
// may pass col - 1 or cols unchecked.
void screen_claim_cell(ModelScreen& s, DrawBook& book, std::int64_t col, std::int64_t row,
                       DrawId d) {
  if (col < 0 || row < 0 || col >= s.cols || row >= s.rows) return;
  const std::size_t i = s.at(col, row);
  if (s.unsettled[i] == 0) return;
  const DrawId old = s.owners[i];
  if (old != 0 && old != d) book.links.emplace_back(d, old);
  s.owners[i] = d;
  s.clean = false;
}

void screen_flush(ModelScreen& s, DrawBook& book, DrawId d) {
  compact_mark_visible(book, d);
  // While clean is set, no cell or row has an owner and there is nothing to mark. Code that writes
  // an owner must therefore reset it, or a later flush would miss that draw.
  if (s.clean) return;
  for (const DrawId o : s.owners) compact_mark_visible(book, o);
  for (const DrawId o : s.row_owners) compact_mark_visible(book, o);
  std::fill(s.owners.begin(), s.owners.end(), 0);
  std::fill(s.row_owners.begin(), s.row_owners.end(), 0);
  std::fill(s.unsettled.begin(), s.unsettled.end(), 1);
  s.clean = true;
}

bool screen_print_cell(ModelScreen& s, DrawBook& book, bool autowrap, DrawId d) {
  if (!s.col_known || !s.row_known) return false;
  std::int64_t col = s.col;
  std::int64_t row = s.row;
  // Wrapping needs the bottom margin to choose between scrolling and moving down. This check comes
  // before any change, so a false return leaves the screen as it was.
  if (col >= s.cols && autowrap && !s.region_known) return false;
  if (col >= 1) screen_claim_cell(s, book, col - 1, row, d);
  // A column equal to cols is a pending wrap. With 80 columns, printing at 79 leaves col at 80;
  // the next print goes to column 0 of the next row with autowrap, or overwrites column 79 without
  // it.
  if (col >= s.cols) {
    if (autowrap) {
      if (row == s.bottom) {
        screen_scroll_up_one(s, book, d);
      } else {
        row = std::min(row + 1, s.rows - 1);
      }
      s.row_owners[static_cast<std::size_t>(row)] = d;
      s.clean = false;
      col = 0;
    } else {
      col = s.cols - 1;
    }
  }
  screen_set_cell(s, col, row, d);
  col += 1;
  screen_claim_cell(s, book, col, row, d);
  s.col = col;
  s.row = row;
  s.col_known = true;
  s.row_known = true;
  return true;
}

// Erases columns from start up to but not including end, and leaves the row's own owner alone.
void screen_erase_span(ModelScreen& s, DrawBook& book, std::int64_t row, std::int64_t start,
                       std::int64_t end, DrawId d) {
  if (end > s.cols) screen_touch(s, book, d);
  if (end == s.cols && s.unsettled[s.at(s.cols - 1, row)] != 0) screen_touch(s, book, d);
  end = std::min(end, s.cols);
  if (start > 0) screen_claim_cell(s, book, start - 1, row, d);
  // Must run before the loop, which settles the cell at end - 1 and would hide that the span's
  // edge was unsettled.
  if (end > 0 && end < s.cols && s.unsettled[s.at(end - 1, row)] != 0) {
    screen_claim_cell(s, book, end, row, d);
  }
  for (std::int64_t c = std::max<std::int64_t>(start, 0); c < end; ++c) {
    screen_set_cell(s, c, row, d);
  }
}

void screen_erase_row(ModelScreen& s, std::int64_t row, DrawId d) {
  const std::size_t from = s.at(0, row);
  std::fill_n(s.owners.begin() + static_cast<std::ptrdiff_t>(from), s.cols, d);
  std::fill_n(s.unsettled.begin() + static_cast<std::ptrdiff_t>(from), s.cols, 0);
  s.row_owners[static_cast<std::size_t>(row)] = d;
  s.clean = false;
}

void screen_erase_all(ModelScreen& s, DrawBook& book, DrawId d) {
  for (std::int64_t r = 0; r < s.rows; ++r) {
    screen_touch(s, book, d);
    screen_erase_row(s, r, d);
  }
}

// Positive n moves rows down and negative n moves them up. With top 0, bottom 3 and n = -1, row 0
// takes row 1 and row 3 is erased because its source, row 4, lies outside. Moved cells now belong
// to d, with their former owners kept in scratch for linking; rows pushed out get no link.
void screen_scroll_region(ModelScreen& s, DrawBook& book, std::int64_t top, std::int64_t bottom,
                          std::int64_t n, DrawId d) {
  screen_touch(s, book, d);
  s.scratch.clear();
  auto move_row = [&](std::int64_t g) {
    const std::int64_t src = g - n;
    if (src >= top && src <= bottom) {
      const std::size_t from = s.at(0, src);
      const std::size_t to = s.at(0, g);
      for (std::int64_t c = 0; c < s.cols; ++c) {
        s.scratch.push_back(s.owners[from + static_cast<std::size_t>(c)]);
        s.owners[to + static_cast<std::size_t>(c)] = d;
        s.unsettled[to + static_cast<std::size_t>(c)] = s.unsettled[from + static_cast<std::size_t>(c)];
      }
      s.scratch.push_back(s.row_owners[static_cast<std::size_t>(src)]);
      s.row_owners[static_cast<std::size_t>(g)] = d;
      s.clean = false;
    } else {
      screen_erase_row(s, g, d);
    }
  };
  // Rows are visited from the end the content moves towards, so each source is read before it is
  // overwritten.
  if (n > 0) {
    for (std::int64_t g = bottom; g >= top; --g) move_row(g);
  } else {
    for (std::int64_t g = top; g <= bottom; ++g) move_row(g);
  }
  link_displaced(s, book, d);
}

void link_displaced(ModelScreen& s, DrawBook& book, DrawId d) {
  // Sorting brings duplicates together so that a call adds one link per owner: scratch {0, 5, 3,
  // 5} with d = 7 gives (7, 3) and (7, 5).
  std::sort(s.scratch.begin(), s.scratch.end());
  const auto last = std::unique(s.scratch.begin(), s.scratch.end());
  for (auto it = s.scratch.begin(); it != last; ++it) {
    if (*it != 0 && *it != d) book.links.emplace_back(d, *it);
  }
  s.scratch.clear();
}

void screen_scroll_up_one(ModelScreen& s, DrawBook& book, DrawId d) {
  // When the region starts at the top row, the owners of row 0 are marked visible before the
  // scroll overwrites them. With a lower top margin the departing row is simply discarded.
  if (s.region_known && s.top == 0) {
    compact_mark_visible(book, d);
    for (std::int64_t c = 0; c < s.cols; ++c) compact_mark_visible(book, s.owners[s.at(c, 0)]);
    compact_mark_visible(book, s.row_owners[0]);
    s.scrolled_off = true;
  }
  if (s.region_known) screen_scroll_region(s, book, s.top, s.bottom, -1, d);
}

void screen_shift_cells(ModelScreen& s, DrawBook& book, std::int64_t row, std::int64_t col,
                        std::int64_t n, DrawId d) {
  screen_touch(s, book, d);
  if (n > 0 && s.touch) {
    // These cells are about to be pushed past the right edge: with 80 columns, col 10 and n = 2,
    // they are 78 and 79. The max keeps a large n from reaching left of col.
    for (std::int64_t c = std::max(s.cols - n, col); c < s.cols; ++c) {
      compact_mark_visible(book, s.owners[s.at(c, row)]);
    }
  }
  if (col > 0) screen_claim_cell(s, book, col - 1, row, d);
  s.scratch.clear();
  auto move_cell = [&](std::int64_t c) {
    const std::int64_t src = c - n;
    if (src >= col && src < s.cols) {
      s.scratch.push_back(s.owners[s.at(src, row)]);
      s.owners[s.at(c, row)] = d;
      s.unsettled[s.at(c, row)] = s.unsettled[s.at(src, row)];
      s.clean = false;
    } else {
      screen_set_cell(s, c, row, d);
    }
  };
  if (n > 0) {
    for (std::int64_t c = s.cols - 1; c >= col; --c) move_cell(c);
  } else {
    for (std::int64_t c = col; c < s.cols; ++c) move_cell(c);
  }
  link_displaced(s, book, d);
  screen_claim_cell(s, book, col, row, d);
  screen_claim_cell(s, book, s.cols - 1, row, d);
}

// The caller chooses the column limit because a pending wrap, where col equals cols, is a valid
// position that cursor_set would pull back to the last column.
void cursor_clamp(ModelScreen& s, std::int64_t max_col) {
  if (s.col_known) s.col = std::clamp<std::int64_t>(s.col, 0, std::max<std::int64_t>(max_col, 0));
  if (s.row_known) s.row = std::clamp<std::int64_t>(s.row, 0, s.rows - 1);
}

void cursor_set(ModelScreen& s, bool col_known, std::int64_t col, bool row_known,
                std::int64_t row) {
  s.col_known = col_known;
  // An unknown coordinate is stored as 0, so the known flag must be checked before the value is
  // used.
  s.col = col_known ? std::clamp<std::int64_t>(col, 0, s.cols - 1) : 0;
  s.row_known = row_known;
  s.row = row_known ? std::clamp<std::int64_t>(row, 0, s.rows - 1) : 0;
}

}  // namespace pellora::stream
