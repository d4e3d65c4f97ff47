/*
 * Feeds terminal output to a ModeJournal and checks what it has recorded: the ordered private
 * modes, insert mode, the character sets in use, and one stack of keyboard flags for each screen.
 * The journal can also write a prefix, a string of escape sequences that rebuilds modes and
 * keyboard flags when it is fed to an empty journal. Table rows go through fed(), so each one
 * starts from a default journal and no row depends on another. The last two tests call the
 * keyboard functions directly, without a journal.
 */
#include "common/mode_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora::stream {
namespace {

// The whole text goes in as one feed. That matters because a sequence split over two feeds is
// dropped.
ModeJournal fed(std::string_view text) {
  ModeJournal j;
  mode_journal_feed(j, text);
  return j;
}

// Both ends are included, so range(1, 16) has 16 values, and a `from` above `to` gives an empty
// list. `to` has to stay below the largest 32-bit value, or the loop condition would hold forever.
std::vector<std::uint32_t> range(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = from; k <= to; ++k) v.push_back(k);
  return v;
}

// `modes` is compared as a vector, so its order counts: the mode changed last stands last.
struct ModesCase {
  const char* name;
  std::string input;
  std::vector<ModeEntry> modes;
  std::string prefix;
};

// A prefix leaves out entries at their default until the first one is written; from there on
// defaults are written too. With 1 off and then 2004 on, only 2004 appears; with 2004 first, the
// `?1l` after it is kept. The rows with 65537 and 65602 use numbers that would become the tracked
// modes 1 and 66 if cut to 16 bits.
TEST(ModeJournal, PrivateModesAndPrefix) {
  // The full reset is written as two adjacent literals because a hex escape takes in every hex
  // digit that follows, and `c` is one.
  const ModesCase cases[] = {
      {"leading entry at its default is skipped", "\x1b[?1h\x1b[?1l\x1b[?2004h",
       {{1, false}, {2004, true}}, "\x1b[?2004h"},
      {"after the first written entry defaults are written", "\x1b[?2004h\x1b[?1h\x1b[?1l",
       {{2004, true}, {1, false}}, "\x1b[?2004h\x1b[?1l"},
      {"alternate-screen family shares one entry", "\x1b[?1049h\x1b[?47l", {{47, false}}, ""},
      {"a later alternate-screen mode moves the entry to the end", "\x1b[?1049h\x1b[?1h\x1b[?1047h",
       {{1, true}, {1047, true}}, "\x1b[?1h\x1b[?1047h"},
      {"cursor hidden", "\x1b[?25l", {{25, false}}, "\x1b[?25l"},
      {"cursor shown is the default", "\x1b[?25h", {{25, true}}, ""},
      {"auto-wrap off", "\x1b[?7l", {{7, false}}, "\x1b[?7l"},
      {"untracked modes", "\x1b[?1001h\x1b[?2026h\x1b[?12h", {}, ""},
      {"several parameters in order", "\x1b[?1000;1006h", {{1000, true}, {1006, true}},
       "\x1b[?1000h\x1b[?1006h"},
      {"a change moves the mode to the end", "\x1b[?1h\x1b[?2004h\x1b[?1h", {{2004, true}, {1, true}},
       "\x1b[?2004h\x1b[?1h"},
      {"empty fields skipped", "\x1b[?;1;;9h", {{1, true}, {9, true}}, "\x1b[?1h\x1b[?9h"},
      {"numbers above 65535 skipped, not wrapped", "\x1b[?65537;65602h", {}, ""},
      {"fields that are not decimal skipped", "\x1b[?1:2;6h", {{6, true}}, "\x1b[?6h"},
      {"every tracked mode",
       "\x1b[?1;6;7;9;25;45;66;1000;1002;1003;1004;1005;1006;1015;1016;2004h",
       {{1, true}, {6, true}, {7, true}, {9, true}, {25, true}, {45, true}, {66, true},
        {1000, true}, {1002, true}, {1003, true}, {1004, true}, {1005, true}, {1006, true},
        {1015, true}, {1016, true}, {2004, true}},
       "\x1b[?1h\x1b[?6h\x1b[?7h\x1b[?9h\x1b[?25h\x1b[?45h\x1b[?66h\x1b[?1000h\x1b[?1002h"
       "\x1b[?1003h\x1b[?1004h\x1b[?1005h\x1b[?1006h\x1b[?1015h\x1b[?1016h\x1b[?2004h"},
      {"text around sequences is ignored", "$ vim\r\n\x1b[?1049h\x1b[?1h\x1b=hello",
       {{1049, true}, {1, true}}, "\x1b[?1049h\x1b[?1h"},
      {"ANSI mode 1 is not the private one", "\x1b[1h", {}, ""},
      {"a query with an intermediate changes nothing", "\x1b[?2004$p\x1b[?1$h", {}, ""},
      {"ESC before ESC does not hide the sequence", "\x1b\x1b[?2004h", {{2004, true}}, "\x1b[?2004h"},
      {"sequence cut off at the end is ignored", "\x1b[?2004h\x1b[?100", {{2004, true}},
       "\x1b[?2004h"},
      {"lone ESC at the end", "\x1b[?1h\x1b", {{1, true}}, "\x1b[?1h"},
      {"soft reset empties the modes", "\x1b[?1049h\x1b[?2004h\x1b[!p\x1b[?1h", {{1, true}},
       "\x1b[?1h"},
      {"full reset empties the modes", "\x1b[?1049h\x1b[?2004h\x1b" "c", {}, ""},
  };
  for (const ModesCase& c : cases) {
    const ModeJournal j = fed(c.input);
    EXPECT_EQ(j.modes, c.modes) << c.name;
    // Checked apart from the modes because the two can differ: a shown cursor is recorded as {25,
    // true} but gives an empty prefix.
    EXPECT_EQ(mode_journal_prefix(j), c.prefix) << c.name;
  }
}

