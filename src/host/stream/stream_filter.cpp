/*
 * Shortens terminal output by dropping mode switches and titles that repeat what the stream has
 * already set. stream_opt_filter jumps from ESC to ESC, lets Scanner measure the sequence there
 * and copies whatever is not dropped. StreamFilterState links the chunks: it remembers modes,
 * title and icon name and holds back a sequence cut off by the end of a chunk. The chunks of one
 * stream therefore have to pass through one state in order, and stream_filter_take_carry fetches
 * what is still held. Separately, stream_take_utf8_prefix cuts a byte buffer between characters.
 */
#include "host/stream/stream_filter.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "common/utf8_lossy.h"

namespace pellora::stream {
namespace {

constexpr char kEsc = '\x1B';
constexpr char kBel = '\x07';

// A switch can be dropped only when all its parameters are in this list; one outside it lets the
// whole sequence pass and empties the mode memory.
constexpr std::array<std::uint32_t, 11> kRepeatModes{9, 1000, 1001, 1002, 1003, 1004,
                                                     1005, 1006, 1015, 1016, 2004};

// ---- UTF-8 ------------------------------------------------------------------------------------

enum class Utf8Scan { Valid, CutAtEnd, Invalid };

// Finds the first flaw in data. On CutAtEnd, *cut is where the unfinished character starts.
Utf8Scan utf8_scan(const unsigned char* data, std::size_t n, std::size_t* cut) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // The range for the first continuation byte. It is narrowed below for four lead bytes to
    // refuse overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); later
    // continuation bytes may be anything in 80..BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return Utf8Scan::Invalid;
    }
    for (std::size_t k = 1; k <= need; ++k) {
      // Reached only while the bytes so far fit, so E2 82 at the end is a cut character, but E2 28
      // is invalid.
      if (i + k == n) {
        *cut = i;
        return Utf8Scan::CutAtEnd;
      }
      const unsigned char b = data[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return Utf8Scan::Invalid;
    }
    i += need + 1;
  }
  return Utf8Scan::Valid;
}

// ---- escape sequences -------------------------------------------------------------------------

enum class SeqKind {
  Unfinished,  // the input ends inside the sequence
  Other,       // passed on; empties the mode memory
  ModeSwitch,  // private CSI ... h / l; parameters in Scanner::params
  Osc,         // OSC; payload in [payload_begin, payload_end)
};

struct Seq {
  SeqKind kind = SeqKind::Other;
  std::size_t end = 0;  // one past the sequence's last byte
  bool set = false;     // ModeSwitch: 'h' (true) or 'l' (false)
  std::size_t payload_begin = 0;
  std::size_t payload_end = 0;
};

class Scanner {
 public:
  // Keeps a view, so the text must outlive the scanner.
  explicit Scanner(std::string_view in) : in_(in) {}

  // The sequence whose ESC is at in[at].
  Seq sequence_at(std::size_t at) {
    const std::size_t n = in_.size();
    Seq seq;
    if (at + 1 == n) return unfinished();
    const char intro = in_[at + 1];
    switch (intro) {
      case 'P':
      case 'X':
      case '^':
      case '_':
        return string_sequence(at + 2, SeqKind::Other);
      case '[':
        return csi(at + 2);
      case ']':
        return string_sequence(at + 2, SeqKind::Osc);
      default:
        break;
    }
    if (is_intermediate(intro)) {
      std::size_t j = at + 2;
      while (j < n && is_intermediate(in_[j])) ++j;
      if (j == n) return unfinished();
      seq.end = j + 1;
      return seq;
    }
    seq.end = at + 2;
    return seq;
  }

  // Holds the parameters of the latest control sequence; the next one overwrites them.
  const std::vector<std::uint32_t>& params() const { return params_; }

 private:
  static Seq unfinished() {
    Seq seq;
    seq.kind = SeqKind::Unfinished;
    return seq;
  }

  static bool is_intermediate(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x2F;
  }

