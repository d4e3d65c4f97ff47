/*
 * Turns authorized-keys text into two sets of fingerprints, one for plain keys and one for
 * authorities. Each line is first read as a key type and Base64 text; only when that fails is it
 * read again with an options field in front. Both readings go through key_blob, so a fingerprint
 * is stored only for text that decodes to a key of the type the line names. The field helpers work
 * on views into the caller's text and shorten the view they are given as they go.
 */
#include "gantrel/authorized_keys.h"

#include <optional>
#include <vector>

#include "gantrel/fingerprint.h"
#include "gantrel/ssh_wire.h"

namespace pellora::gantrel {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (blank(s.front()) || s.front() == '\v' || s.front() == '\f')) s.remove_prefix(1);
  while (!s.empty() && (blank(s.back()) || s.back() == '\v' || s.back() == '\f')) s.remove_suffix(1);
  return s;
}

// A line that has run out gives an empty field, which key_blob then refuses as an unknown type.
std::string_view next_field(std::string_view& line) {
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  std::size_t end = 0;
  while (end < line.size() && !blank(line[end])) ++end;
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// The options field runs to the first blank outside double quotes.
std::optional<std::string_view> options_field(std::string_view& line) {
  bool quoted = false;
  std::size_t end = 0;
  for (; end < line.size(); ++end) {
    char c = line[end];
    // Inside quotes a backslash hides the next character, so \" does not close the string.
    if (c == '\\' && quoted && end + 1 < line.size()) {
      ++end;
      continue;
    }
    if (c == '"') quoted = !quoted;
    else if (blank(c) && !quoted) break;
  }
  if (quoted) return std::nullopt;
  std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

// Commas inside quotes do not split: from="a,b",no-pty gives two entries. The last entry is added
// after the loop, so even empty text gives one.
std::vector<std::string_view> split_options(std::string_view options) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < options.size(); ++i) {
    char c = options[i];
    if (c == '\\' && quoted) {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) {
      out.push_back(options.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(options.substr(start));
  return out;
}

bool known_key_type(std::string_view type) {
  return type == "ssh-ed25519" || type == "ssh-rsa" || type == "ecdsa-sha2-nistp256" ||
         type == "ecdsa-sha2-nistp384" || type == "ecdsa-sha2-nistp521" || type == "ssh-dss" ||
         type == "sk-ssh-ed25519@openssh.com" || type == "sk-ecdsa-sha2-nistp256@openssh.com";
}

// The key's wire encoding when `type` and `b64` make one key of that type.
std::optional<std::string> key_blob(std::string_view type, std::string_view b64) {
  if (!known_key_type(type)) return std::nullopt;
  auto blob = base64_decode(b64);
  if (!blob || blob->empty()) return std::nullopt;
  SshWireReader reader(*blob);
  auto inner = reader.string();
  // The blob opens with its own type name, which must agree with the one on the line. For Ed25519
  // the rest must also be exactly one 32-byte string.
  if (!inner || *inner != type) return std::nullopt;
  if (type == "ssh-ed25519") {
    auto pk = reader.string();
    if (!pk || pk->size() != 32 || !reader.empty()) return std::nullopt;
  }
  return std::move(*blob);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

AuthorizedFile parse_authorized_keys(std::string_view bytes) {
  AuthorizedFile out;
  while (!bytes.empty()) {
    std::size_t end = bytes.find_first_of("\r\n");
    std::string_view line = bytes.substr(0, end);
    // Only one line-end character is dropped; a CR LF pair therefore yields an extra empty line,
    // which is skipped below.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    // Without options the line starts with the key type.
    std::string_view probe = line;
    // Fields are taken from a copy, because the second reading has to start again from the whole
    // line.
    std::string_view first = next_field(probe);
    std::string_view second = next_field(probe);
    if (auto blob = key_blob(first, second)) {
      out.keys.insert(fingerprint(*blob));
      continue;
    }
    std::string_view rest = line;
    auto options = options_field(rest);
    if (!options) continue;
    std::string_view type = next_field(rest);
    std::string_view b64 = next_field(rest);
    auto blob = key_blob(type, b64);
    if (!blob) continue;
    auto list = split_options(*options);
    // The option must stand alone: "cert-authority,no-pty" splits into two entries and the line
    // adds nothing.
    if (list.size() == 1 && equals_ignoring_case(list[0], "cert-authority")) {
      out.authorities.insert(fingerprint(*blob));
    }
  }
  return out;
}

}  // namespace pellora::gantrel
