/*
 * Follows what recorded output leaves on the alternate screen, token by token, and gives each
 * token a kind of effect. Drawing tokens belong to numbered groups; a group starts where the
 * cursor gets a position of its own and is kept or dropped as a whole. Cells and rows have an
 * owning group, and groups that still own something at the end are visible. On the main screen
 * nothing is modelled and tokens are barriers. Where an effect cannot be followed, the drawings so
 * far count as visible. Tokens and resizes must come in text order, then the finishing step.
 */
#include "host/stream/replay_model.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace pellora::stream {
namespace {

// Three-valued answers, with 0 for no. Unknown is a case of its own: ASCII text is not followed
// while the autowrap setting or the character set is unknown.
constexpr std::uint8_t kYes = 1;
constexpr std::uint8_t kUnknown = 2;

// Both ends belong to the range. The table below is sorted and disjoint, which lets
// compact_char_followed stop at the first range that begins behind the character.
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

// One-cell characters without combining behaviour that the model follows, beyond ASCII.
constexpr std::array<CodeRange, 44> kFollowed{{
    {0xA1, 0xA8},     {0xAA, 0xAC},     {0xAF, 0xFF},     {0x2010, 0x2027}, {0x2030, 0x205E},
    {0x2070, 0x20CF}, {0x20F1, 0x2319}, {0x231C, 0x2328}, {0x232B, 0x23E8}, {0x23ED, 0x23EF},
    {0x23F1, 0x23F2}, {0x23F4, 0x24FF}, {0x2500, 0x25FC}, {0x25FF, 0x2613}, {0x2616, 0x262F},
    {0x2638, 0x2647}, {0x2654, 0x267E}, {0x2680, 0x2689}, {0x2690, 0x2692}, {0x2694, 0x26A0},
    {0x26A2, 0x26A9}, {0x26AC, 0x26BC}, {0x26BF, 0x26C3}, {0x26C6, 0x26CD}, {0x26CF, 0x26D3},
    {0x26D5, 0x26E9}, {0x26EB, 0x26F1}, {0x26F4, 0x26F4}, {0x26F6, 0x26F9}, {0x26FB, 0x26FC},
    {0x26FE, 0x2704}, {0x2706, 0x2709}, {0x270C, 0x2727}, {0x2729, 0x274B}, {0x274D, 0x274D},
    {0x274F, 0x2752}, {0x2756, 0x2756}, {0x2758, 0x2794}, {0x2798, 0x27AF}, {0x27B1, 0x27BE},
    {0x27C0, 0x2B1A}, {0x2B1D, 0x2B4F}, {0x2B51, 0x2B54}, {0x2B56, 0x2BFF},
}};

constexpr std::uint32_t kBadChar = 0xFFFFFFFF;

// Decodes the character [p, next) that a print run took: a lead byte and its continuation bytes.
std::uint32_t decode_char(std::string_view text, std::size_t p, std::size_t next) {
  const auto lead = static_cast<std::uint8_t>(text[p]);
  const std::size_t len = next - p;
  std::size_t want = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return len == 1 ? lead : kBadChar;
  if (lead >= 0xC2 && lead <= 0xDF) {
    want = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    want = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    want = 4;
    cp = lead & 0x07;
  } else {
    return kBadChar;
  }
  // The length must match the lead byte. E2 94 80 gives 0x2, then 0x94, then 0x2500.
  if (len != want) return kBadChar;
  for (std::size_t i = p + 1; i < next; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i]) & 0x3F);
  return cp;
}

// Loses track: everything drawn so far becomes visible and the cursor unknown.
void lose_track(CompactionModel& m) {
  if (!m.screen) return;
  screen_flush(*m.screen, m.book, m.draw);
  // Following resumes once a command such as CSI H gives both coordinates again; only give_up is
  // final.
  m.screen->col_known = false;
  m.screen->row_known = false;
}

// Ends the modelling for good, since replay_compact_drop_ranges stops feeding once gave_up is set.
// Without the flush, drawings whose later fate is not followed could still count as invisible and
// be dropped.
void give_up(CompactionModel& m, TokenEffect& e) {
  m.gave_up = true;
  if (m.screen) screen_flush(*m.screen, m.book, m.draw);
  e.cls = static_cast<std::uint8_t>(EffectClass::barrier);
}

// Opens a draw group. Ids start at 1 so that 0 can mean no group: with two flags in the book, a
// third is pushed and the id is 3, found at visible[2].
void new_draw(CompactionModel& m) {
  if (!m.screen) return;
  m.book.visible.push_back(0);
  m.draw = static_cast<DrawId>(m.book.visible.size());
}

// Each screen has its own saved character set; a position is saved only on the alternate screen.
// saved_draw names the group that brought the cursor here, because a restore depends on it.
// Clearing scrolled_off lets restore_cursor see whether it was set after this save.
void save_cursor(CompactionModel& m) {
  if (!m.screen) {
    m.saved_ascii_main = m.gl_ascii;
    return;
  }
  ModelScreen& s = *m.screen;
  m.saved_draw = m.draw;
  m.saved_valid = s.col_known && s.row_known;
  m.saved_col = s.col;
  m.saved_row = s.row;
  m.saved_ascii_screen = m.gl_ascii;
  s.scrolled_off = false;
}

