/*
 * Turns the program's text inputs into typed values: flags, the JSON relay set, remote identities,
 * address lists, socket addresses and the relay token. Relay sets pass through two stages: the
 * JSON reader checks only their shape, and building the relay map then checks, normalises and
 * deduplicates the URLs. Readers whose errors are shown return a message, others an empty
 * optional, and the comma-separated lists skip pieces they cannot read.
 */
#include "lumbrel/command_line.h"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace pellora::lumbrel {

std::string trim(const std::string& s) {
  // Matches space and the codes from tab to carriage return, whatever the locale. Text made only
  // of these trims to an empty string.
  auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Expected<Flags> parse_flags(const std::vector<std::string>& args) {
  Flags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    // Takes the next argument by advancing the loop's index, whatever it looks like: in "--relays
    // --check" the second word becomes the value. The reference to the flag was bound before the
    // advance, so an error still names the flag. When a flag is repeated, the last value wins.
    auto value = [&](auto setter) -> Status<> {
      if (i + 1 >= args.size()) return unexpected(fmt::format("{} needs a value", a));
      setter(args[++i]);
      return Ok{};
    };
    Status<> r = Ok{};
    if (a == "--state-dir") r = value([&](const std::string& v) { f.state_dir = v; });
    else if (a == "--serve-to") r = value([&](const std::string& v) { f.serve_to = v; });
    else if (a == "--remote") r = value([&](const std::string& v) { f.remote = v; });
    else if (a == "--remote-relays") r = value([&](const std::string& v) { f.remote_relays = v; });
    else if (a == "--proxy-listen") r = value([&](const std::string& v) { f.proxy_listen = v; });
    else if (a == "--relays") r = value([&](const std::string& v) { f.relays = v; });
    else if (a == "--check") f.check = true;
    else if (a == "--print-id") f.print_id = true;
    else if (a == "--exit-with-parent") f.exit_with_parent = true;
    else return unexpected(fmt::format("unknown flag {}", a));
    if (!r) return unexpected(r.error());
  }
  return f;
}

// Absent "mode" or "urls" members leave the defaults of Relays in place, and other members are
// ignored. The URL strings are stored as given.
Expected<Relays> parse_relays(const std::string& text) {
  Relays relays;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(std::string(e.what()));
  }
  if (!j.is_object()) return unexpected("the relay set must be a JSON object");
  if (auto m = j.find("mode"); m != j.end()) {
    if (!m->is_string()) return unexpected("mode must be a string");
    auto mode = m->get<std::string>();
    if (mode == "public") relays.mode = Relays::public_mode;
    else if (mode == "premium") relays.mode = Relays::premium;
    else if (mode == "custom") relays.mode = Relays::custom;
    else return unexpected(fmt::format("unknown mode {}", mode));
  }
  if (auto u = j.find("urls"); u != j.end()) {
    if (!u->is_array()) return unexpected("urls must be an array");
    for (const auto& e : *u) {
      if (!e.is_string()) return unexpected("urls must hold strings");
      relays.urls.push_back(e.get<std::string>());
    }
  }
  return relays;
}

namespace {

// Parsed and normalised by libcurl; the error is curl's own reason.
Expected<std::string> normalise_url(const std::string& text) {
  CURLU* u = curl_url();
  if (!u) return unexpected("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    std::string why = curl_url_strerror(rc);
    curl_url_cleanup(u);
    return unexpected(why);
  }
  char* out = nullptr;
  rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::string result;
  if (rc == CURLUE_OK && out) result = out;
  // libcurl allocated this text, so it is copied into the result first and then released with
  // curl_free, which accepts null when the read failed.
  curl_free(out);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return unexpected(std::string(curl_url_strerror(rc)));
  return result;
}

}  // namespace

Expected<std::optional<std::string>> node_check_relay_url(const std::string& entry) {
  auto t = trim(entry);
  if (t.empty()) return std::optional<std::string>{};
  // The prefix test is case-sensitive and runs before libcurl sees the text, so a scheme in
  // capitals is refused.
  if (t.rfind("https://", 0) != 0) return unexpected(fmt::format("relay {} is not an https URL", t));
  auto url = normalise_url(t);
  if (!url) return unexpected(fmt::format("relay {} is not a URL: {}", t, url.error()));
  return std::optional<std::string>(*url);
}

