#include "host/stream/scheme_ids.h"

#include "host/stream/query_colors.h"

namespace pellora::stream {

// The built-in schemes are the colour table's entries: one list of ids and modes.
std::string_view scheme_table_lookup(std::string_view id, bool dark) {
  return scheme_query_colors(id, dark).id;
}

}  // namespace pellora::stream
