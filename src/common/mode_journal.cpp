/*
 * Reads terminal output one escape sequence at a time, keeps only the state it leaves behind, and
 * writes that state back as a short escape text. mode_journal_feed jumps over plain bytes, gives
 * keyboard sequences to kitty_keyboard_apply and other ESC [ sequences to scan_csi and apply_csi,
 * and handles charset shifts and designations in its own switch. The state lives in the
 * ModeJournal the caller passes in, so text must be fed in output order. The order of its modes
 * matters too, because mode_journal_prefix replays them in that order.
 */
#include "common/mode_journal.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace pellora::stream {
namespace {

constexpr char kEsc = 0x1B;
constexpr char kSo = 0x0E;
constexpr char kSi = 0x0F;

// Index of the first ESC, SO or SI at or after i (text.size() when none), sixteen bytes at a time.
std::size_t skip_plain(std::string_view text, std::size_t i) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  const std::size_t n = text.size();
  // A block is loaded only when sixteen bytes remain, so the copy never reads past the text; the
  // byte loop takes the tail.
  while (i + 16 <= n) {
    Bytes v;
    std::memcpy(&v, text.data() + i, sizeof v);
    // ESC is 0x1B; SO and SI are the two bytes whose value with the low bit set is 0x0F.
    const Bytes hit = (v == 0x1B) | ((v | 1) == 0x0F);
    std::uint64_t half[2];
    std::memcpy(half, &hit, sizeof half);
    if ((half[0] | half[1]) != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        // A matching byte is 0xFF in hit and the others are 0, so the trailing zero bits divided
        // by 8 give its position: a first match at byte 3 has 24 zero bits and returns i + 3.
        if (half[0] != 0) return i + static_cast<std::size_t>(__builtin_ctzll(half[0]) / 8);
        return i + 8 + static_cast<std::size_t>(__builtin_ctzll(half[1]) / 8);
      }
      break;  // the byte loop below finds it
    }
    i += 16;
  }
  while (i < n && text[i] != kEsc && text[i] != kSo && text[i] != kSi) ++i;
  return i;
}

bool is_alt_family(std::uint16_t mode) { return mode == 47 || mode == 1047 || mode == 1049; }

// Autowrap (7) and the visible cursor (25) start out on in a fresh terminal; the other tracked
// modes count as off.
bool default_on(std::uint16_t mode) { return mode == 7 || mode == 25; }

CharsetState charset_of(const ModeJournal& j, std::uint8_t set) {
  return j.g_ascii[set] ? CharsetState::ascii : CharsetState::other;
}

// Takes charset_state from the set's recorded designation, which also ends an undetermined state.
void invoke(ModeJournal& j, std::uint8_t set) {
  j.shift = set;
  j.charset_state = charset_of(j, set);
}

void reset_charsets(ModeJournal& j) {
  j.shift = 0;
  j.charset_state = CharsetState::ascii;
  j.g_ascii = {true, true, true, true};
  j.insert_mode = false;
}

void full_reset(ModeJournal& j) {
  j.modes.clear();
  j.kitty_main = {};
  j.kitty_alt = {};
  reset_charsets(j);
}

// Unlike full_reset, this leaves both keyboard stacks as they are.
void soft_reset(ModeJournal& j) {
  j.modes.clear();
  reset_charsets(j);
}

// Removes the old entry before appending, which keeps modes free of duplicates and ordered by last
// change. The alternate-screen family counts as one mode: 47 set and then 1049 reset leaves the
// single entry {1049, false}.
void set_mode(ModeJournal& j, std::uint16_t mode, bool set) {
  if (is_alt_family(mode)) {
    std::erase_if(j.modes, [](const ModeEntry& e) { return is_alt_family(e.mode); });
  } else {
    std::erase_if(j.modes, [mode](const ModeEntry& e) { return e.mode == mode; });
  }
  j.modes.push_back({mode, set});
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A ';'-separated field as a decimal number no larger than max; false when empty, not decimal or
// too large.
bool parse_field(std::string_view field, std::uint64_t max, std::uint64_t& out) {
  if (field.empty()) return false;
  std::uint64_t v = 0;
  for (char c : field) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so with
    // the 32-bit limits used here a long run of digits cannot overflow.
    if (v > max) return false;
  }
  out = v;
  return true;
}