void restore_cursor(CompactionModel& m) {
  if (!m.screen) {
    m.gl_ascii = m.saved_ascii_main;
    return;
  }
  m.gl_ascii = m.saved_ascii_screen;
  const DrawId e = m.saved_draw;
  new_draw(m);
  // The restored position was produced by the group that was current at the save. If that was
  // group 3 and this is group 7, the link (7, 3) makes compact_model_finish keep 3 whenever 7 is
  // visible.
  if (e != 0) m.book.links.emplace_back(m.draw, e);
  ModelScreen& s = *m.screen;
  if (!m.origin_mode && m.saved_valid && !s.scrolled_off) {
    s.col = std::min(m.saved_col, s.cols - 1);
    s.row = std::clamp<std::int64_t>(m.saved_row, 0, s.rows - 1);
    s.col_known = true;
    s.row_known = true;
  } else {
    s.col_known = false;
    s.row_known = false;
  }
}

// Full reset (ESC c): back on the main screen. Groups that nothing has marked visible keep their 0
// and can be dropped, as the screen they drew on is gone. fresh_start becomes true, so
// alt_screen_set can rely on default margins and tab stops even before the prefix ends.
void model_reset(CompactionModel& m) {
  m.screen.reset();
  m.gl_known = true;
  m.gl = 0;
  std::fill(std::begin(m.g), std::end(m.g), kYes);
  m.gl_ascii = kYes;
  m.draw = 0;
  m.saved_valid = false;
  m.saved_draw = 0;
  m.saved_ascii_main = kYes;
  m.saved_ascii_screen = kYes;
  m.prev_print = false;
  m.fresh_start = true;
  m.origin_mode = false;
  m.autowrap = kYes;
  m.reverse_wrap = false;
  m.insert_mode = false;
}

// Returns false without moving when the row or the margins are unknown; the caller then loses
// track. With margins 0 to 19 on 24 rows, row 19 scrolls, row 22 goes to 23 and row 23 stays.
bool line_feed(CompactionModel& m, bool set_row_owner) {
  ModelScreen& s = *m.screen;
  if (!s.region_known || !s.row_known) return false;
  if (s.row == s.bottom) {
    screen_scroll_up_one(s, m.book, m.draw);
  } else if (s.row + 1 < s.rows) {
    s.row += 1;
    // Owning a row at the end keeps a group visible even if it printed nothing there. LF, VT and
    // FF claim the row they enter, ESC D and ESC E do not.
    if (set_row_owner) {
      s.row_owners[static_cast<std::size_t>(s.row)] = m.draw;
      s.clean = false;
    }
  } else {
    s.row = s.rows - 1;
  }
  if (s.col_known) s.col = std::min(s.col, s.cols - 1);
  return true;
}

// Moves n tab stops on, or back for a negative n. With stops every 8 columns, 10 goes to 16
// forward and to 8 backward, and 8 goes back to 0. Once default_tabs is false the stops are not
// known, so the column is given up but the row stays.
void tab(CompactionModel& m, std::int64_t n) {
  ModelScreen& s = *m.screen;
  if (!s.col_known || s.col >= s.cols) return;
  if (!s.default_tabs) {
    s.col_known = false;
    return;
  }
  const std::int64_t times = std::min<std::int64_t>(std::llabs(n), s.cols);
  std::int64_t col = s.col;
  for (std::int64_t i = 0; i < times; ++i) {
    col = n > 0 ? (col / 8) * 8 + 8 : (std::max<std::int64_t>(col - 1, 0) / 8) * 8;
  }
  s.col = std::min(col, s.cols - 1);
}

// CSI 5;10r gives rows 4 to 9; a top that is not above the bottom is ignored. The command also
// homes the cursor, so a new group starts here. The token itself is transparent and is not
// dropped, so that group can rely on it.
void set_margins(CompactionModel& m, const CsiParams& params) {
  const std::int64_t top = params.at(0) == 0 ? 1 : params.at(0);
  std::int64_t bottom = m.rows;
  if (params.count >= 2 && params.values[1] != 0) {
    bottom = std::min<std::int64_t>(params.values[1], m.rows);
  }
  if (top >= bottom) return;
  new_draw(m);
  if (!m.screen) return;
  ModelScreen& s = *m.screen;
  s.region_known = true;
  s.top = top - 1;
  s.bottom = bottom - 1;
  s.col = 0;
  s.col_known = true;
  s.row = m.origin_mode ? top - 1 : 0;
  s.row_known = true;
}

bool scroll(CompactionModel& m, std::uint8_t f, std::int64_t n) {
  ModelScreen& s = *m.screen;
  if (!s.region_known) return false;
  // Rows 0 to 9 with a count of 50 scroll by 10, the height of the region.
  const std::int64_t k = std::min(s.bottom - s.top + 1, n);
  screen_scroll_region(s, m.book, s.top, s.bottom, f == 'S' ? -k : k, m.draw);
  return true;
}