  // DCS, SOS, PM, APC and OSC: the payload from `from` runs to BEL, to ST (ESC \), or to just
  // before any other ESC.
  Seq string_sequence(std::size_t from, SeqKind kind) const {
    const std::size_t n = in_.size();
    for (std::size_t j = from; j < n; ++j) {
      const char c = in_[j];
      if (c == kBel) return string_end(kind, from, j, j + 1);
      if (c == kEsc) {
        if (j + 1 == n) return unfinished();
        return string_end(kind, from, j, in_[j + 1] == '\\' ? j + 2 : j);
      }
    }
    return unfinished();
  }

  static Seq string_end(SeqKind kind, std::size_t payload_begin, std::size_t payload_end,
                        std::size_t end) {
    Seq seq;
    seq.kind = kind;
    seq.payload_begin = payload_begin;
    seq.payload_end = payload_end;
    seq.end = end;
    return seq;
  }

  Seq csi(std::size_t from) {
    const std::size_t n = in_.size();
    params_.clear();
    bool is_private = false;
    std::uint64_t value = 0;
    bool digits = false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t j = from; j < n; ++j) {
      const auto b = static_cast<unsigned char>(in_[j]);
      if (b == ':' || b == ';') {
        // An empty field before a separator counts as 0, while an empty last field adds nothing:
        // "?;1000h" gives 0 and 1000, "?1000;h" gives just 1000.
        params_.push_back(static_cast<std::uint32_t>(value));
        value = 0;
        digits = false;
      } else if (b >= '0' && b <= '9') {
        // Saturates at the 32-bit maximum instead of wrapping, so a huge number cannot turn into a
        // listed mode.
        value = std::min<std::uint64_t>(value * 10 + (b - '0'), kMax);
        digits = true;
      } else if (b == '?') {
        // Marks the sequence as private only directly after ESC [; further on, a question mark
        // takes the mark away again.
        is_private = j == from;
      } else if (b >= 0x20 && b <= 0x3F) {
        // Other markers and intermediates make it a different command, even if it ends in h or l.
        is_private = false;
      } else {
        if (digits) params_.push_back(static_cast<std::uint32_t>(value));
        Seq seq;
        if (b < 0x40 || b > 0x7E) {
          seq.end = j;  // not a final byte: the sequence ends before it, and it is scanned again
          return seq;
        }
        seq.end = j + 1;
        if (is_private && (b == 'h' || b == 'l')) {
          seq.kind = SeqKind::ModeSwitch;
          seq.set = b == 'h';
        }
        return seq;
      }
    }
    return unfinished();
  }

  std::string_view in_;
  std::vector<std::uint32_t> params_;
};

void forget_modes(StreamFilterState& state) {
  // Called for text, for other sequences, for titles that pass and for switches with unlisted
  // modes. A switch is thus dropped only when it repeats one within an unbroken run of listed
  // switches and dropped titles.
  if (!state.modes.empty()) state.modes.clear();
}

// Whether a mode switch is dropped; updates the mode memory when it is passed on.
bool drop_mode_switch(StreamFilterState& state, const std::vector<std::uint32_t>& params,
                      bool set) {
  // all_of is true for an empty list, so ESC [ ? h needs the separate test to be passed on.
  const bool in_table =
      !params.empty() && std::all_of(params.begin(), params.end(), stream_filter_repeat_mode);
  if (!in_table) {
    forget_modes(state);
    return false;
  }
  // One new or changed mode is enough to pass the whole sequence. With 1000 remembered as set,
  // "?1000;1006h" passes and adds 1006; the same again is dropped, and "?1000l" passes and records
  // 1000 as reset.
  if (!state.modes.empty() && std::all_of(params.begin(), params.end(), [&](std::uint32_t p) {
        const auto it = state.modes.find(p);
        return it != state.modes.end() && it->second == set;
      })) {
    return true;
  }
  for (const std::uint32_t p : params) state.modes[p] = set;
  return false;
}

