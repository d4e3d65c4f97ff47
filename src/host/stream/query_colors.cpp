#include "host/stream/query_colors.h"

#include <vector>

#include "host/stream/scheme_table.h"

namespace pellora::stream {

namespace {

// The colours of every scheme of the built-in table, in table order, made once.
const std::vector<SchemeQueryColors>& schemes() {
  static const std::vector<SchemeQueryColors> list = [] {
    std::vector<SchemeQueryColors> out;
    for (const auto& s : scheme_table().schemes) {
      out.push_back(SchemeQueryColors{s.id, s.mode, s.foreground, s.background, s.cursor});
    }
    return out;
  }();
  return list;
}

}  // namespace

const SchemeQueryColors& scheme_query_colors(std::string_view id, bool dark) {
  const TerminalScheme& found = scheme_table_find(id, dark);
  for (const auto& s : schemes()) {
    if (s.id == found.id) return s;
  }
  return schemes().front();
}

}  // namespace pellora::stream
