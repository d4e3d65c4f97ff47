#pragma once
// The terminal modes that a stretch of output leaves in force.
//
// Output is kept and replayed from the middle: the front of a session's output goes out of reach,
// but the modes it switched on (cursor keys, mouse tracking, bracketed paste, the alternate screen,
// the kitty keyboard flags) still hold. A journal is fed every byte that goes out of reach; its
// prefix is a short escape text that puts a fresh terminal into the same modes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/replay_segment.h"

namespace pellora::stream {

// The most entries a keyboard stack holds; a push onto a full stack drops the oldest.
inline constexpr std::size_t kKittyStackMax = 16;

// One DEC private mode in its latest state.
struct ModeEntry {
  std::uint16_t mode = 0;
  bool set = false;
  friend bool operator==(const ModeEntry&, const ModeEntry&) = default;
};

// The kitty keyboard protocol's per-screen stack of flag values and the flags in force.
struct KittyKeyboardStack {
  std::vector<std::uint32_t> stack;  // oldest first, at most kKittyStackMax entries
  std::uint32_t flags = 0;
  friend bool operator==(const KittyKeyboardStack&, const KittyKeyboardStack&) = default;
};

// Whether the character set invoked into GL is US ASCII. The numbers are the ones replay reads.
enum class CharsetState : std::uint8_t {
  other = 0,
  ascii = 1,
  undetermined = 2,  // after a cursor restore: the saved set is not known
};

struct ModeJournal {
  // DEC private modes in the order of their last change; one entry per tracked mode, and one entry
  // shared by the alternate-screen family 47, 1047 and 1049.
  std::vector<ModeEntry> modes;
  KittyKeyboardStack kitty_main;
  KittyKeyboardStack kitty_alt;
  std::uint8_t shift = 0;  // the set invoked into GL: 0..3 for G0..G3
  CharsetState charset_state = CharsetState::ascii;
  std::array<bool, 4> g_ascii{true, true, true, true};  // G0..G3 designated US ASCII
  bool insert_mode = false;                             // ANSI mode 4 (IRM)
  // The compacted alternate-screen output trimmed away before the journal's point, kept by the
  // journals that travel with replayable text (a live session's retained text and its inline
  // views); empty unless the alternate screen is on there. Feeding and resets never touch it.
  std::vector<ReplaySegment> savedSegments;
  // The text size of savedSegments when they were last compacted; trims append to them
  // uncompacted until they have grown by half since then.
  std::size_t saved_compacted_bytes = 0;

  friend bool operator==(const ModeJournal&, const ModeJournal&) = default;
};

// Applies the escape sequences in text, in order, in one pass. A sequence cut off by the end of the
// text is ignored: callers cut text at an escape boundary.
void mode_journal_feed(ModeJournal& journal, std::string_view text);

// The escape text that re-creates the journal's private modes and both keyboard stacks.
std::string mode_journal_prefix(const ModeJournal& journal);

// True when the journal holds the alternate-screen entry and it is set.
bool mode_journal_alt_screen(const ModeJournal& journal);

// The keyboard flags of the screen in use (the alternate stack's while the alternate screen is set).
std::uint32_t mode_journal_keyboard_flags(const ModeJournal& journal);

// Private mode numbers the journal keeps (the alternate-screen family included).
bool mode_journal_tracks(std::uint16_t mode);

struct KittyApply {
  bool applied = false;
  std::size_t next = 0;  // where scanning goes on: just past the final 'u' when applied
};

// A keyboard sequence whose marker ('<', '>' or '=') sits at text[marker], right after ESC [.
// Only a sequence of digits and ';' ending in 'u' applies, to kitty_alt when alternate_screen is
// true, else to kitty_main.
KittyApply kitty_keyboard_apply(KittyKeyboardStack& kitty_main, KittyKeyboardStack& kitty_alt,
                                std::string_view text, std::size_t marker, bool alternate_screen);

// The escape text that rebuilds the stack and its flags on a terminal whose stack is empty.
std::string kitty_keyboard_prefix(const KittyKeyboardStack& stack);

}  // namespace pellora::stream
