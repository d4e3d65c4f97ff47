#pragma once
// The colours of the built-in terminal colour schemes that the host answers a program's colour
// queries with, looked up by scheme id and light or dark mode.

#include <string>
#include <string_view>

namespace pellora::stream {

struct SchemeQueryColors {
  std::string_view id;
  std::string_view mode;  // "dark" or "light"
  std::string foreground;
  std::string background;
  std::string cursor;
};

// The scheme with this id and mode; the default scheme of the mode for an unknown id, an empty one
// or the id of a scheme of the other mode.
const SchemeQueryColors& scheme_query_colors(std::string_view id, bool dark);

}  // namespace pellora::stream
