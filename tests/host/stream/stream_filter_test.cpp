/*
 * Checks that the stream filter removes terminal mode switches and title settings that would
 * change nothing, and passes the rest on in order. Table tests feed chunks to one
 * StreamFilterState per case and compare the output of each chunk, then the carry, which holds an
 * escape sequence cut by the end of a chunk. A second table covers the step before the filter,
 * where stream_take_utf8_prefix holds back a character cut at the end of the buffer. run_road
 * joins both steps with the final flush, and the random split test uses it to show that chunk
 * borders leave the result of its streams unchanged.
 */
#include "host/stream/stream_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utf8_lossy.h"

namespace pellora::stream {
namespace {

// UTF-8 bytes of U+FFFD, the replacement character expected where invalid input stood.
const std::string kFffd = "\xEF\xBF\xBD";

// Builds ESC ] which ; name end. The default end is BEL; "\x1B\\" gives the ST form, "" leaves the
// sequence open so that the next bytes decide how it ends, and a lone "\x1B" stops halfway through
// ST.
std::string osc(char which, const std::string& name, const std::string& end = "\a") {
  return std::string("\x1B]") + which + ";" + name + end;
}

// One chunk fed to the filter and what it must pass on.
struct Step {
  std::string in;
  // Compared per chunk, not only in total. An empty string means that the chunk was removed as a
  // repeat or is waiting in the carry.
  std::string out;
};

struct FilterCase {
  const char* name;
  std::vector<Step> steps;
  // Left empty, it demands that nothing is still waiting after the last chunk.
  std::string carry_after = {};  // what the state holds at the end
};

// The mode rows follow one memory of the modes last set or reset. A switch is removed only if it
// would change none of the modes it names: after ?1000h, ?1000:1006h passes because 1006 is new,
// and a following ?1006h is then a repeat. Text, another kind of sequence or a mode outside the
// table empties that memory, so the same switch passes again afterwards. A removed title is the
// exception, since the terminal never sees it.
std::vector<FilterCase> filter_cases() {
  const std::string m1000 = "\x1B[?1000h";
  const std::string m1006 = "\x1B[?1006h";
  // These two lengths sit on both sides of the carry limit. At 64 unfinished bytes the sequence
  // waits and is judged whole; at 65 it goes out at once, its late BEL passes as text, and the
  // title is not remembered, so the same title sent complete afterwards still passes.
  const std::string long_title(61, 'a');   // ESC ] 2 ; + 61 bytes = 65 bytes unfinished
  const std::string short_title(60, 'a');  // ... + 60 bytes = 64 bytes unfinished
  // The title rows follow a second memory, one name for the title and one for the icon, which text
  // does not empty. OSC 2 sets the title, OSC 1 the icon and OSC 0 both, and a setting is removed
  // only if all it sets already has that name. After 2;x the icon is still unknown, so 0;x passes;
  // from then on 0;x, 1;x and 2;x are all repeats.
  return {
      {"repeated pair without text between keeps the first pair",
       {{m1000 + m1006 + m1000 + m1006, m1000 + m1006}}},
      {"repeated pair with a letter between keeps all four",
       {{m1000 + m1006 + "x" + m1000 + m1006, m1000 + m1006 + "x" + m1000 + m1006}}},
      {"a repeat across chunks is removed", {{m1000, m1000}, {m1000, ""}}},
      {"a text chunk between repeats keeps both", {{m1000, m1000}, {"$ ", "$ "}, {m1000, m1000}}},
      {"combined switch repeating two single ones is removed",
       {{m1000 + m1006 + "\x1B[?1000;1006h", m1000 + m1006}}},
      {"a reset after a set is passed on", {{m1000 + "\x1B[?1000l", m1000 + "\x1B[?1000l"}}},
      {"a switch adding a mode is passed on, then repeats of it are not",
       {{m1000 + "\x1B[?1000:1006h" + m1006, m1000 + "\x1B[?1000:1006h"}}},
      {"ESC[?25h (outside the table) empties the memory",
       {{m1000 + "\x1B[?25h" + m1000, m1000 + "\x1B[?25h" + m1000}}},
      {"ESC[?h (no parameters) is passed on and empties the memory",
       {{m1000 + "\x1B[?h" + m1000, m1000 + "\x1B[?h" + m1000}}},
      {"ESC[?0;1000h is passed on (0 is outside the table)",
       {{m1000 + "\x1B[?0;1000h" + m1000, m1000 + "\x1B[?0;1000h" + m1000}}},
      {"a leading empty parameter counts as 0",
       {{m1000 + "\x1B[?;1000h", m1000 + "\x1B[?;1000h"}}},
      {"a trailing separator adds no parameter", {{m1000 + "\x1B[?1000;h", m1000}}},
      {"a huge parameter saturates and is outside the table",
       {{m1000 + "\x1B[?99999999999999999999h" + m1000,
         m1000 + "\x1B[?99999999999999999999h" + m1000}}},
      {"public CSI h is not a mode switch",
       {{m1000 + "\x1B[1000h" + m1000, m1000 + "\x1B[1000h" + m1000}}},
      {"a '?' that is not first makes the CSI public",
       {{m1000 + "\x1B[>?1000h" + m1000, m1000 + "\x1B[>?1000h" + m1000}}},
      {"a CSI cut by an ESC ends before it and the ESC starts the next sequence",
       {{m1000 + "\x1B[?1000" + m1000 + m1000, m1000 + "\x1B[?1000" + m1000}}},
      {"a CSI cut by a control byte ends before it, which is text",
       {{m1000 + "\x1B[?1000\r" + m1000, m1000 + "\x1B[?1000\r" + m1000}}},
      {"a short escape empties the memory", {{m1000 + "\x1B(B" + m1000, m1000 + "\x1B(B" + m1000}}},
      {"a DCS empties the memory and its content is not looked into",
       {{m1000 + "\x1BP" + m1000 + "\x1B\\" + m1000, m1000 + "\x1BP" + m1000 + "\x1B\\" + m1000}}},
      {"a removed title leaves the memory unchanged",
       {{osc('2', "t") + m1000 + osc('2', "t") + m1000, osc('2', "t") + m1000}}},
      {"a passed-on title empties the memory",
       {{m1000 + osc('2', "t") + m1000, m1000 + osc('2', "t") + m1000}}},

      {"chunk ending in ESC[?10 carries it and the switch is judged whole",
       {{"ab" + m1000 + "cd\x1B[?10", "ab" + m1000 + "cd"}, {"00h", "\x1B[?1000h"}}},
      {"carried switch completing a repeat is removed",
       {{m1000 + "\x1B[?10", m1000}, {"00h", ""}}},
      {"a lone ESC at the end is carried", {{"a\x1B", "a"}, {"[?2004h", "\x1B[?2004h"}}},
      {"an intermediate sequence cut at the end is carried", {{"x\x1B(", "x"}, {"B", "\x1B(B"}}},
      {"an unfinished OSC stays carried at the end", {{"a\x1B]2;tit", "a"}}, "\x1B]2;tit"},
      {"an OSC waiting for its ST after the ESC is carried",
       {{osc('2', "t", "\x1B"), ""}, {"\\" + osc('2', "t"), osc('2', "t", "\x1B\\")}}},
      {"64 unfinished bytes are carried and the title is judged whole",
       {{"\x1B]2;" + short_title, ""},
        {"\a", osc('2', short_title)},
        {osc('2', short_title), ""}}},
      {"65 unfinished bytes are passed on as they are",
       {{"\x1B]2;" + long_title, "\x1B]2;" + long_title},
        {"\a", "\a"},
        {osc('2', long_title), osc('2', long_title)}}},
      {"an OSC of 100 bytes cut by a chunk boundary goes in two pieces",
       {{"\x1B]2;" + std::string(100, 'z'), "\x1B]2;" + std::string(100, 'z')},
        {"zz\a", "zz\a"}}},
      {"a carry plus the next chunk still unfinished beyond 64 bytes is passed on",
       {{"\x1B]2;" + std::string(50, 'q'), ""},
        {std::string(20, 'q'), "\x1B]2;" + std::string(70, 'q')}}},

      {"OSC 2 twice in a row: the second is removed",
       {{osc('2', "build") + osc('2', "build"), osc('2', "build")}}},
      {"OSC 2 repeat is removed even with text between",
       {{osc('2', "build") + "hello\r\n" + osc('2', "build"), osc('2', "build") + "hello\r\n"}}},
      {"OSC 2 with a new name is passed on",
       {{osc('2', "a") + osc('2', "b") + osc('2', "a"), osc('2', "a") + osc('2', "b") + osc('2', "a")}}},
      {"OSC 0 after OSC 2 with the same name passes (icon differs), then repeats are removed",
       {{osc('2', "x") + osc('0', "x") + osc('0', "x") + osc('2', "x") + osc('1', "x"),
         osc('2', "x") + osc('0', "x")}}},
      {"OSC 1 and OSC 2 together make OSC 0 a repeat",
       {{osc('1', "x") + osc('2', "x") + osc('0', "x"), osc('1', "x") + osc('2', "x")}}},
      {"OSC 1 repeats are removed, OSC 2 with that name is not",
       {{osc('1', "i") + osc('1', "i") + osc('2', "i"), osc('1', "i") + osc('2', "i")}}},
      {"the first empty title passes, its repeat does not",
       {{osc('2', "") + osc('2', ""), osc('2', "")}}},
      {"a title ended by ST repeats one ended by BEL",
       {{osc('2', "t", "\x1B\\") + osc('2', "t"), osc('2', "t", "\x1B\\")}}},
      {"the name runs past further semicolons",
       {{osc('2', "a;b") + osc('2', "a;b") + osc('2', "a"), osc('2', "a;b") + osc('2', "a")}}},
      {"a title holding multi-byte characters repeats byte for byte",
       {{osc('2', "caf\xC3\xA9") + osc('2', "caf\xC3\xA9"), osc('2', "caf\xC3\xA9")}}},
      {"OSC 01 and OSC 7 are not title settings",
       {{"\x1B]01;x\a\x1B]01;x\a\x1B]7;file:///\a\x1B]7;file:///\a",
         "\x1B]01;x\a\x1B]01;x\a\x1B]7;file:///\a\x1B]7;file:///\a"}}},
      {"OSC ended by a non-ST ESC ends before it and the ESC starts a CSI",
       {{osc('2', "a", "") + "\x1B[0m" + osc('2', "a"), osc('2', "a", "") + "\x1B[0m"}}},
      {"OSC ended by a non-ST ESC: the following switch is parsed as one",
       {{osc('2', "a", "") + m1000 + m1000, osc('2', "a", "") + m1000}}},
      {"a DCS with a title inside is not a title",
       {{"\x1BP]2;x\a" + osc('2', "x") + osc('2', "x"), "\x1BP]2;x\a" + osc('2', "x")}}},
  };
}

TEST(StreamFilter, EdgeCaseTable) {
  for (const FilterCase& c : filter_cases()) {
    SCOPED_TRACE(c.name);
    // Created anew for each case but kept across its chunks, since the carry and both memories
    // must survive a chunk border.
    StreamFilterState state;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      SCOPED_TRACE("chunk " + std::to_string(k));
      EXPECT_EQ(stream_opt_filter(state, c.steps[k].in), c.steps[k].out);
    }
    // Has to be read before the take below, which hands the carry out and leaves it empty.
    EXPECT_EQ(state.carry, c.carry_after);
    EXPECT_EQ(stream_filter_take_carry(state), c.carry_after);
    EXPECT_TRUE(state.carry.empty());
  }
}

TEST(StreamFilter, PlainTextAndMemory) {
  StreamFilterState state;
  const std::string text = "plain line\r\n\tcaf\xC3\xA9 \xE4\xB8\xAD\r\n";
  EXPECT_EQ(stream_opt_filter(state, text), text);
  EXPECT_EQ(stream_opt_filter(state, ""), "");
  // Both switches pass, but 1049 comes last and wipes the entry that 2004 had just made, so the
  // mode memory ends up empty.
  EXPECT_EQ(stream_opt_filter(state, "\x1B[?2004h\x1B[?1049h"), "\x1B[?2004h\x1B[?1049h");
  EXPECT_TRUE(state.modes.empty());  // 1049 is outside the table
  // The reset passes because no value of 2004 is remembered, and one OSC 0 fills title and icon
  // together.
  EXPECT_EQ(stream_opt_filter(state, "\x1B[?2004l\x1B]0;vim\a"), "\x1B[?2004l\x1B]0;vim\a");
  EXPECT_EQ(state.title, "vim");
  EXPECT_EQ(state.icon, "vim");
}

struct Utf8Case {
  const char* name;
  std::string buffer;
  std::string text;
  // What must stay in the buffer: at most the first bytes of one character that later bytes could
  // still complete.
  std::string kept;
};

TEST(StreamTakeUtf8Prefix, Table) {
  // A tail is kept only if it can still become valid. E0 needs A0 to BF next, ED needs 80 to 9F
  // and F4 needs 80 to 8F, so E0 80, ED A0 and F4 90 are replaced at once instead of waiting for
  // good. One invalid byte also makes the whole buffer convert, cut tail included. Some literals
  // are split in two because a hex escape would otherwise swallow a following letter such as a or
  // b.
  const std::vector<Utf8Case> cases = {
      {"empty", "", "", ""},
      {"valid text is taken whole", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z",
       "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z", ""},
      {"\xC3\xA9 cut after its first byte", "\xC3", "", "\xC3"},
      {"a character cut at the end waits", "ab\xC3", "ab", "\xC3"},
      {"three of four bytes wait", "x\xF0\x9F\x98", "x", "\xF0\x9F\x98"},
      {"two of three bytes wait", "x\xE4\xB8", "x", "\xE4\xB8"},
      {"stray 0xFF and a cut character are replaced, nothing kept", "a\xFF" "b\xC3",
       "a" + kFffd + "b" + kFffd, ""},
      {"a lone 0xFF at the end is replaced", "ab\xFF", "ab" + kFffd, ""},
      {"a tail that cannot be completed is replaced", "a\xE0\x80", "a" + kFffd + kFffd, ""},
      {"a tail beyond U+10FFFF is replaced", "a\xF4\x90", "a" + kFffd + kFffd, ""},
      {"a surrogate start is replaced", "a\xED\xA0", "a" + kFffd + kFffd, ""},
      {"a stray continuation byte is replaced", "\x80" "a", kFffd + "a", ""},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call shortens its argument in place, so it works on a copy of the const table row.
    std::string buffer = c.buffer;
    EXPECT_EQ(stream_take_utf8_prefix(buffer), c.text);
    EXPECT_EQ(buffer, c.kept);
  }
}

TEST(StreamTakeUtf8Prefix, CutCharacterArrivesWholeWithTheNextBytes) {
  std::string buffer = "caf\xC3";
  EXPECT_EQ(stream_take_utf8_prefix(buffer), "caf");
  // Bytes are appended behind the kept C3, as a next read would do it, and A9 completes the
  // character.
  buffer += "\xA9!";
  EXPECT_EQ(stream_take_utf8_prefix(buffer), "\xC3\xA9!");
  EXPECT_TRUE(buffer.empty());
}

// The whole road as the merge thread runs it: hold back cut characters, filter, and at the end
// flush the carry and the rest of the buffer unfiltered.
std::string run_road(const std::string& stream, const std::vector<std::size_t>& cuts) {
  StreamFilterState state;
  std::string buffer;
  std::string out;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    buffer.append(stream, from, to - from);
    from = to;
    const std::string text = stream_take_utf8_prefix(buffer);
    // Text is empty when the buffer holds nothing but a cut character; the filter is then not
    // called and the bytes wait for the next piece.
    if (!text.empty()) out += stream_opt_filter(state, text);
  };
  for (const std::size_t cut : cuts) feed(cut);
  feed(stream.size());
  // The carry goes first because its bytes had already left the buffer, so they are older than the
  // cut character that may remain there.
  out += stream_filter_take_carry(state);
  out += utf8_decode_lossy(std::string_view(buffer));
  return out;
}

