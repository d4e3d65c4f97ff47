#pragma once
// A coding agent's redraw loop on the alternate screen at 100 x 30, for the replay benchmarks: a
// spinner and status line, coloured text streamed into a box redrawn by CUP and EL, synchronised
// output, the cursor hidden and shown per frame, an emoji every 10th frame; with `cjk`, a line of
// CJK text in every frame.

#include <cstddef>
#include <string>

namespace pellora::bench {

// Whole frames until the text holds at least `bytes` bytes; `enter` starts it with the
// alternate-screen entry.
inline std::string redraw_loop(std::size_t bytes, bool cjk = false, bool enter = true) {
  std::string out = enter ? "\x1b[?1049h\x1b[20l" : "";
  const char* spin[] = {"|", "/", "-", "\\"};
  for (int frame = 0; out.size() < bytes; ++frame) {
    out += "\x1b[?2026h\x1b[?25l";
    for (int row = 3; row <= 26; ++row) {
      out += "\x1b[" + std::to_string(row) + ";3H\x1b[K\x1b[3" + std::to_string(row % 7 + 1) + "m";
      out += "line " + std::to_string(frame) + " of the answer streamed into the box";
      out += "\x1b[0m";
    }
    if (cjk) out += "\x1b[27;3H\x1b[K\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e " + std::to_string(frame);
    out += "\x1b[29;1H\x1b[K";
    out += spin[frame % 4];
    out += " working";
    if (frame % 10 == 0) out += " \xf0\x9f\x9a\x80";
    out += "\x1b[?25h\x1b[?2026l";
  }
  return out;
}

}  // namespace pellora::bench