// Erasing gives the cells to the current group, which takes them from the drawings before. Returns
// false when the cursor is needed but unknown; erasing the whole display works without it.
bool erase(CompactionModel& m, std::uint8_t f, std::uint32_t q) {
  ModelScreen& s = *m.screen;
  if (s.col_known) s.col = std::min(s.col, s.cols);
  if (s.row_known) s.row = std::clamp<std::int64_t>(s.row, 0, s.rows - 1);
  const bool display = f == 'J';
  if (display && q == 2) {
    screen_erase_all(s, m.book, m.draw);
    return true;
  }
  // CSI 3J acts on the scrollback, which the model does not hold, so its group is kept.
  if (display && q == 3) {
    compact_mark_visible(m.book, m.draw);
    return true;
  }
  if (q > (display ? 3u : 2u)) return true;
  if (!s.col_known || !s.row_known) return false;
  const std::int64_t row = s.row;
  const std::int64_t col = s.col;
  if (q == 0) {
    screen_erase_span(s, m.book, row, col, s.cols, m.draw);
    if (col == 0) s.row_owners[static_cast<std::size_t>(row)] = m.draw;
    if (display) {
      for (std::int64_t r = row + 1; r < s.rows; ++r) {
        screen_touch(s, m.book, m.draw);
        screen_erase_row(s, r, m.draw);
      }
    }
  } else if (q == 1) {
    screen_erase_span(s, m.book, row, 0, col + 1, m.draw);
    if (display) {
      s.row_owners[static_cast<std::size_t>(row)] = m.draw;
      if (col + 1 >= s.cols && row + 1 < s.rows) {
        s.row_owners[static_cast<std::size_t>(row + 1)] = m.draw;
      }
      for (std::int64_t r = 0; r < row; ++r) {
        screen_touch(s, m.book, m.draw);
        screen_erase_row(s, r, m.draw);
      }
    }
  } else {
    screen_erase_span(s, m.book, row, 0, s.cols, m.draw);
    s.row_owners[static_cast<std::size_t>(row)] = m.draw;
  }
  s.clean = false;
  return true;
}

void set_class(TokenEffect& e, EffectClass c) { e.cls = static_cast<std::uint8_t>(c); }

// Takes the group current after the command ran: a CSI H belongs to the group it opens, so the
// move and the text after it stand or fall together.
void draw_effect(const CompactionModel& m, TokenEffect& e) {
  set_class(e, EffectClass::draw);
  e.value = m.draw;
}