// Calls f for empty fields too: "1;;2" gives "1", "" and "2", and an empty text gives one empty
// field.
template <class F>
void for_each_field(std::string_view params, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = params.find(';', start);
    f(params.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return;
    start = semi + 1;
  }
}

void apply_private_modes(ModeJournal& j, std::string_view params, bool set) {
  for_each_field(params, [&](std::string_view field) {
    std::uint64_t v = 0;
    if (!parse_field(field, 65535, v)) return;
    const auto mode = static_cast<std::uint16_t>(v);
    // Resetting 1048 or 1049 restores the saved cursor and its character set, which the journal
    // does not record. This stands apart from the tracking test because 1048 is not a tracked
    // mode.
    if (!set && (mode == 1048 || mode == 1049)) j.charset_state = CharsetState::undetermined;
    if (mode_journal_tracks(mode)) set_mode(j, mode, set);
  });
}

void apply_ansi_modes(ModeJournal& j, std::string_view params, bool set) {
  bool irm = false;
  // The earlier result is carried along so that a later field cannot undo a match: "4;20" still
  // counts as insert mode.
  for_each_field(params, [&](std::string_view field) { irm = irm || field == "4"; });
  if (irm) j.insert_mode = set;
}

// A control sequence after ESC [: parameter bytes, intermediate bytes, one final byte.
struct Csi {
  std::string_view params;
  std::string_view intermediates;
  char final = 0;
  std::size_t end = 0;  // index just past the final byte, or of the byte that broke the sequence
  bool complete = false;
  bool cut_off = false;
};

// Splits a sequence without judging its meaning: for "?25h" params is "?25", intermediates is
// empty, final is 'h' and end lies just past it. Exactly one of three outcomes holds: complete,
// cut off, or broken by a stray byte.
Csi scan_csi(std::string_view text, std::size_t start) {
  Csi csi;
  std::size_t k = start;
  const std::size_t n = text.size();
  while (k < n && text[k] >= 0x30 && text[k] <= 0x3F) ++k;
  csi.params = text.substr(start, k - start);
  const std::size_t inter = k;
  while (k < n && text[k] >= 0x20 && text[k] <= 0x2F) ++k;
  csi.intermediates = text.substr(inter, k - inter);
  if (k == n) {
    csi.cut_off = true;
    csi.end = n;
    return csi;
  }
  if (text[k] >= 0x40 && text[k] <= 0x7E) {
    csi.final = text[k];
    csi.complete = true;
    csi.end = k + 1;
  } else {
    csi.end = k;  // a stray byte ends the sequence; it is read again on its own
  }
  return csi;
}

void apply_csi(ModeJournal& j, const Csi& csi) {
  // Intermediate bytes give a final byte another meaning, so such a sequence must not reach the
  // tests below; only ESC [ ! p, the soft reset, is acted on.
  if (!csi.intermediates.empty()) {
    if (csi.intermediates == "!" && csi.final == 'p' && csi.params.empty()) soft_reset(j);
    return;
  }
  const char f = csi.final;
  if (f == 'h' || f == 'l') {
    if (!csi.params.empty() && csi.params.front() == '?') {
      apply_private_modes(j, csi.params.substr(1), f == 'h');
    } else {
      apply_ansi_modes(j, csi.params, f == 'h');
    }
  } else if (f == 'u' && csi.params.empty()) {
    // ESC [ u restores the saved cursor, and the character set saved with it is unknown here.
    j.charset_state = CharsetState::undetermined;
  }
}

std::uint32_t parse_u32_or_zero(std::string_view field) {
  std::uint64_t v = 0;
  return parse_field(field, 0xFFFFFFFFu, v) ? static_cast<std::uint32_t>(v) : 0;
}

}  // namespace

