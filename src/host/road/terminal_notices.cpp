/*
 * Finds OSC sequences in a session's output, even when a chunk ends inside one, and turns them
 * into notices and clipboard texts. terminal_notices_scan joins the carried tail with the new
 * chunk, cuts out each terminated body and passes it to NoticeScan, which collects notices for the
 * return value and appends clipboard texts to the scanner. The tail, the half-built multi-part
 * notices and the clipboard texts live in the scanner between calls, so a session's chunks must
 * arrive in order on the same scanner.
 */
#include "host/road/terminal_notices.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/debug_log.h"
#include "common/utf8_lossy.h"
#include "host/records/control_text.h"
#include "host/records/text_trim.h"

namespace pellora::stream {

namespace {

constexpr char kEsc = 0x1B;
constexpr char kBel = 0x07;
constexpr std::size_t kClipboardDataMax = 349529;
constexpr std::size_t kClipboardBytesMax = 262144;
constexpr std::size_t kPartFieldMax = 8192;
constexpr std::size_t kTitleChars = 256;
constexpr std::size_t kBodyChars = 1024;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trim_ascii(std::string_view text) {
  return state::trim_white_space(text, state::WhiteSpace::ascii);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

class NoticeScan {
 public:
  explicit NoticeScan(TerminalNoticeScanner& sc) : sc_(sc) {}

  void payload(std::string_view p) {
    const std::size_t semi = p.find(';');
    if (semi == std::string_view::npos) return;
    const std::string_view prefix = p.substr(0, semi);
    const std::string_view rest = p.substr(semi + 1);
    if (prefix == "9") {
      // A numeric first field marks a command rather than a message: "9;4;1;50" is a progress
      // report and is skipped, while "9;Build done" becomes a notice. A bare number such as "9;42"
      // is skipped too.
      if (all_digits(rest.substr(0, rest.find(';')))) return;
      add(terminal_notice_from_parts("", rest));
    } else if (prefix == "777") {
      if (rest.substr(0, 7) != "notify;") return;
      const std::string_view text = rest.substr(7);
      const std::size_t split = text.find(';');
      if (split == std::string_view::npos) {
        add(terminal_notice_from_parts(text, ""));
      } else {
        add(terminal_notice_from_parts(text.substr(0, split), text.substr(split + 1)));
      }
    } else if (prefix == "99") {
      multi_part(rest);
    } else if (prefix == "52") {
      clipboard(rest);
    }
  }

  std::vector<host::TerminalNotice> notices;

 private:
  void add(std::optional<host::TerminalNotice> notice) {
    if (notice) notices.push_back(std::move(*notice));
  }

  // Collects one notice from several sequences that share an id. The metadata is a colon-separated
  // list: "i=7:d=0:p=body" adds body text to entry 7 and leaves it open. Without `d` the part
  // completes its notice at once, and without `p` its text belongs to the title.
  void multi_part(std::string_view rest) {
    const std::size_t semi = rest.find(';');
    const std::string_view meta = rest.substr(0, semi);
    const std::string_view data = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    bool done = true;
    bool base64 = false;
    std::string id;
    std::string type = "title";
    std::size_t at = 0;
    while (at <= meta.size()) {
      const std::size_t colon = std::min(meta.find(':', at), meta.size());
      const std::string_view item = meta.substr(at, colon - at);
      // Accepts one-letter keys, since the "=" must stand at index 1; other items are passed over.
      if (item.find('=') == 1) {
        const std::string_view value = item.substr(2);
        switch (item[0]) {
          case 'd': done = value != "0"; break;
          case 'e': base64 = value == "1"; break;
          case 'i': id.assign(value); break;
          case 'p': type.assign(value); break;
          default: break;
        }
      }
      at = colon + 1;
    }
    // These types bring no text to show, so they leave before the set of open entries is touched.
    if (type == "?" || type == "close" || type == "alive") return;
    std::string text;
    if (base64) {
      auto decoded = base64_decode_strict(trim_ascii(data), true);
      if (!decoded) return;
      text = utf8_decode_lossy(std::string_view(*decoded));
    } else {
      text.assign(data);
    }
    // This must run before the lookup below, which inserts a missing id. A part for an id already
    // in the set continues it even when the set is full.
    if (sc_.chunks.find(id) == sc_.chunks.end() && sc_.chunks.size() >= kNoticePartsMax) {
      sc_.chunks.clear();
    }
    auto& entry = sc_.chunks[id];
    // The size is tested before the append, so the part that crosses the limit is still added
    // whole and later ones are ignored.
    if (type == "title" && entry.first.size() < kPartFieldMax) entry.first += text;
    if (type == "body" && entry.second.size() < kPartFieldMax) entry.second += text;
    if (done) {
      // The texts are moved out first because erase destroys the pair that `entry` refers to.
      auto parts = std::move(entry);
      sc_.chunks.erase(id);
      add(terminal_notice_from_parts(parts.first, parts.second));
    }
  }

  void clipboard(std::string_view rest) {
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return;
    // The field before the semicolon, which names the selection, is ignored. Padding is stripped
    // below, so the decoder is called in its unpadded mode and accepts data sent either way.
    std::string_view data = trim_ascii(rest.substr(semi + 1));
    while (!data.empty() && data.back() == '=') data.remove_suffix(1);
    if (data.empty() || data == "?" || data.size() > kClipboardDataMax) return;
    auto decoded = base64_decode_strict(data, false);
    // The length limit alone is not enough: 349,528 characters pass it but decode to 262,146
    // bytes, two over the byte limit.
    if (!decoded || decoded->size() > kClipboardBytesMax) return;
    std::string text = utf8_decode_lossy(std::string_view(*decoded));
    if (!text.empty()) sc_.clipboard.push_back(std::move(text));
  }

  TerminalNoticeScanner& sc_;
};

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text, bool padded) {
  if (padded && text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (padded) {
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // One character past a group of four carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Older bits may shift out of the top, since just the low `bits` bits are still needed. For
    // "TQ" the values 19 and 16 give 1232; shifting right by 4 yields 77, "M", and the four bits
    // left are zero. "TR" leaves a 1 there and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Canonical form: the bits left over are zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<host::TerminalNotice> terminal_notice_from_parts(std::string_view title,
                                                               std::string_view body) {
  std::string t = state::title_sanitize(title, kTitleChars);
  std::string b = state::title_sanitize(body, kBodyChars);
  if (!b.empty()) return host::TerminalNotice{std::move(t), std::move(b)};
  if (!t.empty()) return host::TerminalNotice{"", std::move(t)};
  return std::nullopt;
}

std::vector<host::TerminalNotice> terminal_notices_scan(TerminalNoticeScanner& sc,
                                                        std::string_view chunk) {
  // Plain text with nothing carried cannot hold or finish a sequence, so it is not copied.
  if (sc.pending.empty() && chunk.find(kEsc) == std::string_view::npos) return {};
  std::string text = std::move(sc.pending);
  sc.pending.clear();
  // A carried sequence's terminator search goes on where the last chunk's ended.
  const std::size_t resume = std::exchange(sc.pending_scanned, 0);
  text.append(chunk);

  NoticeScan scan(sc);
  std::size_t from = 0;
  std::size_t after_last = 0;  // just past the last complete sequence
  for (;;) {
    const std::size_t intro = text.find("\x1b]", from);
    if (intro == std::string::npos) {
      // A last ESC may be the first half of ESC ], so it is carried for the next chunk to settle.
      if (text.size() > after_last && text.back() == kEsc) sc.pending = "\x1b";
      break;
    }
    const std::size_t body = intro + 2;
    // `resume` counts from the start of the carried text, so it applies only to a sequence at
    // position 0. Without it a long clipboard write would be searched from its start again with
    // every chunk.
    const std::size_t search_from = intro == 0 ? std::max(body, resume) : body;
    const std::size_t stop = text.find_first_of("\x07\x1b", search_from);
    bool unfinished = stop == std::string::npos || (text[stop] == kEsc && stop + 1 == text.size());
    if (unfinished) {
      const std::size_t count = text.size() - body;
      const bool clip = std::string_view(text).substr(body, 3) == "52;";
      // Past the limit nothing is carried; with its introducer gone, the rest of that sequence is
      // read as plain text in the next chunk.
      if (count <= (clip ? kNoticeClipboardCarryMax : kNoticeCarryMax)) {
        if (intro == 0) {
          sc.pending = std::move(text);  // the carry keeps its buffer and grows in place
        } else {
          sc.pending = text.substr(intro);
        }
        // After a trailing ESC the next search starts on that ESC itself, because the byte after
        // it decides. For ESC ]9;hi ESC that is index 6.
        sc.pending_scanned = (stop == std::string::npos ? sc.pending.size() : stop - intro);
      }
      break;
    }
    std::size_t end = 0;
    if (text[stop] == kBel) {
      end = stop + 1;
    } else if (text[stop + 1] == '\\') {
      end = stop + 2;
    } else {
      from = stop;  // abandoned: the ESC may start the next sequence
      after_last = stop;
      continue;
    }
    scan.payload(std::string_view(text).substr(body, stop - body));
    from = end;
    after_last = end;
  }
  // The text was still scanned while quiet, so the carried tail and the open multi-part entries
  // stay in step with the output.
  if (sc.quiet) {
    sc.clipboard.clear();
    return {};
  }
  return std::move(scan.notices);
}

std::optional<std::string> pending_queue_take_last(TerminalNoticeScanner& sc) {
  if (sc.clipboard.empty()) return std::nullopt;
  std::string last = std::move(sc.clipboard.back());
  sc.clipboard.clear();
  return last;
}

bool rate_gate_once_per_second(TerminalNoticeScanner& sc,
                               std::chrono::steady_clock::time_point now) {
  if (sc.last_notice_at) {
    // A refused notice leaves the stored time alone, so a steady stream still gets one through per
    // second: after one at 0 s, those at 0.4 s and 0.9 s are refused and one at 1.0 s passes. A
    // `now` before the stored time is refused too.
    if (now < *sc.last_notice_at || now - *sc.last_notice_at < std::chrono::seconds(1)) {
      return false;
    }
  }
  sc.last_notice_at = now;
  return true;
}

}  // namespace pellora::stream
