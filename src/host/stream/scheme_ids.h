#pragma once
// The ids of the built-in colour schemes with their mode, and the lookup that falls back to the
// mode's default for an id the table does not have for that mode (exact, case-sensitive).

#include <string_view>

namespace pellora::stream {

// The scheme id to use for `id` in dark (true) or light mode.
std::string_view scheme_table_lookup(std::string_view id, bool dark);

}  // namespace pellora::stream
