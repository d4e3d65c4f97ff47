#pragma once
// The gate header: the first line on every connection to the app, one compact JSON object and a
// line feed. Text that is not valid UTF-8 is written with U+FFFD in its place.

#include <optional>
#include <string>

#include "gantrel/certificate.h"

namespace pellora::gantrel {

struct AppHeader {
  std::string secret;
  std::string key;
  std::string public_key;
  std::string via;
  bool pairing = false;
  std::optional<CertLogin> certificate;
};

// The line with its line feed.
std::string app_header_line(const AppHeader& header);

}  // namespace pellora::gantrel
