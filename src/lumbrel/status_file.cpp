/*
 * Builds the node's status as one line of JSON and puts it in the state folder by writing a
 * temporary file and renaming it over the old one. Error statuses take their name and sentence
 * from a fixed table, and their free-form detail goes through a cleaner first. The cleaner works
 * on decoded code points, so white space and length are judged by character and not by byte, and
 * encodes the result again at the end. The functions share no mutable state: a status is filled
 * in, turned into text and written.
 */
#include "lumbrel/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace pellora::lumbrel {

namespace {

struct Code {
  const char* name;
  const char* message;
};
// Indexed directly by the StatusCode values, so the order here must match that enum: entry 3 is
// invalid_remote in both.
constexpr Code kCodes[] = {
    {"network_unavailable",
     "This device could not reach the relay. Check its internet connection and try again."},
    {"relay_denied",
     "The relay refused this device. Check the custom relay's address and token on the desktop."},
    {"remote_host_unavailable",
     "The desktop did not answer. Check that the desktop app is running and online, and try again."},
    {"invalid_remote", "This desktop's address is not valid. Pair it again."},
    {"gantrel_start_failed", "The network component could not start. Try again."},
};

// Decodes UTF-8 into code points; a broken byte stands for itself as U+FFFD.
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The high bits of the first byte give the length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    // Keeps the payload bits of the first byte: for three bytes the mask is 0x7f >> 3 = 0x0f. E2
    // 80 A6 then goes 0x2, 0x80, 0x2026.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc >> 6) != 2) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Steps over the first byte alone, so a good character after a broken one survives: C3 41
    // gives U+FFFD and then "A".
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The reverse of code_points for one character: U+FFFD falls in the three-byte range and becomes
// EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Covers the Unicode spaces as well as the ASCII ones, so a no-break space (U+00A0) or a line
// separator (U+2028) collapses like a blank.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

void json_string(const std::string& s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string clean_error_detail(const std::string& text) {
  auto cps = code_points(text);
  std::vector<char32_t> joined;
  bool pending_space = false;
  for (char32_t c : cps) {
    if (is_white_space(c)) {
      // A space is noted here and written before the next visible character, which drops white
      // space at both ends: "  a \n b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.push_back(c);
  }
  std::string lower;
  for (char32_t c : joined) {
    // The three words are ASCII; folding ASCII letters is enough to find them.
    append_utf8(lower, (c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  // The search covers the whole joined text, before the cut to 180, so a word beyond the cut still
  // redacts. It matches inside longer words too: "author" contains "auth".
  if (lower.find("token") != std::string::npos || lower.find("auth") != std::string::npos ||
      lower.find("bearer") != std::string::npos) {
    return "authentication detail was redacted";
  }
  std::string out;
  // Counts code points, so the cut can't split a UTF-8 sequence. A text of 180 stays whole; one of
  // 181 loses its last character and gains the ellipsis.
  std::size_t n = std::min<std::size_t>(joined.size(), 180);
  for (std::size_t i = 0; i < n; ++i) append_utf8(out, joined[i]);
  if (joined.size() > 180) out += "\u2026";
  return out;
}

// `code` must be a StatusCode value, because it indexes the table without a range check. The
// relay, proxy and startup fields stay unset.
OverlayNodeStatus status_error_fields(const std::string& endpoint_id, int code, const std::string& detail) {
  OverlayNodeStatus s;
  s.endpointId = endpoint_id;
  s.errorCode = kCodes[code].name;
  s.errorMessage = kCodes[code].message;
  s.errorDetail = clean_error_detail(detail);
  return s;
}

// Appends to `out` without clearing it. Optional fields without a value are left out, not written
// as null; endpointId is present even when empty, which lets the later fields begin with a comma.
void node_status_json(const OverlayNodeStatus& s, std::string& out) {
  out += "{\"endpointId\":";
  json_string(s.endpointId, out);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    out += ",\"";
    out += key;
    out += "\":";
    json_string(*v, out);
  };
  text("homeRelay", s.homeRelay);
  text("proxyAddress", s.proxyAddress);
  text("errorCode", s.errorCode);
  text("errorMessage", s.errorMessage);
  text("errorDetail", s.errorDetail);
  if (s.startup) {
    out += ",\"startup\":{\"backendMs\":" + std::to_string(s.startup->backendMs);
    if (s.startup->onlineMs) out += ",\"onlineMs\":" + std::to_string(*s.startup->onlineMs);
    if (s.startup->remoteMs) out += ",\"remoteMs\":" + std::to_string(*s.startup->remoteMs);
    if (s.startup->direct) out += std::string(",\"direct\":") + (*s.startup->direct ? "true" : "false");
    out += "}";
  }
  out += "}";
}

void write_status_file(const std::filesystem::path& state_folder, const OverlayNodeStatus& status) {
  std::string text;
  node_status_json(status, text);
  auto tmp = state_folder / "status.json.tmp";
  // O_TRUNC clears what an earlier failed write may have left in the temporary file. Mode 0600
  // keeps a newly created file readable by its owner alone.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t at = 0;
  bool ok = true;
  // One write may take just part of the text, so `at` moves on by what was accepted; an
  // interrupted call is repeated from the same place.
  while (at < text.size()) {
    auto n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The rename within one folder swaps the file in one step, so a reader finds the old status or
  // the new one, not half of one. After a failed write the old status.json stays.
  if (ok) std::rename(tmp.c_str(), (state_folder / "status.json").c_str());
}

}  // namespace pellora::lumbrel
