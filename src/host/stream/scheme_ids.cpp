#include "host/stream/scheme_ids.h"

#include <array>

#include "host/stream/scheme_defaults.h"

namespace pellora::stream {

namespace {

struct SchemeId {
  std::string_view id;
  bool dark;
};

constexpr std::array<SchemeId, 11> kSchemeIds{{
    {"campbell", true},
    {"iterm2-dark-background", true},
    {"iterm2-default", true},
    {"iterm2-pastel-dark-background", true},
    {"iterm2-smoooooth", true},
    {"iterm2-solarized-dark", true},
    {"iterm2-tango-dark", true},
    {"iterm2-light-background", false},
    {"one-half-light", false},
    {"iterm2-solarized-light", false},
    {"iterm2-tango-light", false},
}};

}  // namespace

std::string_view scheme_table_lookup(std::string_view id, bool dark) {
  for (const auto& scheme : kSchemeIds) {
    if (scheme.id == id && scheme.dark == dark) return scheme.id;
  }
  return dark ? kDefaultDarkSchemeId : kDefaultLightSchemeId;
}

}  // namespace pellora::stream