// Joined, the two pieces would switch on mode 1049. Fed apart, the first is an incomplete sequence
// and the second is plain text.
TEST(ModeJournal, SequenceSplitAcrossFeedsIsNotJoined) {
  ModeJournal j;
  mode_journal_feed(j, "\x1b[?10");
  mode_journal_feed(j, "49h");
  EXPECT_TRUE(j.modes.empty());
  // Compares the whole journal and not just its modes, so the cut-off first piece must leave no
  // trace.
  EXPECT_EQ(j, ModeJournal{});
}

// Long stretches of text between controls, with bytes close to ESC, SO and SI in them: each control
// is found wherever it falls.
TEST(ModeJournal, FindsControlsAnywhereInLongText) {
  // 0x1a and 0x1c are the neighbours of ESC (0x1b), and 0x0d is the one below SO (0x0e). 0x9b,
  // 0x8e and 0x8f are ESC, SO and SI with the high bit set, while 0x0b and 0x1f differ from ESC
  // and SI in a single bit. A search that compares bytes loosely would stop at one of them.
  const std::string near_misses = "\x1a\x1c\x0c\x0d\x9b\x8f\x8e\x1f\x0bplain\xc3\xa9";
  const auto filler = [&](std::size_t n) {
    std::string out;
    while (out.size() < n) out += near_misses;
    // Cuts to the exact length, even inside the two-byte character at the end of the pattern, so
    // that the next control falls at the intended offset.
    out.resize(n);
    return out;
  };
  // Every filler length depends on p, so the controls move to new offsets on each pass; at p = 0
  // the first one is at the very start. The middle length, 40 - p % 17, stays between 24 and 40
  // and cannot wrap below zero.
  for (std::size_t p = 0; p < 48; ++p) {
    const std::string text = filler(p) + "\x1b[?1h" + filler(p * 3) + "\x0e" + filler(40 - p % 17) + "\x1b)0" +
                             filler(p + 5) + "\x0f\x0e" + filler(2 * p);
    const ModeJournal j = fed(text);
    EXPECT_EQ(j.modes, (std::vector<ModeEntry>{{1, true}})) << p;
    // The last SO leaves G1 in use, and the earlier `ESC ) 0` made G1 a non-ASCII set. Missing
    // that SO would leave shift at 0, and missing the designation would leave the state at ascii.
    EXPECT_EQ(j.shift, 1) << p;
    EXPECT_EQ(j.charset_state, CharsetState::other) << p;
  }
}