void feed_print(CompactionModel& m, std::string_view text, const ReplayToken& t, TokenEffect& e) {
  // Set before the early return because separation_pass looks at print runs on the main screen
  // too.
  e.is_print = 1;
  if (!m.screen) return;
  const auto end = static_cast<std::size_t>(t.end);
  std::size_t p = static_cast<std::size_t>(t.start);
  bool all = true;
  while (p < end) {
    std::size_t next = p + 1;
    while (next < end && (static_cast<std::uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
    const std::uint32_t cp = decode_char(text, p, next);
    // Insert mode, an unknown wrap setting or a character of unsure width or meaning makes the
    // next cell uncertain. One such character ends the following for the whole run, whose group
    // becomes visible.
    if (m.insert_mode || m.autowrap == kUnknown || !compact_char_followed(cp, m.gl_ascii == kYes) ||
        !screen_print_cell(*m.screen, m.book, m.autowrap == kYes, m.draw)) {
      lose_track(m);
      all = false;
      break;
    }
    p = next;
  }
  if (all) m.prev_print = true;
  draw_effect(m, e);
}

void feed_control(CompactionModel& m, std::uint8_t c, TokenEffect& e) {
  if (c == 0x0E || c == 0x0F) {
    m.gl_known = true;
    m.gl = c == 0x0E ? 1 : 0;
    m.gl_ascii = m.g[m.gl];
    set_class(e, EffectClass::transparent);
    return;
  }
  if (c < 0x08 || c > 0x0D || !m.screen) {
    set_class(e, EffectClass::transparent);
    return;
  }
  ModelScreen& s = *m.screen;
  switch (c) {
    case 0x08:
      if (m.origin_mode || m.reverse_wrap) {
        lose_track(m);
      } else if (s.col_known) {
        // From column 80 of 80, one past the last cell, a backspace lands on 78; at column 0 it
        // stays.
        s.col = std::max<std::int64_t>(std::min(s.col, s.cols - 1) - 1, 0);
      }
      break;
    case 0x09:
      tab(m, 1);
      break;
    case 0x0D:
      s.col = 0;
      s.col_known = true;
      break;
    default:  // LF, VT, FF
      if (m.newline_mode == kYes) {
        s.col = 0;
        s.col_known = true;
      } else if (m.newline_mode == kUnknown) {
        s.col_known = false;
      }
      if (!line_feed(m, true)) lose_track(m);
      break;
  }
  draw_effect(m, e);
}

// These finals go to compact_csi_dispatch. One listed here without a case there ends in its
// default, which makes feed_csi lose track.
bool is_cursor_edit_final(std::uint8_t f) {
  switch (f) {
    case '@': case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H':
    case 'I': case 'J': case 'K': case 'L': case 'M': case 'P': case 'S': case 'T': case 'X':
    case 'Z': case '`': case 'a': case 'b': case 'd': case 'e': case 'f':
      return true;
    default:
      return false;
  }
}

void alt_screen_set(CompactionModel& m, std::uint32_t n) {
  if (!m.screen) {
    // Saved while there is still no screen, so that the character set goes into the main screen's
    // slot.
    if (n == 1049) save_cursor(m);
    m.screen = screen_new(m.cols, m.rows);
    // In the prefix of a terminal that did not start fresh, earlier output may have set margins
    // and tab stops, so neither is taken as default.
    if (m.before_prefix_end && !m.fresh_start) {
      m.screen->region_known = false;
      m.screen->default_tabs = false;
      m.screen->touch = true;
    }
    m.book.visible.push_back(0);
    m.draw = static_cast<DrawId>(m.book.visible.size());
  } else if (n == 1049) {
    save_cursor(m);
  }
}

void alt_screen_reset(CompactionModel& m, std::uint32_t n) {
  if (!m.screen) {
    if (n == 1049) restore_cursor(m);
    return;
  }
  // Modes 47 and 1047 restore no saved cursor, so the position reached here lives on and its group
  // is kept. The other groups are not flushed: what only the vanished screen showed can be
  // dropped.
  if (n != 1049) compact_mark_visible(m.book, m.draw);
  m.screen.reset();
  m.draw = 0;
  m.saved_valid = false;
  // Done only after the screen is gone, so that the main screen's saved character set is the one
  // restored.
  if (n == 1049) restore_cursor(m);
}

void feed_private_modes(CompactionModel& m, const ReplayToken& t, std::string_view bytes,
                        TokenEffect& e) {
  const std::uint8_t f = t.b3;
  if (f == 'J' || f == 'K') {
    if (m.screen) screen_flush(*m.screen, m.book, m.draw);
    draw_effect(m, e);
    return;
  }
  set_class(e, EffectClass::transparent);
  if (f != 'h' && f != 'l') return;
  const auto params = compact_parse_csi_params(bytes);
  if (!params) {
    give_up(m, e);
    return;
  }
  const bool set = f == 'h';
  // Bits of the modes that a later token can overwrite. ?25;2004h gives 0x21 and can be dropped
  // once both are set again; ?25;7h has bit 0x1 but all is false, so it stays, while it still
  // covers an earlier ?25l.
  std::uint16_t bits = 0;
  bool all = true;
  bool state = false;
  for (std::size_t i = 0; i < params->count; ++i) {
    const std::uint32_t n = params->values[i];
    switch (n) {
      // Changing origin mode homes the cursor, to the top margin when set and to row 0 when reset.
      // That position needs no earlier drawing, hence the new group.
      case 6:
        m.origin_mode = set;
        new_draw(m);
        if (m.screen) {
          ModelScreen& s = *m.screen;
          s.col = 0;
          s.col_known = true;
          if (set) {
            s.row = s.top;
            s.row_known = s.region_known;
          } else {
            s.row = 0;
            s.row_known = true;
          }
        }
        all = false;
        break;
      case 7:
        m.autowrap = set ? 1 : 0;
        all = false;
        break;
      case 45:
        m.reverse_wrap = set;
        all = false;
        break;
      case 47: case 1047: case 1049:
        if (set) {
          alt_screen_set(m, n);
        } else {
          alt_screen_reset(m, n);
        }
        state = true;
        all = false;
        break;
      case 1048:
        if (set) {
          save_cursor(m);
        } else {
          restore_cursor(m);
        }
        state = true;
        all = false;
        break;
      default:
        if (const std::uint16_t bit = dec_private_mode_flag(n)) {
          bits |= bit;
        } else {
          all = false;
        }
        break;
    }
  }
  // A screen switch or cursor save in the list outweighs the mode bits, so settings before the
  // token are not covered by later ones.
  if (state) {
    set_class(e, EffectClass::state);
  } else if (bits != 0) {
    set_class(e, EffectClass::modes);
    e.mode_bits = bits;
    e.all_known = all ? 1 : 0;
  }
}

// The saved cursor becomes the home position with saved_draw 0, so a later restore links to no
// earlier group. The cursor itself and the cells stay as they are.
void soft_reset(CompactionModel& m, TokenEffect& e) {
  m.origin_mode = false;
  m.autowrap = kYes;
  m.reverse_wrap = false;
  m.insert_mode = false;
  std::fill(std::begin(m.g), std::end(m.g), kYes);
  m.gl_known = true;
  m.gl = 0;
  m.gl_ascii = kYes;
  if (!m.screen) {
    m.saved_ascii_main = kYes;
  } else {
    ModelScreen& s = *m.screen;
    s.region_known = true;
    s.top = 0;
    s.bottom = s.rows - 1;
    m.saved_draw = 0;
    m.saved_valid = true;
    m.saved_col = 0;
    m.saved_row = 0;
    m.saved_ascii_screen = kYes;
  }
  set_class(e, EffectClass::state);
}

void feed_csi(CompactionModel& m, std::string_view text, const ReplayToken& t, bool p,
              TokenEffect& e) {
  const std::uint8_t marker = t.b1;
  const std::uint8_t inter = t.b2;
  const std::uint8_t f = t.b3;
  const std::string_view bytes = csi_param_bytes(text, t);
  if (marker == 0 && inter == 0) {
    e.is_repeat = f == 'b' ? 1 : 0;
    if (f == 'm') {
      const auto [set, touched] = sgr_effect_bits(bytes);
      set_class(e, EffectClass::attributes);
      e.value = set;
      e.touched = touched;
      return;
    }
    const auto params = compact_parse_csi_params(bytes);
    if (!params) {
      give_up(m, e);
      return;
    }
    if (is_cursor_edit_final(f)) {
      if (!m.screen) {
        set_class(e, EffectClass::transparent);
        return;
      }
      // Both coordinates are given, so what follows no longer depends on earlier moves.
      if (f == 'H' || f == 'f') new_draw(m);
      if (!compact_csi_dispatch(m, f, *params, p) && m.screen) lose_track(m);
      draw_effect(m, e);
      return;
    }
    set_class(e, EffectClass::transparent);
    switch (f) {
      case 'g':
        if (!m.screen) return;
        // Parameter 0 clears the stop at the cursor column, so the group that put the cursor there
        // must stay; parameter 3 clears all stops and needs no cursor.
        if (params->at(0) == 0) compact_mark_visible(m.book, m.draw);
        if (params->at(0) == 0 || params->at(0) == 3) m.screen->default_tabs = false;
        return;
      case 'h': case 'l':
        for (std::size_t i = 0; i < params->count; ++i) {
          if (params->values[i] == 4) m.insert_mode = f == 'h';
          if (params->values[i] == 20) m.newline_mode = f == 'h' ? 1 : 0;
        }
        return;
      case 'r':
        set_margins(m, *params);
        return;
      case 's':
        save_cursor(m);
        set_class(e, EffectClass::state);
        return;
      case 'u':
        restore_cursor(m);
        set_class(e, EffectClass::state);
        return;
      default:
        return;
    }
  }
  if (marker == '?' && inter == 0) {
    feed_private_modes(m, t, bytes, e);
    return;
  }
  set_class(e, EffectClass::transparent);
  if (marker == '?') {
    // A mode query is answered with the value at that point; as a state token it stops
    // backward_pass from dropping the settings before it.
    if (inter == '$' && f == 'p') set_class(e, EffectClass::state);
    return;
  }
  if (marker == '>') {
    if (inter == 0 && f == 'm') {
      const auto params = compact_parse_csi_params(bytes);
      if (params && params->count <= 2 && params->values[0] == 4) {
        set_class(e, EffectClass::modes);
        e.mode_bits = 0x40;
        e.all_known = 1;
      }
    }
    return;
  }
  if (marker != 0) return;
  // Sideways scrolling and inserting or deleting columns are not followed cell by cell, so all
  // drawings so far become visible.
  if ((inter == ' ' && (f == '@' || f == 'A')) || (inter == '\'' && (f == '}' || f == '~'))) {
    if (m.screen) screen_flush(*m.screen, m.book, m.draw);
    draw_effect(m, e);
    return;
  }
  if (inter == '!' && f == 'p') {
    soft_reset(m, e);
    return;
  }
  if ((inter == '"' && f == 'q') || (inter == '$' && f == 'p')) set_class(e, EffectClass::state);
}

void designate(CompactionModel& m, std::uint8_t inter, std::uint8_t f) {
  int set = 0;
  switch (inter) {
    case '(': set = 0; break;
    case ')': case '-': set = 1; break;
    case '*': case '.': set = 2; break;
    default: set = 3; break;
  }
  m.g[set] = f == 'B' ? 1 : 0;
  // Worked out again at once, as the set just changed may be the one in use; with an unknown shift
  // the answer stays unknown.
  m.gl_ascii = m.gl_known ? m.g[m.gl] : kUnknown;
}

void invoke(CompactionModel& m, std::uint8_t set) {
  m.gl_known = true;
  m.gl = set;
  m.gl_ascii = m.g[set];
}

void feed_escape(CompactionModel& m, const ReplayToken& t, TokenEffect& e) {
  const std::uint8_t inter = t.b1;
  const std::uint8_t f = t.b2;
  set_class(e, EffectClass::transparent);
  if (inter == 0) {
    switch (f) {
      case '7':
        save_cursor(m);
        set_class(e, EffectClass::state);
        return;
      case '8':
        restore_cursor(m);
        set_class(e, EffectClass::state);
        return;
      case 'D': case 'M': {
        if (!m.screen) return;
        ModelScreen& s = *m.screen;
        if (s.col_known) s.col = std::min(s.col, s.cols - 1);
        if (m.origin_mode) {
          lose_track(m);
        } else if (f == 'D') {
          if (!line_feed(m, false)) lose_track(m);
        } else if (!s.row_known || !s.region_known) {
          lose_track(m);
        } else if (s.row == s.top) {
          screen_scroll_region(s, m.book, s.top, s.bottom, 1, m.draw);
        } else {
          s.row = std::max<std::int64_t>(s.row - 1, 0);
        }
        draw_effect(m, e);
        return;
      }
      case 'E': {
        if (!m.screen) return;
        m.screen->col = 0;
        m.screen->col_known = true;
        if (m.origin_mode || !line_feed(m, false)) lose_track(m);
        draw_effect(m, e);
        return;
      }
      case 'H':
        if (!m.screen) return;
        // The new stop lies at the cursor column, so the group that set the column is needed.
        compact_mark_visible(m.book, m.draw);
        m.screen->default_tabs = false;
        return;
      case 'c':
        model_reset(m);
        return;
      case 'n': invoke(m, 2); return;
      case 'o': invoke(m, 3); return;
      case '|': invoke(m, 3); return;
      case '}': invoke(m, 2); return;
      case '~': invoke(m, 1); return;
      default:
        return;
    }
  }
  switch (inter) {
    case '#':
      if (f == '8' && m.screen) {
        // ESC # 8 fills the whole screen and homes the cursor. The model treats it like an erase
        // whose cells go to the new group.
        new_draw(m);
        if (m.origin_mode) {
          lose_track(m);
        } else {
          screen_erase_all(*m.screen, m.book, m.draw);
          cursor_set(*m.screen, true, 0, true, 0);
        }
        draw_effect(m, e);
      }
      return;
    case '%':
      // After a change of coding system a new designation is not enough: gl_known stays false
      // until a shift such as SI.
      m.g[0] = kUnknown;
      m.gl_known = false;
      m.gl_ascii = kUnknown;
      return;
    case '(': case ')': case '-': case '*': case '.': case '+':
      designate(m, inter, f);
      return;
    default:
      return;
  }
}

}  // namespace

// ASCII depends on the active character set, the rest does not. 0x2500 lies in a range of the
// table; 0x231A falls between 0x2319 and 0x231C, so the search ends at the latter with false.
bool compact_char_followed(std::uint32_t cp, bool gl_ascii) {
  if (cp >= 0x20 && cp <= 0x7E) return gl_ascii;
  if (cp < 0xA1 || cp > 0x2BFF) return false;
  for (const CodeRange& r : kFollowed) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

// Modes with the same bit count as one setting: a later ?1002h covers an earlier ?1000h. A result
// of 0 keeps the token that names the mode from being dropped.
std::uint16_t dec_private_mode_flag(std::uint32_t mode) {
  switch (mode) {
    case 25: return 0x01;
    case 2026: return 0x02;
    case 9: case 1000: case 1002: case 1003: return 0x04;
    case 1006: case 1016: return 0x08;
    case 1004: return 0x10;
    case 2004: return 0x20;
    default: return 0;
  }
}

// Reads the parameters into arrays first and turns them into bits afterwards, as a colour may span
// several. The pair is what the token sets and what it touches; they differ only when a limit is
// passed, where {0, 0xFFFF} lets the token cover nothing and be dropped only when everything is
// covered.
std::pair<std::uint32_t, std::uint32_t> sgr_effect_bits(std::string_view bytes) {
  constexpr std::size_t kMax = 32;
  constexpr std::uint64_t kSat = 0xFFFFFFFFull;
  std::array<std::uint32_t, kMax> main{};
  std::array<std::uint32_t, kMax> first_sub{};
  std::array<bool, kMax> has_sub{};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    if (count == kMax) return {0, 0xFFFF};
    std::size_t end = bytes.find(';', pos);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view item = bytes.substr(pos, end - pos);
    // An empty item counts as 0, so ESC[m is a reset like ESC[0m.
    std::uint64_t value = 0;
    std::size_t subs = 0;
    bool in_sub = false;
    for (const char ch : item) {
      // In 38:5:196 the first colon stores 38 and the second stores 5 as the colour mode; later
      // parts are only counted.
      if (ch == ':') {
        if (!in_sub) {
          main[count] = static_cast<std::uint32_t>(value);
          in_sub = true;
        } else if (subs == 1) {
          first_sub[count] = static_cast<std::uint32_t>(value);
        }
        value = 0;
        ++subs;
        if (subs > kMax) return {0, 0xFFFF};
      } else if (ch >= '0' && ch <= '9') {
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(ch - '0'), kSat);
      }
    }
    if (!in_sub) {
      main[count] = static_cast<std::uint32_t>(value);
    } else if (subs == 1) {
      first_sub[count] = static_cast<std::uint32_t>(value);
    }
    has_sub[count] = in_sub;
    ++count;
    if (end == bytes.size()) break;
    pos = end + 1;
  }

  std::uint32_t bits = 0;
  std::size_t i = 0;
  while (i < count) {
    const std::uint32_t n = main[i];
    std::uint32_t add = 0;
    std::size_t next = i + 1;
    // 22 ends both bold and dim (0xC0), so a later 1 (0x40) does not cover it. 39 spans both bits
    // of the text colour, where a palette colour has only 0x1.
    if (n == 0) add = 0xFFFF;
    else if (n == 1) add = 0x40;
    else if (n == 2) add = 0x80;
    else if (n == 22) add = 0xC0;
    else if (n == 3 || n == 23) add = 0x100;
    else if (n == 4 || n == 21 || n == 24) add = 0x200;
    else if (n == 5 || n == 25) add = 0x400;
    else if (n == 7 || n == 27) add = 0x800;
    else if (n == 8 || n == 28) add = 0x1000;
    else if (n == 9 || n == 29) add = 0x2000;
    else if (n == 53 || n == 55) add = 0x4000;
    else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) add = 0x1;
    else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) add = 0x4;
    else if (n == 39) add = 0x3;
    else if (n == 49) add = 0xC;
    else if (n == 59) add = 0x30;
    else if (n == 38 || n == 48 || n == 58) {
      const std::uint32_t colour = n == 38 ? 0x1 : n == 48 ? 0x4 : 0x10;
      const std::uint32_t direct = colour << 1;
      bool have_mode = true;
      std::uint32_t mode = 0;
      if (has_sub[i]) {
        mode = first_sub[i];
      } else if (i + 1 < count) {
        mode = main[i + 1];
        // The operands must be skipped, or they would be read as codes. In 38;5;1;4 two are taken,
        // so 1 is not read as bold and the scan goes on at 4, giving 0x1 | 0x200.
        std::size_t take = mode == 5 ? 2 : mode == 2 ? 4 : mode == 0 ? 6 : 5;
        std::size_t j = i + 1;
        while (take > 0 && j < count) {
          const bool last = has_sub[j];
          ++j;
          --take;
          if (last) break;
        }
        next = j;
      } else {
        have_mode = false;
      }
      if (have_mode && mode == 5) add = colour;
      if (have_mode && mode == 2) add = colour | direct;
    }
    bits |= add;
    i = next;
  }
  return {bits, bits};
}

