#include "host/stream/query_colors.h"

#include <array>

#include "host/stream/scheme_defaults.h"

namespace pellora::stream {

namespace {

const std::array<SchemeQueryColors, 11>& schemes() {
  static const std::array<SchemeQueryColors, 11> table = {{
      {"campbell", "dark", "#CCCCCC", "#0C0C0C", "#FFFFFF"},
      {"iterm2-dark-background", "dark", "#C7C7C7", "#000000", "#C7C7C7"},
      {"iterm2-default", "dark", "#FFFFFF", "#000000", "#E5E5E5"},
      {"iterm2-pastel-dark-background", "dark", "#C7C7C7", "#000000", "#FFB473"},
      {"iterm2-smoooooth", "dark", "#DCDCDC", "#15191F", "#FFFFFF"},
      {"iterm2-solarized-dark", "dark", "#839496", "#002B36", "#839496"},
      {"iterm2-tango-dark", "dark", "#FFFFFF", "#000000", "#FFFFFF"},
      {"iterm2-light-background", "light", "#000000", "#FFFFFF", "#000000"},
      {"one-half-light", "light", "#383A42", "#FAFAFA", "#BFCEFF"},
      {"iterm2-solarized-light", "light", "#5F747C", "#FDF6E3", "#5F747C"},
      {"iterm2-tango-light", "light", "#000000", "#FFFFFF", "#000000"},
  }};
  return table;
}

}  // namespace

const SchemeQueryColors& scheme_query_colors(std::string_view id, bool dark) {
  const std::string_view mode = dark ? "dark" : "light";
  for (const auto& s : schemes()) {
    if (s.id == id && s.mode == mode) return s;
  }
  const std::string_view fallback = dark ? kDefaultDarkSchemeId : kDefaultLightSchemeId;
  for (const auto& s : schemes()) {
    if (s.id == fallback) return s;
  }
  return schemes().front();
}

}  // namespace pellora::stream
