/*
 * Turns what a shell prints about its folder into an absolute local path, or into nothing. The
 * text scan cuts out each terminated OSC sequence and hands its payload to the classifier, which
 * takes the path as it stands or goes through URL splitting, a host check and percent decoding.
 * The last payload that gives a path wins. Nothing is kept between calls, so a sequence split over
 * two texts is not seen.
 */
#include "host/stream/cwd_report.h"

#include <algorithm>
#include <cctype>

#include "common/utf8_lossy.h"

namespace pellora::stream {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep a negative char from reaching std::tolower, where it would be undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "/a%20b" becomes "/a b", while a text ending in
    // "%2" fails as a whole.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> file_url_path(std::string_view url, std::string_view own_host) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !equal_ignoring_case(url.substr(0, colon), "file")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the folder name.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Without "//" the rest is already the path, as in "file:/tmp".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equal_ignoring_case(host, "localhost") &&
        !equal_ignoring_case(host, own_host)) {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  return utf8_decode_lossy(std::string_view(*decoded));
}

}  // namespace

std::optional<std::string> cwd_report_of_payload(std::string_view payload,
                                                 std::string_view own_host) {
  std::optional<std::string> path;
  if (payload.substr(0, 4) == "9;9;") {
    std::string_view p = trim(payload.substr(4));
    while (!p.empty() && p.front() == '"') p.remove_prefix(1);
    while (!p.empty() && p.back() == '"') p.remove_suffix(1);
    path = std::string(p);
  } else if (payload.substr(0, 2) == "7;") {
    path = file_url_path(payload.substr(2), own_host);
  }
  // A NUL would cut the path short in every file-system call: such a report names no folder.
  if (!path || path->empty() || path->front() != '/' ||
      path->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> cwd_report_last(std::string_view text, std::string_view own_host) {
  std::optional<std::string> last;
  std::size_t from = 0;
  for (;;) {
    const std::size_t intro = text.find("\x1b]", from);
    if (intro == std::string_view::npos) break;
    const std::size_t body = intro + 2;
    std::size_t stop = body;
    std::size_t end = std::string_view::npos;
    while (stop < text.size()) {
      if (text[stop] == '\x07') {
        end = stop + 1;
        break;
      }
      if (text[stop] == '\x1b' && stop + 1 < text.size() && text[stop + 1] == '\\') {
        end = stop + 2;
        break;
      }
      ++stop;
    }
    if (end == std::string_view::npos) break;
    // A payload that gives no path leaves an earlier result standing.
    if (auto path = cwd_report_of_payload(text.substr(body, stop - body), own_host)) {
      last = std::move(path);
    }
    // Going on behind the terminator means that an ESC ] inside a payload does not start a report
    // of its own.
    from = end;
  }
  return last;
}

}  // namespace pellora::stream
