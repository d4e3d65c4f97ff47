/*
 * Follows the terminal queries in a session's output and the replies in its input, and writes the
 * host's own answers. pending_queries_note counts queries by category, and
 * input_drop_stale_replies spends one count per reply, calling a reply stale when none is left.
 * Separately, host_replies_scan feeds the mode journal and lists the queries the host may answer,
 * which host_reply_text turns into bytes. All of this lives in HostReplyState, and because a
 * sequence can be split between two chunks, each path carries a tail of earlier text there. Chunks
 * must therefore arrive in output order.
 */
#include "host/road/host_replies.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/mode_journal.h"

namespace pellora::stream {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = TerminalQuery::Kind;

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;

// The query sequences counted per category, in the order of ReplyKind.
struct Category {
  const char* name;
  std::vector<std::string_view> sequences;
  // Worked out once when the table is built; it sets how much text pending_queries_note carries
  // over.
  std::size_t longest;
};

const std::array<Category, kReplyKinds>& categories() {
  static const std::array<Category, kReplyKinds> table = [] {
    std::array<Category, kReplyKinds> t{
        Category{"CursorPosition", {"\x1b[6n", "\x1b[?6n"}, 0},
        Category{"DeviceAttributes",
                 {"\x1b[c", "\x1b[0c", "\x1b[>c", "\x1b[>0c", "\x1b[=c", "\x1b[=0c"}, 0},
        Category{"Color", {"\x1b]10;?", "\x1b]11;?", "\x1b]12;?"}, 0},
        Category{"ColorScheme", {"\x1b[?996n"}, 0},
        Category{"KittyKeyboard", {"\x1b[?u"}, 0},
    };
    for (auto& c : t) {
      for (auto seq : c.sequences) c.longest = std::max(c.longest, seq.size());
    }
    return t;
  }();
  return table;
}

// The queries the host answers, in the order they are compared.
struct Answered {
  std::string_view sequence;
  TerminalQuery query;
};

// Narrower than the counted categories: "\x1b[?6n" and the "\x1b[=c" forms are counted but not
// answered here. The colour entries stop at the "?", so they match whichever terminator follows.
constexpr std::array<Answered, 10> kAnswered = {{
    {"\x1b[6n", {Kind::CursorPosition, 0}},
    {"\x1b[c", {Kind::PrimaryDeviceAttributes, 0}},
    {"\x1b[0c", {Kind::PrimaryDeviceAttributes, 0}},
    {"\x1b[>c", {Kind::SecondaryDeviceAttributes, 0}},
    {"\x1b[>0c", {Kind::SecondaryDeviceAttributes, 0}},
    {"\x1b[?u", {Kind::KittyKeyboard, 0}},
    {"\x1b]10;?", {Kind::Color, 10}},
    {"\x1b]11;?", {Kind::Color, 11}},
    {"\x1b]12;?", {Kind::Color, 12}},
    {"\x1b[?996n", {Kind::ColorScheme, 0}},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void debug_input(const std::string& message) {
  if (state::sync_debug_enabled()) state::debug_log("input", message);
}

// Takes one query of the category for a reply: Answered when one is pending, else none.
std::optional<host::ReplyClass> take_pending(HostReplyState& state, ReplyKind kind) {
  auto& pending = state.queries_pending[static_cast<std::size_t>(kind)];
  if (pending == 0) return std::nullopt;
  --pending;
  return host::ReplyClass::Answered;
}

// ESC [ ['?'] digits ';' digits 'R'.
bool is_cursor_report(std::string_view b) {
  // The shortest report, "\x1b[1;1R", has 6 bytes.
  if (b.size() < 6 || b[0] != kEsc || b[1] != '[' || b.back() != 'R') return false;
  std::size_t i = 2;
  if (b[i] == '?') ++i;
  const std::size_t row = i;
  while (i < b.size() && is_digit(b[i])) ++i;
  if (i == row || i >= b.size() || b[i] != ';') return false;
  const std::size_t col = ++i;
  while (i < b.size() && is_digit(b[i])) ++i;
  // The second number needs a digit and must run right up to the final R: "\x1b[12;40R" passes,
  // "\x1b[12;R" does not.
  return i != col && i == b.size() - 1;
}

// ESC [ ('?' | '>') (digits | ';')+ 'c'.
bool is_device_attributes(std::string_view b) {
  if (b.size() < 5 || b[0] != kEsc || b[1] != '[' || (b[2] != '?' && b[2] != '>') ||
      b.back() != 'c') {
    return false;
  }
  // Stops before the last byte, the final letter already checked; the minimum length of 5
  // guarantees at least one byte in between.
  for (std::size_t i = 3; i + 1 < b.size(); ++i) {
    if (!is_digit(b[i]) && b[i] != ';') return false;
  }
  return true;
}

// ESC [ ? digits 'u'.
bool is_keyboard_flags(std::string_view b) {
  if (b.size() < 5 || b[0] != kEsc || b[1] != '[' || b[2] != '?' || b.back() != 'u') return false;
  for (std::size_t i = 3; i + 1 < b.size(); ++i) {
    if (!is_digit(b[i])) return false;
  }
  return true;
}

// ESC ] 10|11|12 ; body (BEL | ESC \), the body printable ASCII and not "?" alone.
bool is_color_report(std::string_view b) {
  if (b.size() < 6 || b[0] != kEsc || b[1] != ']' || b[2] != '1' || b[3] < '0' || b[3] > '2' ||
      b[4] != ';') {
    return false;
  }
  std::string_view body = b.substr(5);
  if (!body.empty() && body.back() == kBel) {
    body.remove_suffix(1);
  } else if (body.size() >= 2 && body.substr(body.size() - 2) == "\x1b\\") {
    body.remove_suffix(2);
  } else {
    return false;
  }
  // A lone "?" is the query itself, not a reply to it.
  if (body.empty() || body == "?") return false;
  return std::all_of(body.begin(), body.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Leaves out spaces and control bytes, so a body with another escape sequence inside is
    // rejected.
    return u >= 0x21 && u <= 0x7E;
  });
}

// Whether the sequence that starts at the last ESC of `t` is unfinished.
bool unfinished_at(std::string_view t, std::size_t esc) {
  if (esc + 1 == t.size()) return true;
  if (t[esc + 1] == '[') {
    for (std::size_t i = esc + 2; i < t.size(); ++i) {
      const auto u = static_cast<unsigned char>(t[i]);
      // Bytes 0x20 to 0x3F are parameters and intermediates; anything else ends or breaks the
      // sequence. "\x1b[?25" is unfinished, "\x1b[?25h" is not.
      if (u < 0x20 || u > 0x3F) return false;
    }
    return true;
  }
  const auto u = static_cast<unsigned char>(t[esc + 1]);
  // An intermediate byte after ESC, as in "\x1b(", still waits for its final byte. The start of an
  // OSC sequence, "\x1b]", counts as finished here.
  return esc + 2 == t.size() && u >= 0x20 && u <= 0x2F;
}

// Final bytes of the CSI sequences that move the cursor. first_drawing treats them as drawing,
// because after one the cursor can no longer be assumed to be at home.
bool is_cursor_final(char c) {
  switch (c) {
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I':
    case 'Z': case 'a': case 'd': case 'e': case 'f': case '`':
      return true;
    default:
      return false;
  }
}

// The position of the first drawing in `t`; none when nothing is drawn or an unfinished sequence
// ends the text first.
std::optional<std::size_t> first_drawing(std::string_view t) {
  std::size_t i = 0;
  while (i < t.size()) {
    // Any byte outside an escape sequence counts, line breaks included. In "\x1b[?25l\x1b[2Jhi"
    // the two sequences take 6 and 4 bytes and are skipped, so the result is 10.
    if (t[i] != kEsc) return i;
    if (i + 1 == t.size()) return std::nullopt;
    if (t[i + 1] == ']') {
      std::size_t j = i + 2;
      for (; j < t.size(); ++j) {
        if (t[j] == kBel) break;
        if (t[j] == kEsc && j + 1 < t.size() && t[j + 1] == '\\') {
          ++j;
          break;
        }
      }
      if (j >= t.size()) return std::nullopt;
      i = j + 1;
    } else if (t[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < t.size()) {
        const auto u = static_cast<unsigned char>(t[j]);
        if (u >= 0x40 && u <= 0x7E) break;
        ++j;
      }
      if (j >= t.size()) return std::nullopt;
      if (is_cursor_final(t[j])) return i;
      i = j + 1;
    } else {
      // Other escape sequences are not examined and count as drawing.
      return i;
    }
  }
  return std::nullopt;
}

// "#rrggbb" as "rrrr/gggg/bbbb" in lower case; none in any other form.
std::optional<std::string> xrgb(std::string_view color) {
  if (color.size() != 7 || color[0] != '#') return std::nullopt;
  std::string out;
  for (int c = 0; c < 3; ++c) {
    std::string pair;
    for (int k = 0; k < 2; ++k) {
      char ch = color[1 + c * 2 + k];
      if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
      if (!is_digit(ch) && !(ch >= 'a' && ch <= 'f')) return std::nullopt;
      pair += ch;
    }
    if (c != 0) out += '/';
    // Doubling the pair scales 8 bits to 16, so 0x1e becomes 0x1e1e: "#1E2f3A" gives
    // "1e1e/2f2f/3a3a".
    out += pair + pair;
  }
  return out;
}

}  // namespace

std::string terminal_query_name(const TerminalQuery& query) {
  switch (query.kind) {
    case Kind::CursorPosition: return "CursorPosition";
    case Kind::PrimaryDeviceAttributes: return "PrimaryDeviceAttributes";
    case Kind::SecondaryDeviceAttributes: return "SecondaryDeviceAttributes";
    case Kind::KittyKeyboard: return "KittyKeyboard";
    case Kind::Color: return fmt::format("Color({})", query.color);
    case Kind::ColorScheme: return "ColorScheme";
  }
  return {};
}

std::optional<TerminalQuery> terminal_query_from_name(std::string_view name) {
  // Searches the answered queries by their printed name, so "Color(11)" is found and "Color(13)"
  // is not.
  for (const auto& a : kAnswered) {
    if (terminal_query_name(a.query) == name) return a.query;
  }
  return std::nullopt;
}

void pending_queries_expire(HostReplyState& state, std::string_view session_id,
                            Clock::time_point now) {
  (void)session_id;
  for (std::size_t k = 0; k < kReplyKinds; ++k) {
    auto& seen = state.query_seen_at[k];
    // The 2 s run from the latest query of the category, since each new one renews the time stamp.
    // When they are over the whole count goes at once. A `now` before the stamp expires nothing.
    if (!seen || now < *seen || now - *seen < std::chrono::seconds(2)) continue;
    seen.reset();
    if (state.queries_pending[k] != 0) {
      debug_input(fmt::format("forgot {} unanswered {} queries", state.queries_pending[k],
                              categories()[k].name));
      state.queries_pending[k] = 0;
    }
  }
}

void pending_queries_note(HostReplyState& state, std::string_view session_id, std::string_view text,
                          Clock::time_point now) {
  // Must precede the counting: the new time stamp below would otherwise keep counts alive that are
  // already too old.
  pending_queries_expire(state, session_id, now);
  for (std::size_t k = 0; k < kReplyKinds; ++k) {
    const auto& category = categories()[k];
    std::string& tail = state.query_tails[k];
    const std::size_t old = tail.size();
    std::string joined = tail;
    joined.append(text);
    std::uint64_t count = 0;
    for (auto seq : category.sequences) {
      for (std::size_t at = joined.find(seq); at != std::string::npos;
           at = joined.find(seq, at + 1)) {
        // Only matches that reach into the new text count; those lying wholly in the tail were
        // counted last time. With the tail "\x1b[" and the text "6n", the match ends at 4, beyond
        // 2, and counts. With "\x1b[6n" already in the tail it ends at 4, not beyond 4, and does
        // not.
        if (at + seq.size() > old) ++count;
      }
    }
    // One byte less than the longest sequence is enough to complete any split one.
    const std::size_t keep = category.longest - 1;
    tail = joined.size() <= keep ? joined : joined.substr(joined.size() - keep);
    if (count != 0) {
      auto& pending = state.queries_pending[k];
      // Saturates at the maximum instead of wrapping round to a small count.
      pending = count > std::numeric_limits<std::uint64_t>::max() - pending
                    ? std::numeric_limits<std::uint64_t>::max()
                    : pending + count;
      state.query_seen_at[k] = now;
    }
  }
}

host::ReplyClass input_drop_stale_replies(HostReplyState& state, bool color_scheme_reports,
                                          std::string_view session_id, std::string_view bytes,
                                          Clock::time_point now) {
  // Comes first so that a reply arriving too late finds no pending query and is classed as stale.
  // Each test below looks at the whole input, so a reply joined to other bytes is NotAReply.
  pending_queries_expire(state, session_id, now);
  if (is_cursor_report(bytes)) {
    return take_pending(state, ReplyKind::CursorPosition).value_or(host::ReplyClass::Stale);
  }
  if (is_device_attributes(bytes)) {
    if (auto taken = take_pending(state, ReplyKind::DeviceAttributes)) return *taken;
    debug_input(fmt::format("dropped stale device-attributes reply session={}", session_id));
    return host::ReplyClass::Stale;
  }
  if (bytes == "\x1b[?997;1n" || bytes == "\x1b[?997;2n") {
    if (auto taken = take_pending(state, ReplyKind::ColorScheme)) return *taken;
    // With no query pending, the flag decides whether the report still has a taker or is stale.
    return color_scheme_reports ? host::ReplyClass::UnsolicitedReport : host::ReplyClass::Stale;
  }
  if (is_keyboard_flags(bytes)) {
    if (auto taken = take_pending(state, ReplyKind::KittyKeyboard)) return *taken;
    debug_input(fmt::format("dropped stale kitty keyboard reply session={}", session_id));
    return host::ReplyClass::Stale;
  }
  if (is_color_report(bytes)) {
    if (auto taken = take_pending(state, ReplyKind::Color)) return *taken;
    debug_input(fmt::format("dropped stale color reply session={}", session_id));
    return host::ReplyClass::Stale;
  }
  return host::ReplyClass::NotAReply;
}

HostQueryScan host_replies_scan(HostReplyState& state, std::string_view text, bool replaying) {
  // The journal, holding back an escape sequence the text ends in.
  const std::string journal_tail_before = state.journal_tail;
  {
    std::string t = state.journal_tail;
    t.append(text);
    const std::size_t esc = t.rfind(kEsc);
    // Only the unfinished end is held back, to be joined to the next chunk; everything before it
    // enters the journal now. An end longer than kJournalTailMax is fed as it is, which bounds the
    // tail.
    if (esc != std::string::npos && t.size() - esc <= kJournalTailMax && unfinished_at(t, esc)) {
      mode_journal_feed(state.journal, std::string_view(t).substr(0, esc));
      state.journal_tail = t.substr(esc);
    } else {
      mode_journal_feed(state.journal, t);
      state.journal_tail.clear();
    }
  }

  // The queries, one per ESC, the carried start of one included.
  struct Found {
    TerminalQuery query;
    std::size_t offset;
  };
  std::vector<Found> found;
  {
    const std::size_t old = state.query_tail.size();
    std::string q = state.query_tail;
    q.append(text);
    for (std::size_t at = q.find(kEsc); at != std::string::npos; at = q.find(kEsc, at + 1)) {
      const std::string_view rest = std::string_view(q).substr(at);
      for (const auto& a : kAnswered) {
        if (rest.substr(0, a.sequence.size()) != a.sequence) continue;
        // As in the counting, a match that ends inside the carried tail was found last time.
        // Offsets are relative to `text`, and a query that began in the tail gets 0.
        if (at + a.sequence.size() > old) found.push_back({a.query, at >= old ? at - old : 0});
        break;
      }
    }
    const std::size_t last = q.rfind(kEsc);
    // Kept from the last ESC whether or not that sequence is complete, which is why the check
    // against `old` is needed.
    state.query_tail =
        last != std::string::npos && q.size() - last <= kQueryTailMax ? q.substr(last) : "";
  }

  // Where drawing started: the cursor is at home until then.
  std::optional<std::size_t> drawn_at;
  // Once set, this function never clears it. An offset of 0 then lies at or before every query of
  // the chunk.
  if (state.output_started) {
    drawn_at = 0;
  } else {
    std::string t = journal_tail_before;
    t.append(text);
    if (auto at = first_drawing(t)) {
      state.output_started = true;
      // Turns a position in the joined text into one in `text`, so that it compares with the query
      // offsets.
      drawn_at = *at >= journal_tail_before.size() ? *at - journal_tail_before.size() : 0;
    }
  }

  HostQueryScan scan;
  // Replayed output has updated the journal, the tails and the drawing state by now, but its
  // queries are not to be answered again.
  if (replaying) return scan;
  for (const auto& f : found) {
    // The host's cursor answer is fixed at row 1, column 1, which holds only before anything is
    // drawn. In "\x1b[6nhi" the query is at 0 and the drawing at 4, so it is kept; in "hi\x1b[6n"
    // they are at 2 and 0, so it is left out.
    if (f.query.kind == Kind::CursorPosition && drawn_at && *drawn_at <= f.offset) continue;
    scan.queries.push_back(f.query);
  }
  // Read after this chunk has gone through the journal, so keyboard modes set in the same chunk
  // are included.
  if (!scan.queries.empty()) scan.keyboard_flags = mode_journal_keyboard_flags(state.journal);
  return scan;
}

std::optional<std::string> host_reply_text(const TerminalQuery& query, const QueryColors& colors,
                                           bool dark, std::uint32_t keyboard_flags) {
  switch (query.kind) {
    case Kind::CursorPosition: return std::string("\x1b[1;1R");
    case Kind::PrimaryDeviceAttributes: return std::string("\x1b[?1;2c");
    case Kind::SecondaryDeviceAttributes: return std::string("\x1b[>0;276;0c");
    case Kind::KittyKeyboard: return fmt::format("\x1b[?{}u", keyboard_flags);
    case Kind::ColorScheme: return std::string(dark ? "\x1b[?997;1n" : "\x1b[?997;2n");
    case Kind::Color: {
      const std::string& color = query.color == 10   ? colors.foreground
                                 : query.color == 11 ? colors.background
                                                     : colors.cursor;
      auto rgb = xrgb(color);
      if (!rgb) return std::nullopt;
      return fmt::format("\x1b]{};rgb:{}\x1b\\", query.color, *rgb);
    }
  }
  return std::nullopt;
}

}  // namespace pellora::stream
