#pragma once
// The gate's own files: written to "<path>.tmp" (mode 0600) and renamed over the path once.

#include <string>
#include <string_view>

namespace pellora::gantrel {

// Failures are logged ("gantrel: could not write|publish <name>: <error>") and the caller goes on.
// The text must already be compact JSON; it is written as it stands.
void write_json(const std::string& path, std::string_view json);

}  // namespace pellora::gantrel