bool mode_journal_tracks(std::uint16_t mode) {
  switch (mode) {
    case 1: case 6: case 7: case 9: case 25: case 45: case 66:
    case 47: case 1047: case 1049:
    case 1000: case 1002: case 1003: case 1004: case 1005: case 1006:
    case 1015: case 1016: case 2004:
      return true;
    default:
      return false;
  }
}

bool mode_journal_alt_screen(const ModeJournal& journal) {
  return std::any_of(journal.modes.begin(), journal.modes.end(),
                     [](const ModeEntry& e) { return is_alt_family(e.mode) && e.set; });
}

std::uint32_t mode_journal_keyboard_flags(const ModeJournal& journal) {
  return mode_journal_alt_screen(journal) ? journal.kitty_alt.flags : journal.kitty_main.flags;
}

// Every rejection returns before either stack is touched, so the caller can scan the same bytes
// again as an ordinary control sequence.
KittyApply kitty_keyboard_apply(KittyKeyboardStack& kitty_main, KittyKeyboardStack& kitty_alt,
                                std::string_view text, std::size_t marker, bool alternate_screen) {
  if (marker >= text.size()) return {};
  const char kind = text[marker];
  if (kind != '<' && kind != '>' && kind != '=') return {};
  std::size_t k = marker + 1;
  while (k < text.size() && (is_digit(text[k]) || text[k] == ';')) ++k;
  if (k == text.size() || text[k] != 'u') return {};
  const std::string_view params = text.substr(marker + 1, k - marker - 1);

  std::uint32_t n = 0;
  std::uint32_t m = 0;
  std::size_t count = 0;
  if (!params.empty()) {
    // Missing, empty or oversized numbers become 0, which each kind below interprets in its own
    // way; fields after the second are only counted.
    for_each_field(params, [&](std::string_view field) {
      if (count == 0) n = parse_u32_or_zero(field);
      if (count == 1) m = parse_u32_or_zero(field);
      ++count;
    });
  }

  KittyKeyboardStack& s = alternate_screen ? kitty_alt : kitty_main;
  switch (kind) {
    case '>':
      if (s.stack.size() >= kKittyStackMax) {
        // Makes room for one push: with 16 entries it drops 16 - 16 + 1 = 1 from the front, and
        // the push brings the size back to 16.
        s.stack.erase(s.stack.begin(), s.stack.begin() + (s.stack.size() - kKittyStackMax + 1));
      }
      // The stack holds the values to return to, not the one in force, so the old flags are saved
      // before n replaces them.
      s.stack.push_back(s.flags);
      s.flags = n;
      break;
    case '<': {
      // A missing or zero count pops one entry.
      std::uint32_t pops = n == 0 ? 1 : n;
      while (pops > 0 && !s.stack.empty()) {
        s.flags = s.stack.back();
        s.stack.pop_back();
        --pops;
      }
      // A pop that empties the stack turns the flags off whatever value came out last: stack {5}
      // with flags 1 ends at 0, not 5.
      if (s.stack.empty()) s.flags = 0;
      break;
    }
    default:  // '='
      if (count >= 2) {
        // The second number selects replace, add or remove: with flags 5, "=1;3u" clears bit 1 and
        // leaves 4. Values above 3 change nothing.
        switch (m == 0 ? 1 : m) {
          case 1: s.flags = n; break;
          case 2: s.flags |= n; break;
          case 3: s.flags &= ~n; break;
          default: break;
        }
      } else {
        s.flags = n;
      }
      break;
  }
  return {true, k + 1};
}

