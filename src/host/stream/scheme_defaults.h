#pragma once
// The terminal colour schemes that fresh settings use for dark and light mode: the defaults of the
// built-in scheme table.

#include <string>

namespace pellora::stream {

// Owned copies of the table's default ids, the defaults of the dark and light scheme settings.
std::string default_dark_scheme_id();
std::string default_light_scheme_id();

}  // namespace pellora::stream