CompactionModel compact_model_new(std::uint16_t cols, std::uint16_t rows, bool fresh_start,
                                  bool insert_mode, std::uint8_t gl_ascii) {
  CompactionModel m;
  m.gl_known = gl_ascii != kUnknown;
  m.gl = 0;
  std::fill(std::begin(m.g), std::end(m.g), gl_ascii);
  m.gl_ascii = gl_ascii;
  m.saved_ascii_main = gl_ascii;
  m.saved_ascii_screen = gl_ascii;
  m.cols = cols;
  m.rows = rows;
  m.fresh_start = fresh_start;
  m.insert_mode = insert_mode;
  return m;
}

TokenEffect compact_model_feed(CompactionModel& m, std::string_view text, const ReplayToken& t) {
  const bool p = m.prev_print;
  // Cleared for each token, so only a repeat directly behind a print run sees it set.
  m.prev_print = false;
  const bool screen_at_start = m.screen.has_value();
  TokenEffect e;
  e.start = t.start;
  e.end = t.end;
  switch (t.token_kind()) {
    case TokenKind::print:
      feed_print(m, text, t, e);
      break;
    case TokenKind::control:
      feed_control(m, t.b1, e);
      break;
    case TokenKind::csi:
      feed_csi(m, text, t, p, e);
      break;
    case TokenKind::escape:
      feed_escape(m, t, e);
      break;
    case TokenKind::string:
      set_class(e, EffectClass::transparent);
      break;
    case TokenKind::incomplete:
      break;
    case TokenKind::invalid:
      m.gave_up = true;
      if (screen_at_start && m.screen) screen_flush(*m.screen, m.book, m.draw);
      break;
  }
  // Tokens that enter or leave the screen are barriers too, as one of the first two tests holds
  // for them. The barrier overrides the class set above, so nothing on the main screen or in the
  // prefix is dropped.
  if (!screen_at_start || !m.screen || m.before_prefix_end || m.gave_up) {
    set_class(e, EffectClass::barrier);
  }
  return e;
}

