/*
 * Decides which recorded bytes a replay can do without, and copies text without them. Going
 * forward, tokens are fed to the screen model, which gives each an effect and, for drawings, a
 * group; which groups stay visible is known only once the model is finished. The drop marks are
 * then set in a fixed order: invisible drawings, overwritten attributes and modes, and at last two
 * passes that take marks back where a gap would change how the neighbours read. The remaining
 * marks become merged ranges, which the copying cuts out of each grid run.
 */
#include "host/stream/replay_compact.h"

#include <algorithm>

#include "host/stream/replay_model.h"
#include "host/stream/replay_tokenizer.h"

namespace pellora::stream {
namespace {

constexpr std::uint8_t kEsc = 0x1B;

// A token's effect with the decision on it; drop is provisional until separation_pass has run.
struct Marked {
  TokenEffect effect;
  bool drop = false;
  // A string token that the terminal closes at the ESC right after it.
  bool string_open_at_end = false;
};

// A string token that ends in front of an ESC: only the terminal's reading of that ESC closes it.
bool string_closed_by_esc(std::string_view text, const ReplayToken& t) {
  if (t.token_kind() != TokenKind::string || t.end >= text.size()) return false;
  if (static_cast<std::uint8_t>(text[t.end]) != kEsc) return false;
  // A BEL ends an OSC (ESC ]) by itself, so the ESC behind it is not needed as a closer; at the
  // end of another kind of string it does not count.
  const bool osc_bel = static_cast<std::uint8_t>(text[t.start + 1]) == 0x5D &&
                       static_cast<std::uint8_t>(text[t.end - 1]) == 0x07;
  return !osc_bel;
}

bool is_class(const TokenEffect& e, EffectClass c) { return e.cls == static_cast<std::uint8_t>(c); }

// Walks from the newest token to the oldest and collects the bits that kept later tokens set
// again. In ESC[31m ESC[32m x the x clears attrs, 32 is kept with bit 0x1, and 31, which touches
// only that bit, is dropped. Dropped drawings leave attrs alone, which is why drawings must be
// marked before this pass.
void backward_pass(std::vector<Marked>& tokens, std::size_t protect) {
  std::uint32_t attrs = 0;
  std::uint16_t modes = 0;
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    const TokenEffect& e = it->effect;
    const bool open = e.start >= protect;
    switch (static_cast<EffectClass>(e.cls)) {
      case EffectClass::barrier:
      case EffectClass::state:
        attrs = 0;
        modes = 0;
        break;
      case EffectClass::draw:
        if (!it->drop) attrs = 0;
        break;
      case EffectClass::attributes:
        if (open && (e.touched & ~attrs) == 0) {
          it->drop = true;
        } else {
          attrs |= e.value;
        }
        break;
      case EffectClass::modes:
        if (open && e.all_known == 1 && (e.mode_bits & ~modes) == 0) {
          it->drop = true;
        } else {
          modes = static_cast<std::uint16_t>(modes | e.mode_bits);
        }
        break;
      case EffectClass::transparent:
        break;
    }
  }
}

// A string sequence ends in front of an ESC, where the terminal closes it. Leaving out the token
// that starts with that ESC would let the string run on into whatever follows, so it stays.
void keep_string_closers(std::vector<Marked>& tokens) {
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].string_open_at_end) tokens[i + 1].drop = false;
  }
}

// Two print runs (or a print run and a following repeat) that were apart in the recording stay
// apart: the last dropped non-print token between them is kept.
void separation_pass(std::vector<Marked>& tokens) {
  // Tells whether the last kept token was a print run; group_start is the index behind that token.
  // Without a token in between, a repeat that did nothing in the recording would act on the print
  // run now in front of it.
  bool prev = false;
  std::size_t group_start = 0;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (tokens[k].drop) continue;
    const TokenEffect& kept = tokens[k].effect;
    if (prev && (kept.is_print == 1 || kept.is_repeat == 1)) {
      for (std::size_t j = k; j > group_start; --j) {
        Marked& t = tokens[j - 1];
        if (t.drop && t.effect.is_print == 0) {
          t.drop = false;
          break;
        }
      }
    }
    prev = kept.is_print == 1;
    group_start = k + 1;
  }
}

}  // namespace