void mode_journal_feed(ModeJournal& journal, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain text is most of what goes by: skip to the next byte that can matter.
    const char c = text[i];
    if (c != kEsc && c != kSo && c != kSi) {
      i = skip_plain(text, i + 1);
      continue;
    }
    if (c == kSo) {
      invoke(journal, 1);
      ++i;
      continue;
    }
    if (c == kSi) {
      invoke(journal, 0);
      ++i;
      continue;
    }
    if (i + 1 >= n) return;  // ESC cut off by the end of the text
    const char next = text[i + 1];
    switch (next) {
      case 'n': case '}': invoke(journal, 2); i += 2; break;
      case 'o': case '|': invoke(journal, 3); i += 2; break;
      case '~': invoke(journal, 1); i += 2; break;
      case '8': journal.charset_state = CharsetState::undetermined; i += 2; break;
      case 'c': full_reset(journal); i += 2; break;
      case '(': case ')': case '*': case '+': case '-': case '.': {
        if (i + 2 >= n) return;
        std::uint8_t set = 0;
        switch (next) {
          case '(': set = 0; break;
          case ')': case '-': set = 1; break;
          case '*': case '.': set = 2; break;
          default: set = 3; break;  // '+'
        }
        journal.g_ascii[set] = text[i + 2] == 'B';
        // Only the invoked set affects what is in force. With shift 0, ESC ) 0 marks G1 as not
        // ASCII, and charset_state follows only once SO invokes G1.
        if (journal.shift == set) journal.charset_state = charset_of(journal, set);
        i += 3;
        break;
      }
      case '[': {
        const std::size_t start = i + 2;
        if (start < n && (text[start] == '<' || text[start] == '=' || text[start] == '>')) {
          // The screen is looked up for each sequence, because a mode change earlier in the same
          // text may have switched stacks.
          const KittyApply k = kitty_keyboard_apply(journal.kitty_main, journal.kitty_alt, text,
                                                    start, mode_journal_alt_screen(journal));
          if (k.applied) {
            i = k.next;
            break;
          }
        }
        // A keyboard-like sequence that did not apply is scanned here as well, since '<', '=' and
        // '>' are valid parameter bytes.
        const Csi csi = scan_csi(text, start);
        if (csi.cut_off) return;
        if (csi.complete) apply_csi(journal, csi);
        i = csi.end;
        break;
      }
      default:
        ++i;  // an escape this journal does not follow; the byte after it is read on its own
        break;
    }
  }
}

// Relies on a push saving the flags in force: stack {0, 1} with flags 5 becomes ESC [>1u ESC [>5u,
// which saves 0, then 1, and ends at 5. The oldest entry therefore has to be in force before the
// first push and is set with '=' unless it is 0.
std::string kitty_keyboard_prefix(const KittyKeyboardStack& stack) {
  std::string out;
  if (stack.stack.empty()) {
    if (stack.flags != 0) fmt::format_to(std::back_inserter(out), "\x1b[={};1u", stack.flags);
    return out;
  }
  if (stack.stack.front() != 0) {
    fmt::format_to(std::back_inserter(out), "\x1b[={};1u", stack.stack.front());
  }
  for (std::size_t k = 1; k < stack.stack.size(); ++k) {
    fmt::format_to(std::back_inserter(out), "\x1b[>{}u", stack.stack[k]);
  }
  fmt::format_to(std::back_inserter(out), "\x1b[>{}u", stack.flags);
  return out;
}

// The main stack is written while the receiver is still on its main screen, and the alternate one
// only after the modes have switched screens; otherwise both would land on the same stack.
std::string mode_journal_prefix(const ModeJournal& journal) {
  std::string out = kitty_keyboard_prefix(journal.kitty_main);
  bool writing = false;
  for (const ModeEntry& e : journal.modes) {
    // Leading entries that match a fresh terminal are dropped, but from the first one written
    // onward all are kept. Modes 25 on, 1 on, 7 on give ESC [?1h ESC [?7h.
    if (!writing && e.set == default_on(e.mode)) continue;
    writing = true;
    fmt::format_to(std::back_inserter(out), "\x1b[?{}{}", e.mode, e.set ? 'h' : 'l');
  }
  if (mode_journal_alt_screen(journal)) out += kitty_keyboard_prefix(journal.kitty_alt);
  return out;
}

}  // namespace pellora::stream