// Needs a screen. False means that the result cannot be followed, and feed_csi then loses track;
// true also covers commands that do nothing.
bool compact_csi_dispatch(CompactionModel& m, std::uint8_t f, const CsiParams& params,
                          bool prev_print) {
  ModelScreen& s = *m.screen;
  const std::int64_t n = params.at(0) == 0 ? 1 : params.at(0);
  if (f == 'b') {
    if (!prev_print) return true;
    if (m.autowrap == kUnknown) return false;
    // Bounds the work of a huge count: at most 3840 cells on 80 by 24.
    if (n > s.cols * s.rows * 2) return false;
    for (std::int64_t i = 0; i < n; ++i) {
      if (!screen_print_cell(s, m.book, m.autowrap == kYes, m.draw)) return false;
    }
    return true;
  }
  // Moves are not computed in origin mode; the cursor becomes unknown, but the drawings stay
  // followed, so true is returned.
  if (m.origin_mode) {
    switch (f) {
      case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I':
      case 'Z': case '`': case 'a': case 'd': case 'e': case 'f':
        s.col_known = false;
        s.row_known = false;
        return true;
      case 'S': case 'T':
        return scroll(m, f, n);
      case 'J':
        if (params.at(0) == 2) {
          screen_erase_all(s, m.book, m.draw);
          s.row_known = false;
          return true;
        }
        return false;
      default:
        return false;
    }
  }
  switch (f) {
    case '@': case 'P': case 'X': {
      if (s.col_known) s.col = std::clamp<std::int64_t>(s.col, 0, s.cols - 1);
      if (s.row_known) s.row = std::clamp<std::int64_t>(s.row, 0, s.rows - 1);
      if (!s.col_known || !s.row_known) return false;
      if (f == '@') screen_shift_cells(s, m.book, s.row, s.col, std::min(n, s.cols), m.draw);
      if (f == 'P') screen_shift_cells(s, m.book, s.row, s.col, -std::min(n, s.cols), m.draw);
      if (f == 'X') screen_erase_span(s, m.book, s.row, s.col, s.col + n, m.draw);
      return true;
    }
    case 'A': case 'F': case 'B': case 'E': {
      const bool up = f == 'A' || f == 'F';
      if (!s.row_known || !s.region_known) {
        cursor_clamp(s, s.cols - 1);
        s.row_known = false;
      } else {
        std::int64_t row = s.row;
        if (up) {
          // A move that starts inside the margins stops at them: with top 4, CSI 5A on row 6 goes
          // to 4. From above the region the margin does not hold it.
          row -= row >= s.top ? std::min(n, row - s.top) : n;
        } else {
          row += row <= s.bottom ? std::min(n, s.bottom - row) : n;
        }
        cursor_clamp(s, s.cols - 1);
        cursor_set(s, s.col_known, s.col, true, row);
      }
      if (f == 'E' || f == 'F') {
        s.col = 0;
        s.col_known = true;
      }
      return true;
    }
    case 'C': case 'a': case 'D': case 'e': {
      if (s.col_known) s.col = std::clamp<std::int64_t>(s.col, 0, s.cols - 1);
      if (s.row_known) s.row = std::clamp<std::int64_t>(s.row, 0, s.rows - 1);
      if (f == 'e') {
        if (s.row_known) s.row = std::clamp<std::int64_t>(s.row + n, 0, s.rows - 1);
      } else if (s.col_known) {
        s.col = std::clamp<std::int64_t>(s.col + (f == 'D' ? -n : n), 0, s.cols - 1);
      }
      return true;
    }
    case 'G': case '`':
      cursor_set(s, true, n - 1, s.row_known, s.row);
      return true;
    case 'd':
      cursor_set(s, s.col_known, s.col, true, n - 1);
      return true;
    case 'H': case 'f': {
      std::int64_t col = 0;
      // CSI 5;10H is row 4 and column 9; a missing column means 0.
      if (params.count >= 2) col = (params.values[1] == 0 ? 1 : params.values[1]) - 1;
      cursor_set(s, true, col, true, n - 1);
      return true;
    }
    case 'I':
      tab(m, n);
      return true;
    case 'Z':
      tab(m, -n);
      return true;
    case 'J': case 'K':
      return erase(m, f, params.at(0));
    case 'L': case 'M': {
      cursor_clamp(s, s.cols - 1);
      if (!s.row_known || !s.region_known) return false;
      if (s.row < s.top || s.row > s.bottom) return true;
      // With bottom 9, CSI 5L on row 7 moves 3 rows, all that are left in the region.
      const std::int64_t k = std::min(s.bottom - s.row + 1, n);
      screen_scroll_region(s, m.book, s.row, s.bottom, f == 'L' ? k : -k, m.draw);
      s.col = 0;
      s.col_known = true;
      return true;
    }
    case 'S': case 'T':
      return scroll(m, f, n);
    default:
      return false;
  }
}