std::vector<DropRange> replay_compact_drop_ranges(std::string_view text, std::size_t prefix_end,
                                                  std::size_t protect_offset,
                                                  std::span<const wire::GridEpoch> epochs,
                                                  const CompactStart& start) {
  const std::uint16_t cols = epochs.empty() ? 80 : epochs.front().cols;
  const std::uint16_t rows = epochs.empty() ? 24 : epochs.front().rows;
  CompactionModel model =
      compact_model_new(cols, rows, start.fresh_start, start.insert_mode, start.gl_ascii);

  std::vector<Marked> tokens;
  tokens.reserve(text.size() / 16 + 16);
  std::size_t pos = 0;
  std::size_t next_epoch = 1;
  while (pos < text.size()) {
    if (pos >= prefix_end) model.before_prefix_end = false;
    // Caps the token at the next grid change; pos + 1 keeps the cap ahead of pos when the change
    // lies exactly there.
    const std::size_t limit =
        next_epoch < epochs.size()
            ? std::max<std::size_t>(static_cast<std::size_t>(epochs[next_epoch].offset), pos + 1)
            : text.size();
    const ReplayToken token = compact_next_token(text, pos, limit);
    // A change at offset 12 is applied before a token [10, 15), but one at 15 waits for the next
    // token.
    while (next_epoch < epochs.size() && epochs[next_epoch].offset < token.end) {
      compact_model_resize(model, epochs[next_epoch].cols, epochs[next_epoch].rows);
      ++next_epoch;
    }
    Marked marked;
    marked.effect = compact_model_feed(model, text, token);
    marked.string_open_at_end = string_closed_by_esc(text, token);
    // A drawing token that closes a string stays (see keep_string_closers), and with it the rest
    // of its draw group: kept alone it would act at a cursor its dropped neighbours never set.
    if (!tokens.empty() && tokens.back().string_open_at_end &&
        is_class(marked.effect, EffectClass::draw)) {
      compact_mark_visible(model.book, marked.effect.value);
    }
    tokens.push_back(marked);
    pos = static_cast<std::size_t>(token.end);
    // Bytes behind this point get no token and so lie in no range: all of them are replayed.
    if (model.gave_up) break;
  }
  compact_model_finish(model);

  const auto& visible = model.book.visible;
  for (Marked& t : tokens) {
    const TokenEffect& e = t.effect;
    t.drop = e.start >= protect_offset && is_class(e, EffectClass::draw) && e.value != 0 &&
             e.value <= visible.size() && visible[e.value - 1] == 0;
  }
  backward_pass(tokens, protect_offset);
  keep_string_closers(tokens);
  separation_pass(tokens);

  std::vector<DropRange> ranges;
  for (const Marked& t : tokens) {
    if (!t.drop) continue;
    // [3, 7) and [7, 12) become [3, 12), so ranges never touch.
    if (!ranges.empty() && ranges.back().end == t.effect.start) {
      ranges.back().end = t.effect.end;
    } else {
      ranges.push_back({t.effect.start, t.effect.end});
    }
  }
  return ranges;
}

std::string copy_without_ranges(std::string_view text, std::size_t start, std::size_t end,
                                std::span<const DropRange> ranges) {
  std::string out;
  end = std::min(end, text.size());
  if (start >= end) return out;
  // Finds the first range that ends behind start. For [2, 8) of "abcdefghij" with the ranges [1,
  // 4) and [6, 9), the cursor goes to 4, "ef" is copied, and the cursor ends at 9, so no tail
  // follows.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), static_cast<std::uint64_t>(start),
                             [](std::uint64_t at, const DropRange& r) { return at < r.end; });
  std::size_t cursor = start;
  for (; it != ranges.end() && it->start < end; ++it) {
    const auto from = static_cast<std::size_t>(it->start);
    if (cursor < from) out.append(text.substr(cursor, from - cursor));
    cursor = std::max(cursor, static_cast<std::size_t>(it->end));
  }
  if (cursor < end) out.append(text.substr(cursor, end - cursor));
  return out;
}

std::vector<ReplaySegment> replay_compact_segments(std::string_view text, std::size_t prefix_end,
                                                   std::span<const GridRun> runs) {
  std::vector<wire::GridEpoch> epochs;
  epochs.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    epochs.push_back({i == 0 ? 0 : runs[i].start, runs[i].cols, runs[i].rows});
  }
  // One pass over the whole text lets a later run hide output of an earlier one; a range that
  // crosses a run boundary is cut on both sides by the copy.
  const std::vector<DropRange> ranges =
      replay_compact_drop_ranges(text, prefix_end, 0, epochs, CompactStart{});
  std::vector<ReplaySegment> segments;
  for (const GridRun& run : runs) {
    std::string piece = copy_without_ranges(text, static_cast<std::size_t>(run.start),
                                            static_cast<std::size_t>(run.end), ranges);
    if (!segments.empty() && segments.back().cols == run.cols && segments.back().rows == run.rows) {
      segments.back().text += piece;
    } else {
      segments.push_back({std::move(piece), run.cols, run.rows});
    }
  }
  return segments;
}

}  // namespace pellora::stream