// Whether an OSC is dropped: a title or icon name that repeats the current one.
bool drop_osc(StreamFilterState& state, std::string_view payload) {
  // The command must be a single digit, so "10;x" is no title. "2;" qualifies and stands for an
  // empty title.
  if (payload.size() < 2 || payload[1] != ';' || payload[0] < '0' || payload[0] > '2') {
    return false;
  }
  const char which = payload[0];
  const std::string_view name = payload.substr(2);
  // Without a remembered name nothing counts as a repeat, so the first title and the first icon
  // name pass.
  const bool icon_same = state.icon && *state.icon == name;
  const bool title_same = state.title && *state.title == name;
  switch (which) {
    case '1':
      if (icon_same) return true;
      state.icon = std::string(name);
      return false;
    case '2':
      if (title_same) return true;
      state.title = std::string(name);
      return false;
    default:
      // Command 0 sets both names, so both must match. After "1;a" and "2;b", "0;b" passes and
      // makes both b; a following "1;b" is dropped.
      if (icon_same && title_same) return true;
      state.icon = std::string(name);
      state.title = std::string(name);
      return false;
  }
}

}  // namespace

bool stream_filter_repeat_mode(std::uint32_t mode) {
  return std::find(kRepeatModes.begin(), kRepeatModes.end(), mode) != kRepeatModes.end();
}

std::string stream_take_utf8_prefix(std::string& buffer) {
  std::size_t cut = 0;
  switch (utf8_scan(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size(), &cut)) {
    case Utf8Scan::Valid:
      return std::exchange(buffer, std::string());
    case Utf8Scan::CutAtEnd: {
      // The unfinished character, at most three bytes, stays in the buffer for the caller to
      // append to: "ab" followed by E2 82 returns "ab" and keeps the two bytes.
      std::string text = buffer.substr(0, cut);
      buffer.erase(0, cut);
      return text;
    }
    case Utf8Scan::Invalid:
      break;
  }
  // Once a flaw is found the whole buffer is converted and emptied; nothing is held back, not even
  // a character cut at the end.
  std::string text = utf8_decode_lossy(std::string_view(buffer));
  buffer.clear();
  return text;
}

std::string stream_opt_filter(StreamFilterState& state, std::string_view text) {
  std::string joined;
  std::string_view in = text;
  if (!state.carry.empty()) {
    // The held bytes go in front so that the sequence is scanned again from its ESC. The joined
    // text is declared outside this block because the view and the scanner use it to the end.
    joined = std::exchange(state.carry, std::string());
    joined.append(text);
    in = joined;
  }

  std::string out;
  out.reserve(in.size());
  Scanner scanner(in);
  const std::size_t n = in.size();
  std::size_t run = 0;  // start of the input not yet copied to out
  std::size_t i = 0;
  while (i < n) {
    const void* found = std::memchr(in.data() + i, kEsc, n - i);
    const std::size_t esc =
        found ? static_cast<std::size_t>(static_cast<const char*>(found) - in.data()) : n;
    if (esc > i) {
      forget_modes(state);  // text between sequences
      i = esc;
      // sequence_at expects an ESC at its position, so the loop must end here when none is left.
      if (i == n) break;
    }

    const Seq seq = scanner.sequence_at(i);
    bool drop = false;
    switch (seq.kind) {
      case SeqKind::Unfinished:
        if (n - i <= kStreamCarryLimit) {
          // Emits what precedes the sequence and returns at once; falling through to the last
          // append would send the held bytes now and again with the next chunk.
          out.append(in.substr(run, i - run));
          state.carry.assign(in.substr(i));
          return out;
        }
        forget_modes(state);  // too long to hold back: passed on as it is
        i = n;
        continue;
      case SeqKind::Other:
        forget_modes(state);
        break;
      case SeqKind::ModeSwitch:
        drop = drop_mode_switch(state, scanner.params(), seq.set);
        break;
      case SeqKind::Osc:
        drop = drop_osc(state, in.substr(seq.payload_begin, seq.payload_end - seq.payload_begin));
        if (!drop) forget_modes(state);  // a dropped title leaves the mode memory as it was
        break;
    }
    if (drop) {
      // Kept sequences stay in the pending run and are copied together with the text around them.
      // For "abc", a repeated title of 6 bytes and "d", this appends "abc" and moves run from 0 to
      // 9; the last append adds "d".
      out.append(in.substr(run, i - run));
      run = seq.end;
    }
    i = seq.end;
  }
  out.append(in.substr(run));
  return out;
}

std::string stream_filter_take_carry(StreamFilterState& state) {
  // Leaves the carry empty but keeps modes, title and icon name. At the end of a stream this is
  // how an unfinished sequence still gets out.
  return std::exchange(state.carry, std::string());
}

}  // namespace pellora::stream
