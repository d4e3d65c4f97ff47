#pragma once
// The `lumbrel` process: flags, state folder, the id printout, the mode and the run.

#include <string>
#include <vector>

namespace pellora::lumbrel {

// Returns the exit code: 0 done, 1 a start-up or run failure, 2 a usage error. `default_relays`
// are the relays of public mode (empty: public mode is direct only and discovers nothing).
int overlay_main(int argc, char** argv, std::vector<std::string> default_relays = {});

// The default relays from a list separated by ";" or spaces: each entry trimmed and normalised; blank entries
// and entries that are not https URLs are left out.
std::vector<std::string> default_relay_list(const std::string& list);

}  // namespace pellora::lumbrel
