#pragma once
// The OpenSSH authorized-keys format as the gate reads it: plain key lines, and lines with the one
// option "cert-authority". Every other line is skipped on its own.

#include <set>
#include <string>
#include <string_view>

namespace pellora::gantrel {

struct AuthorizedFile {
  std::set<std::string> keys;         // fingerprints of plain key lines
  std::set<std::string> authorities;  // fingerprints of cert-authority lines
};

AuthorizedFile parse_authorized_keys(std::string_view bytes);

}  // namespace pellora::gantrel