// One bad entry fails the whole set, while blank entries are skipped. Repeats are compared after
// normalising, so two spellings that libcurl writes the same way count as one. The mode is not
// looked at: a set without usable URLs is an error here even in public mode.
Expected<std::vector<std::string>> relay_map(const Relays& relays) {
  std::vector<std::string> map;
  for (const auto& entry : relays.urls) {
    auto url = node_check_relay_url(entry);
    if (!url) return unexpected(url.error());
    if (!*url) continue;
    if (std::find(map.begin(), map.end(), **url) == map.end()) map.push_back(**url);
  }
  if (map.empty()) return unexpected("a premium or custom relay set needs at least one URL");
  return map;
}

namespace {
// Decodes base32, taking letters in either case as 0 to 25 and the digits 2 to 7 as 26 to 31. Each
// character adds five low bits, and a byte is taken from the top once eight are waiting. For "MZ",
// 12 and 25 give 12 * 32 + 25 = 409 in ten bits; 409 >> 2 is 102, the first byte, and two bits
// stay for the next. Older bits left in the accumulator are cut off by the cast to a byte.
std::optional<overlay::Key32> base32_key(const std::string& text) {
  if (text.size() != 52) return std::nullopt;
  overlay::Key32 out{};
  std::uint64_t acc = 0;
  int bits = 0;
  std::size_t n = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (n < 32) out[n] = static_cast<std::uint8_t>(acc >> bits);
      ++n;
    }
  }
  // 52 characters carry 260 bits: 32 bytes and four bits that must be zero.
  if (n != 32 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

// The length picks the encoding: 64 characters must be lower-case hex, and other lengths go to the
// base32 reader, which takes only 52. An invalid key rejects the remote, but an unreadable relay
// piece is merely left out, so the result may have no relay URLs.
std::optional<RemoteEndpoint> node_parse_remote(const std::string& text, const std::string& relay_pieces) {
  auto t = trim(text);
  std::optional<overlay::Key32> id;
  if (t.size() == 64) {
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    id = overlay::parse_hex32(t);
  } else {
    id = base32_key(t);
  }
  if (!id || !overlay::is_valid_public_key(*id)) return std::nullopt;
  RemoteEndpoint remote;
  remote.id = *id;
  std::size_t at = 0;
  while (at <= relay_pieces.size()) {
    auto comma = relay_pieces.find(',', at);
    auto piece = trim(relay_pieces.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (!piece.empty()) {
      if (auto url = normalise_url(piece)) remote.relay_urls.push_back(*url);
    }
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return remote;
}

// Blank pieces and pieces that are not IP addresses, such as host names, are skipped without
// notice, so the list may come back empty. Order and repeats are kept.
std::vector<boost::asio::ip::address> node_parse_dns_servers(const std::string& pieces) {
  std::vector<boost::asio::ip::address> out;
  std::size_t at = 0;
  while (at <= pieces.size()) {
    auto comma = pieces.find(',', at);
    auto piece = trim(pieces.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(piece, ec);
    if (!piece.empty() && !ec) out.push_back(a);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// Only the exact value "1" turns a flag on; unset, empty, "true" and "01" all read as off.
bool node_env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // The bracket must be followed at once by a colon. If it closes at index 4, the host is the 3
    // characters from index 1 and the port starts at index 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // An empty port would make stoul throw. Five digits at most keep the number to 99999, so it
  // cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto p = std::stoul(port);
  if (p > 65535) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // Ties the form to the family: brackets need IPv6, no brackets need IPv4. Empty text has already
  // returned for want of a colon, so there is a first character to read.
  if (text[0] == '[' ? !a.is_v6() : !a.is_v4()) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(a, static_cast<unsigned short>(p));
}

// The order matters: getenv points into the environment itself, so the token is copied out before
// its bytes are zeroed and the variable is removed. A second call finds nothing. The environment
// is not locked against other threads here.
std::optional<std::string> take_relay_token() {
  static constexpr char kName[] = "PELLORA_RELAY_TOKEN";
  std::optional<std::string> token;
  if (const char* v = std::getenv(kName)) {
    auto t = trim(v);
    if (!t.empty()) token = t;
  }
  // The initial environment block (what /proc/<pid>/environ shows) keeps its bytes after
  // unsetenv: overwrite the value there first.
  for (char** e = environ; e && *e; ++e) {
    // sizeof counts the closing null, so the name has 19 characters, index 19 must be '=' and the
    // value starts at 20. Testing for '=' spares longer names that begin the same way, and the
    // loop goes on so that duplicate entries are wiped too.
    if (std::strncmp(*e, kName, sizeof kName - 1) == 0 && (*e)[sizeof kName - 1] == '=') {
      char* value = *e + sizeof kName;
      std::memset(value, 0, std::strlen(value));
    }
  }
  ::unsetenv(kName);
  return token;
}

}  // namespace pellora::lumbrel
