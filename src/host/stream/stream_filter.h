#pragma once
// The two steps every chunk of a session's output passes before the output pump:
//
//   1. stream_take_utf8_prefix turns the merged bytes into valid UTF-8 text without ever splitting
//      a character (an unfinished character at the end waits in the buffer for the next read);
//   2. stream_opt_filter removes control sequences that change nothing (mouse, focus and
//      bracketed-paste mode switches repeating what is already in force, window and icon titles
//      repeating the current ones) and holds back an escape sequence cut by the chunk's end.
//
// Typical use, one StreamFilterState per output road:
//
//   buffer += bytes_read;
//   std::string text = stream_take_utf8_prefix(buffer);
//   if (!text.empty()) {
//     std::string out = stream_opt_filter(state, text);
//     if (!out.empty()) pump(out);
//   }
//   ...
//   // at end of stream, unfiltered:
//   std::string last = stream_filter_take_carry(state) + utf8_decode_lossy(buffer);
//
// Neither function fails: malformed sequences are passed on where the scan ends them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellora::stream {

// Bytes of an unfinished escape sequence that are held back for the next chunk at most; a longer
// unfinished sequence is passed on as it is.
inline constexpr std::size_t kStreamCarryLimit = 64;

// The filter's memory of one output road. Created empty; owned by one thread, never shared.
struct StreamFilterState {
  // Bytes (at most kStreamCarryLimit, starting with ESC) of an escape sequence that was unfinished
  // at the end of the previous chunk; put in front of the next chunk.
  std::string carry;
  // The last window title passed on (OSC 0 or 2), unset until one is.
  std::optional<std::string> title;
  // The last icon name passed on (OSC 0 or 1), unset until one is.
  std::optional<std::string> icon;
  // DEC private mode number -> last value passed on (true = set, false = reset), for the modes of
  // the repeat table only. Emptied by any text byte and by any other sequence that is passed on.
  std::unordered_map<std::uint32_t, bool> modes;
};

// Takes the longest valid UTF-8 text from the front of buffer and leaves the rest in it:
// - valid UTF-8 is taken whole and buffer is emptied;
// - when the only flaw is a multi-byte character cut at the very end (1 to 3 bytes that can still
//   be completed), everything before it is taken and those bytes stay in buffer;
// - otherwise the whole buffer is taken with every ill-formed or unfinished sequence replaced by
//   U+FFFD, and buffer is emptied.
std::string stream_take_utf8_prefix(std::string& buffer);

// Filters one chunk of text (valid UTF-8) with the road's state and returns what is passed on.
// The result is state.carry followed by text, with some complete escape sequences removed and
// without an unfinished tail of at most kStreamCarryLimit bytes, which moves into state.carry.
// Bytes are never rewritten or reordered.
std::string stream_opt_filter(StreamFilterState& state, std::string_view text);

// Hands out (and empties) the bytes still held in state.carry; for the final, unfiltered flush
// when the output road ends.
std::string stream_filter_take_carry(StreamFilterState& state);

// Whether mode is one of the DEC private modes whose repeated switches are removed: 9, 1000, 1001,
// 1002, 1003, 1004, 1005, 1006, 1015, 1016, 2004.
bool stream_filter_repeat_mode(std::uint32_t mode);

}  // namespace pellora::stream
