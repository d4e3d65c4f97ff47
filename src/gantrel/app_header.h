#pragma once
// The gate header: the first line on every connection to the app, one compact JSON object and a
// line feed. Text that is not valid UTF-8 is written with U+FFFD in its place. The app reads at most
// 4,095 bytes before the line feed.

#include <cstddef>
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

inline constexpr std::size_t kAppHeaderMaxLine = 4095;

// The line with its line feed, at most kAppHeaderMaxLine bytes before it: a certificate's name that
// would make it longer is cut on a character boundary. Empty when the line cannot fit even so.
std::string app_header_line(const AppHeader& header);

}  // namespace pellora::gantrel
