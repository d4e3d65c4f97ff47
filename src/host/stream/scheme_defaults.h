#pragma once
// The terminal colour schemes that fresh settings use for dark and light mode.

#include <string>
#include <string_view>

namespace pellora::stream {

inline constexpr std::string_view kDefaultDarkSchemeId = "iterm2-dark-background";
inline constexpr std::string_view kDefaultLightSchemeId = "iterm2-light-background";

// Owned copies, the defaults of the dark and light scheme settings.
inline std::string default_dark_scheme_id() { return std::string(kDefaultDarkSchemeId); }
inline std::string default_light_scheme_id() { return std::string(kDefaultLightSchemeId); }

}  // namespace pellora::stream