TEST(StreamFilter, RandomSplitsGiveTheSameOutputAsOnePiece) {
  struct Whole {
    const char* name;
    std::string stream;
  };
  // 1049 is outside the mode table, so each head empties the memory and its three other switches
  // pass again.
  const std::string head = "\x1B[?1049h\x1B[?1000h\x1B[?1006h\x1B[?2004h";
  const std::string title = "\x1B]0;htop\a";
  const std::string body =
      "\x1B[H\x1B[2J  PID USER \xE2\x94\x82 CPU% \xE2\x96\x88\xE2\x96\x88 caf\xC3\xA9 "
      "\xF0\x9F\x98\x80\r\n";
  const std::string redraw = head + title + body;
  const std::string tail = "\x1B[?1000h\x1B[?1006h\x1B[?2004h";
  // The sequences here are all far shorter than 64 bytes. A longer one would go out unjudged if a
  // chunk ended inside it, and the output would then depend on the cuts.
  const std::vector<Whole> streams = {
      {"full-screen redraws repeating modes and titles",
       redraw + "\x1B[?1000h\x1B[?1006h" + title + redraw + tail + title +
           "\x1B]2;htop\x1B\\\x1B[?1000h\x1B[?1000l"},
      {"prompt with titles, DCS and short escapes",
       "\x1B]2;~/src\a\x1B(B\x1B[0m$ ls\r\n\x1BP1$r0m\x1B\\\xE4\xB8\xAD\xE6\x96\x87\r\n"
       "\x1B]2;~/src\a\x1B]1;~\a\x1B]0;~\a\x1B]133;A\a$ \x1B[?2004h\x1B[?2004h"},
      {"invalid bytes and a cut character at the end",
       // (A buffer with an invalid byte is taken whole, so no character here is cut within ten
       // bytes of one: splits could not change the text.)
       "ok \xFF\xFE then plain words, caf\xC3\xA9 and more words \xC3 x\x1B[?1004h\x1B[?1004h "
       "\xE2\x82"},
      {"unfinished escape at the end", "text\x1B]0;half a title \xC3\xA9"},
  };
  for (const Whole& w : streams) {
    SCOPED_TRACE(w.name);
    const std::string whole = run_road(w.stream, {});
    for (unsigned seed = 1; seed <= 200; ++seed) {
      std::mt19937 rng(seed);
      std::vector<std::size_t> cuts;
      std::size_t at = 0;
      while (true) {
        // A step of 0 is wanted too: it gives repeated cuts, and thus empty pieces, next to steps
        // of up to 9 bytes.
        at += std::uniform_int_distribution<std::size_t>(0, 9)(rng);
        if (at >= w.stream.size()) break;
        cuts.push_back(at);
      }
      // Stops at the first differing seed, which the message names so that the split can be
      // repeated.
      ASSERT_EQ(run_road(w.stream, cuts), whole) << "seed " << seed;
    }
    // And one byte at a time.
    std::vector<std::size_t> bytewise;
    // Starts at 1 and ends before the size, because run_road feeds the last byte itself.
    for (std::size_t k = 1; k < w.stream.size(); ++k) bytewise.push_back(k);
    EXPECT_EQ(run_road(w.stream, bytewise), whole);
  }
  // The filter's own verdicts on the first stream, as one piece.
  const std::string once = run_road(streams[0].stream, {});
  // Body text empties the mode memory but not the title, so the switches after each body pass
  // while later titles go, the OSC 2 form included. Those removed titles keep the tail's modes in
  // memory, which makes the last ?1000h a repeat; ?1000l changes the value and stays.
  EXPECT_EQ(once, redraw + "\x1B[?1000h\x1B[?1006h" + head + body + tail + "\x1B[?1000l");
  // The open title is 19 bytes long, so it is still in the carry at the end and the flush returns
  // it untouched.
  EXPECT_EQ(run_road(streams[3].stream, {}), streams[3].stream);
}

}  // namespace
}  // namespace pellora::stream