// The parameter has to be written exactly as `4`: neither `04` nor `14` counts, and `04l` does not
// switch the mode off. It may stand anywhere in a list, as in `20;4`. Both kinds of reset clear
// it.
TEST(ModeJournal, InsertMode) {
  const struct {
    const char* input;
    bool insert;
  } cases[] = {
      {"\x1b[4h", true},         {"\x1b[04h", false},       {"\x1b[4;20h", true},
      {"\x1b[20;4h", true},      {"\x1b[14h", false},       {"\x1b[4h\x1b[4l", false},
      {"\x1b[?4h", false},       {"\x1b[4h\x1b[04l", true}, {"\x1b[4h\x1b[!p", false},
      {"\x1b[4h\x1b" "c", false}, {"\x1b[>4h", false},       {"\x1b[4", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control bytes, so a failure message shows the sequence and does
    // not send it to the terminal.
    EXPECT_EQ(fed(c.input).insert_mode, c.insert) << testing::PrintToString(std::string(c.input));
  }
  // Insert mode is replay state only: it never reaches the prefix.
  EXPECT_EQ(mode_journal_prefix(fed("\x1b[4h")), "");
}

// `shift` is the index of the set in use, and `g_ascii` tells for G0 to G3 whether each holds
// ASCII. `state` describes the set in use, so it has to follow a change of either.
struct CharsetCase {
  const char* name;
  std::string input;
  std::uint8_t shift;
  CharsetState state;
  std::array<bool, 4> g_ascii;
};

// For example, `ESC ( 0` makes G0 non-ASCII and the state becomes other; SO then selects G1, which
// is still ASCII, so the state returns to ascii while g_ascii[0] stays false. Restoring the cursor
// makes the state undetermined but leaves shift and g_ascii as they were.
TEST(ModeJournal, CharsetDesignationAndShifts) {
  constexpr auto A = CharsetState::ascii;
  constexpr auto O = CharsetState::other;
  constexpr auto U = CharsetState::undetermined;
  const CharsetCase cases[] = {
      {"initial", "", 0, A, {true, true, true, true}},
      {"line drawing into G0", "\x1b(0", 0, O, {false, true, true, true}},
      {"SO invokes G1, still ASCII", "\x1b(0\x0e", 1, A, {false, true, true, true}},
      {"SI back to G0", "\x1b(0\x0e\x0f", 0, O, {false, true, true, true}},
      {"restore cursor", "\x1b(0\x0e\x1b" "8", 1, U, {false, true, true, true}},
      {"G1 designated while G0 is in use", "\x1b)0", 0, A, {true, false, true, true}},
      {"G1 invoked", "\x1b)0\x0e", 1, O, {true, false, true, true}},
      {"designating the invoked set follows it", "\x1b)0\x0e\x1b)B", 1, A, {true, true, true, true}},
      {"'-' designates G1", "\x1b-A\x0e", 1, O, {true, false, true, true}},
      {"'*' designates G2", "\x1b*0\x1bn", 2, O, {true, true, false, true}},
      {"'.' designates G2", "\x1b.0\x1b}", 2, O, {true, true, false, true}},
      {"'+' designates G3", "\x1b+0\x1bo", 3, O, {true, true, true, false}},
      {"ESC | invokes G3", "\x1b+0\x1b|", 3, O, {true, true, true, false}},
      {"ESC ~ invokes G1", "\x1b)0\x1b~", 1, O, {true, false, true, true}},
      {"',' is not a designator", "\x1b,0", 0, A, {true, true, true, true}},
      {"designation cut off at the end", "\x1b(", 0, A, {true, true, true, true}},
      {"leaving the alternate screen restores the cursor", "\x1b[?1049l", 0, U, {true, true, true, true}},
      {"1048 l restores the cursor", "\x1b[?1048l", 0, U, {true, true, true, true}},
      {"1048 h saves it", "\x1b[?1048h", 0, A, {true, true, true, true}},
      {"CSI u restores the cursor", "\x1b[u", 0, U, {true, true, true, true}},
      {"CSI u with a parameter does not", "\x1b[1u", 0, A, {true, true, true, true}},
      {"soft reset", "\x1b(0\x1b)0\x0e\x1b[!p", 0, A, {true, true, true, true}},
      {"full reset", "\x1b(0\x1b)0\x0e\x1b" "c", 0, A, {true, true, true, true}},
  };
  for (const CharsetCase& c : cases) {
    const ModeJournal j = fed(c.input);
    EXPECT_EQ(j.shift, c.shift) << c.name;
    EXPECT_EQ(j.charset_state, c.state) << c.name;
    EXPECT_EQ(j.g_ascii, c.g_ascii) << c.name;
  }
  // The numeric values are pinned too, so reordering the enumerators fails here even though every
  // row above would still pass.
  EXPECT_EQ(static_cast<int>(CharsetState::other), 0);
  EXPECT_EQ(static_cast<int>(CharsetState::ascii), 1);
  EXPECT_EQ(static_cast<int>(CharsetState::undetermined), 2);
}

// A stack is written as {saved flags, current flags}. The current flags are not part of the list:
// one push of 1 onto an empty stack gives {{0}, 1}.
struct KeyboardCase {
  const char* name;
  std::string input;
  KittyKeyboardStack main;
  KittyKeyboardStack alt;
  std::string prefix;
};

// A push saves the current flags and then replaces them. Seventeen pushes from 0 would save 0 to
// 16, but only sixteen entries fit, so the oldest, 0, is dropped and 1 to 16 remain under the
// current 17. A pop that takes the last entry sets the flags to 0, not to the value saved there:
// after `=5u`, `>3u` and `<u` the result is 0, not 5.
TEST(ModeJournal, KittyKeyboardStacks) {
  std::string seventeen;
  for (int k = 1; k <= 17; ++k) seventeen += "\x1b[>" + std::to_string(k) + "u";
  // The second field of a set picks the operation: 1 replaces, 2 adds bits and 3 removes them. So
  // 5 with 2 added is 7, and taking 2 away again gives 5.
  const KeyboardCase cases[] = {
      {"push", "\x1b[>1u", {{0}, 1}, {}, "\x1b[>1u"},
      {"seventeen pushes keep sixteen entries", seventeen, {range(1, 16), 17}, {},
       [] {
         // The oldest entry, 1, becomes the base through a set, and the other fifteen entries and
         // the current flags follow as sixteen pushes. Replaying them saves 1 to 16 again.
         std::string p = "\x1b[=1;1u";
         for (int k = 2; k <= 17; ++k) p += "\x1b[>" + std::to_string(k) + "u";
         return p;
       }()},
      {"pop with 0 pops one", seventeen + "\x1b[<0u", {range(1, 15), 16}, {},
       [] {
         std::string p = "\x1b[=1;1u";
         // The pop made the saved 16 current, so the pushes end there and rebuild fifteen entries.
         for (int k = 2; k <= 16; ++k) p += "\x1b[>" + std::to_string(k) + "u";
         return p;
       }()},
      {"pop without a parameter pops one", "\x1b[>1u\x1b[>2u\x1b[<u", {{0}, 1}, {}, "\x1b[>1u"},
      {"pop two", "\x1b[>1u\x1b[>2u\x1b[>3u\x1b[<2u", {{0}, 1}, {}, "\x1b[>1u"},
      {"popping the last entry sets flags 0", "\x1b[=5u\x1b[>3u\x1b[<u", {{}, 0}, {}, ""},
      {"popping more than the stack holds", "\x1b[>1u\x1b[>2u\x1b[<9u", {{}, 0}, {}, ""},
      {"pop on an empty stack", "\x1b[=5u\x1b[<u", {{}, 0}, {}, ""},
      {"set", "\x1b[=5u", {{}, 5}, {}, "\x1b[=5;1u"},
      {"set then or", "\x1b[=5u\x1b[=2;2u", {{}, 7}, {}, "\x1b[=7;1u"},
      {"set, or, then and-not", "\x1b[=5u\x1b[=2;2u\x1b[=2;3u", {{}, 5}, {}, "\x1b[=5;1u"},
      {"mode 0 counts as 1", "\x1b[=5u\x1b[=9;0u", {{}, 9}, {}, "\x1b[=9;1u"},
      {"empty mode field counts as 1", "\x1b[=5u\x1b[=9;u", {{}, 9}, {}, "\x1b[=9;1u"},
      {"unknown mode changes nothing", "\x1b[=5u\x1b[=9;4u", {{}, 5}, {}, "\x1b[=5;1u"},
      {"set without a parameter clears", "\x1b[=5u\x1b[=u", {{}, 0}, {}, ""},
      {"largest u32", "\x1b[=4294967295u", {{}, 4294967295u}, {}, "\x1b[=4294967295;1u"},
      {"a field that does not fit counts as 0", "\x1b[=5u\x1b[=4294967296u", {{}, 0}, {}, ""},
      {"stack under a non-zero base", "\x1b[=5u\x1b[>3u\x1b[>7u", {{5, 3}, 7}, {},
       "\x1b[=5;1u\x1b[>3u\x1b[>7u"},
      {"only the final u applies", "\x1b[>1c\x1b[>4;1m\x1b[=1c\x1b[<5t", {{}, 0}, {}, ""},
      {"cut off at the end", "\x1b[>1", {{}, 0}, {}, ""},
      {"alternate screen uses its own stack", "\x1b[?1049h\x1b[>3u", {{}, 0}, {{0}, 3},
       "\x1b[?1049h\x1b[>3u"},
      {"main stack before the modes, alternate after", "\x1b[=2u\x1b[?1049h\x1b[=1u\x1b[>8u",
       {{}, 2}, {{1}, 8}, "\x1b[=2;1u\x1b[?1049h\x1b[=1;1u\x1b[>8u"},
      {"alternate stack is kept but not written off the alternate screen",
       "\x1b[?1049h\x1b[>3u\x1b[?1049l", {{}, 0}, {{0}, 3}, ""},
      {"47 set counts as the alternate screen", "\x1b[?47h\x1b[>3u", {{}, 0}, {{0}, 3},
       "\x1b[?47h\x1b[>3u"},
      {"soft reset keeps the stacks", "\x1b[>1u\x1b[!p", {{0}, 1}, {}, "\x1b[>1u"},
      {"full reset clears the stacks", "\x1b[>1u\x1b[?1049h\x1b[>2u\x1b" "c", {{}, 0}, {{}, 0}, ""},
  };
  for (const KeyboardCase& c : cases) {
    const ModeJournal j = fed(c.input);
    EXPECT_EQ(j.kitty_main, c.main) << c.name;
    // The alternate stack is compared even where the prefix omits it: leaving the alternate screen
    // keeps the stack, but the prefix writes it only while that screen is on.
    EXPECT_EQ(j.kitty_alt, c.alt) << c.name;
    EXPECT_EQ(mode_journal_prefix(j), c.prefix) << c.name;
  }
}

// Takes a journal to its prefix and back, and expects the same keyboard state.
TEST(ModeJournal, PrefixRebuildsTheSameModesAndStacks) {
  const std::string inputs[] = {
      "\x1b[=5u\x1b[>3u\x1b[>7u\x1b[?2004h\x1b[?25l",
      "\x1b[>1u\x1b[?1049h\x1b[=4u\x1b[>9u\x1b[>10u\x1b[?1000;1006h",
      "\x1b[?7l\x1b[?1h\x1b[?1h\x1b[?1l",
      "\x1b[>0u\x1b[>0u\x1b[=0u",
  };
  for (const std::string& in : inputs) {
    const ModeJournal original = fed(in);
    const std::string prefix = mode_journal_prefix(original);
    const ModeJournal replayed = fed(prefix);
    EXPECT_EQ(replayed.kitty_main, original.kitty_main) << prefix;
    EXPECT_EQ(mode_journal_alt_screen(replayed), mode_journal_alt_screen(original)) << prefix;
    // Off the alternate screen the prefix does not contain that stack, so the replayed journal
    // could not match it.
    if (mode_journal_alt_screen(original)) {
      EXPECT_EQ(replayed.kitty_alt, original.kitty_alt) << prefix;
    }
    // Writing the prefix again must give the same text. This covers the modes and their order
    // without comparing the lists, which may differ by leading defaults that the prefix skips.
    EXPECT_EQ(mode_journal_prefix(replayed), prefix);
  }
}

// Each screen keeps its own flags across switches: 5 on the main one and 9 on the alternate.
// Returning with 47 where 1049 was used before finds the same 9.
TEST(ModeJournal, CurrentKeyboardFlagsFollowTheScreen) {
  ModeJournal j = fed("\x1b[=5u\x1b[?1049h\x1b[=9u");
  EXPECT_EQ(mode_journal_keyboard_flags(j), 9u);
  mode_journal_feed(j, "\x1b[?1049l");
  EXPECT_EQ(mode_journal_keyboard_flags(j), 5u);
  mode_journal_feed(j, "\x1b[?47h");
  EXPECT_EQ(mode_journal_keyboard_flags(j), 9u);
}

TEST(ModeJournal, FullResetRestoresTheInitialState) {
  ModeJournal j = fed(
      "\x1b[?1049h\x1b[?2004h\x1b[>3u\x1b[?1049l\x1b[=5u\x1b(0\x1b)0\x0e\x1b[4h\x1b[?25l\x1b" "8");
  // Shows that the input did change the journal. Without it, a journal that ignored everything
  // would pass the last check.
  ASSERT_NE(j, ModeJournal{});
  mode_journal_feed(j, "\x1b" "c");
  EXPECT_EQ(j, ModeJournal{});
}

TEST(KittyKeyboardApply, ReportsWhereScanningGoesOn) {
  KittyKeyboardStack main;
  KittyKeyboardStack alt;
  const std::string text = "ab\x1b[>5uZ";
  // The position is that of the byte after `ESC [`, here the `>` at index 4. The final `u` is at
  // index 6, so scanning goes on at 7, the `Z`.
  const KittyApply applied = kitty_keyboard_apply(main, alt, text, 4, false);
  EXPECT_TRUE(applied.applied);
  EXPECT_EQ(applied.next, 7u);
  EXPECT_EQ(main.flags, 5u);

  // Nothing is applied when the final byte is missing, when it is not `u`, or when the sequence
  // starts with `?`.
  EXPECT_FALSE(kitty_keyboard_apply(main, alt, "\x1b[>5", 2, false).applied);
  EXPECT_FALSE(kitty_keyboard_apply(main, alt, "\x1b[>5m", 2, false).applied);
  EXPECT_FALSE(kitty_keyboard_apply(main, alt, "\x1b[?5u", 2, false).applied);
  // The last argument selects the alternate stack. The pop finds it empty and leaves it at its
  // default, while main keeps its 5.
  EXPECT_TRUE(kitty_keyboard_apply(main, alt, "\x1b[<u", 2, true).applied);
  EXPECT_EQ(main.flags, 5u);
  EXPECT_EQ(alt, KittyKeyboardStack{});
}

// The first saved entry is the base and is set only when it is not 0; the other entries and then
// the current flags are pushed. So {{4, 1}, 3} sets 4, then pushes 1 and 3. With nothing saved,
// the current flags themselves are set, or nothing is written if they are 0.
TEST(KittyKeyboardPrefix, Forms) {
  EXPECT_EQ(kitty_keyboard_prefix({}), "");
  EXPECT_EQ(kitty_keyboard_prefix({{}, 3}), "\x1b[=3;1u");
  EXPECT_EQ(kitty_keyboard_prefix({{0}, 0}), "\x1b[>0u");
  EXPECT_EQ(kitty_keyboard_prefix({{0, 1, 2}, 3}), "\x1b[>1u\x1b[>2u\x1b[>3u");
  EXPECT_EQ(kitty_keyboard_prefix({{4, 1}, 3}), "\x1b[=4;1u\x1b[>1u\x1b[>3u");
}

}  // namespace
}  // namespace pellora::stream
