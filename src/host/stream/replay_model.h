#pragma once
// The replay compaction model: fed recorded output token by token, it says what class of effect
// each token has and, for drawing tokens, which draw group it belongs to. It follows a screen only
// while the stream is on the alternate screen and only what it can follow exactly; anything else
// makes it mark what was drawn so far visible and start over, so doubt keeps more output.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "host/stream/replay_screen.h"
#include "host/stream/replay_tokenizer.h"

namespace pellora::stream {

enum class EffectClass : std::uint8_t {
  barrier = 0,      // never dropped; clears both masks
  draw = 1,         // dropped when its draw group is invisible at the end
  attributes = 2,   // SGR; dropped when later SGRs replace all it touches
  modes = 3,        // dropped when later tokens set all its modes again
  state = 4,        // never dropped; clears both masks
  transparent = 5,  // never dropped; masks pass over it
};

struct TokenEffect {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint8_t cls = 0;
  std::uint8_t all_known = 0;    // modes: every mode in the token has a bit
  std::uint16_t mode_bits = 0;   // modes
  std::uint32_t value = 0;       // draw: the DrawId; attributes: the bits set
  std::uint32_t touched = 0;     // attributes: the bits touched
  std::uint8_t is_print = 0;
  std::uint8_t is_repeat = 0;
};

// Tri-state values: 1 yes/on, 0 no/off, 2 unknown.
struct CompactionModel {
  bool gl_known = true;
  std::uint8_t gl = 0;
  bool saved_valid = false;
  std::int64_t saved_col = 0;
  std::int64_t saved_row = 0;
  std::optional<ModelScreen> screen;
  DrawBook book;
  std::uint8_t g[4] = {1, 1, 1, 1};  // 1 US-ASCII, 0 another set, 2 unknown
  DrawId draw = 0;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  DrawId saved_draw = 0;
  std::uint8_t saved_ascii_main = 1;
  std::uint8_t saved_ascii_screen = 1;
  bool prev_print = false;
  bool before_prefix_end = true;
  bool fresh_start = true;
  bool gave_up = false;
  bool origin_mode = false;
  std::uint8_t autowrap = 1;
  bool reverse_wrap = false;
  bool insert_mode = false;
  std::uint8_t newline_mode = 2;
  std::uint8_t gl_ascii = 1;
};

CompactionModel compact_model_new(std::uint16_t cols, std::uint16_t rows, bool fresh_start,
                                  bool insert_mode, std::uint8_t gl_ascii);
TokenEffect compact_model_feed(CompactionModel& m, std::string_view text, const ReplayToken& token);
void compact_model_resize(CompactionModel& m, std::uint16_t cols, std::uint16_t rows);
// Completes the visibility flags; read them from m.book afterwards.
void compact_model_finish(CompactionModel& m);
// False when the model lost track of the operation.
bool compact_csi_dispatch(CompactionModel& m, std::uint8_t final_byte, const CsiParams& params,
                          bool prev_print);
// (bits set, bits touched) of an SGR parameter string.
std::pair<std::uint32_t, std::uint32_t> sgr_effect_bits(std::string_view bytes);
// The tracked-mode bit of a DEC private mode, or 0 when it is not tracked.
std::uint16_t dec_private_mode_flag(std::uint32_t mode);

// Whether the model follows a character exactly (one cell, no combining behaviour).
bool compact_char_followed(std::uint32_t cp, bool gl_ascii);

}  // namespace pellora::stream
