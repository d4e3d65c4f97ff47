#pragma once
// Error texts cleaned before they reach a status file.

#include <string>
#include <string_view>

namespace pellora::gantrel {

inline constexpr std::size_t kErrorDetailBytes = 180;

// White space folded to single blanks; "authentication detail was redacted" when the text mentions
// auth, token or password in any letter case; else at most 180 bytes, cut at a character boundary
// (a character that would straddle byte 180 is dropped whole) and followed by "…" when cut.
std::string safe_error_detail(std::string_view message);

}  // namespace pellora::gantrel