// The old cells are not carried over to the new size: all drawings so far are kept, saved
// positions no longer hold, and a new screen starts. The size is stored without a screen as well,
// since the next alternate screen takes it.
void compact_model_resize(CompactionModel& m, std::uint16_t cols, std::uint16_t rows) {
  if (cols == m.cols && rows == m.rows) return;
  const std::uint16_t old_cols = m.cols;
  m.cols = cols;
  m.rows = rows;
  m.saved_valid = false;
  if (!m.screen) return;
  screen_flush(*m.screen, m.book, m.draw);
  const bool old_touch = m.screen->touch;
  ModelScreen fresh = screen_new(cols, rows);
  std::fill(fresh.unsettled.begin(), fresh.unsettled.end(), 1);
  fresh.default_tabs = false;
  fresh.clean = true;
  fresh.touch = cols < old_cols || old_touch;
  m.screen = std::move(fresh);
}

void compact_model_finish(CompactionModel& m) {
  if (m.screen) {
    for (const DrawId o : m.screen->owners) compact_mark_visible(m.book, o);
    for (const DrawId o : m.screen->row_owners) compact_mark_visible(m.book, o);
  }
  // The group that holds the cursor matters to output after the text, and that of the saved cursor
  // to a later restore, even if nothing they drew still shows.
  compact_mark_visible(m.book, m.draw);
  compact_mark_visible(m.book, m.saved_draw);
  // Newest first, because restore_cursor links newer groups to older ones: with 8 visible, (8, 5)
  // marks 5 and then (5, 3) marks 3; the other way round 3 would be missed.
  for (auto it = m.book.links.rbegin(); it != m.book.links.rend(); ++it) {
    const auto [from, to] = *it;
    if (to == 0) continue;
    if (from == 0 || (from <= m.book.visible.size() && m.book.visible[from - 1] != 0)) {
      compact_mark_visible(m.book, to);
    }
  }
}

}  // namespace pellora::stream
