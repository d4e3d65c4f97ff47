#pragma once
// The program's log: one line per event on standard error, "YYYY/MM/DD HH:MM:SS text", local time.

#include <string>
#include <string_view>

namespace pellora::gantrel {

// "YYYY/MM/DD HH:MM:SS" of the local time now.
std::string log_stamp();

// Writes the stamp, a blank, the text and a line feed to standard error in one write. The text goes
// through the log's escaping (state::debug_escape), so no byte of a peer's can end the line or
// steer the terminal that shows the log.
void log_line(std::string_view text);

// A log line, then exit code 1.
[[noreturn]] void fatal(std::string_view text);

}  // namespace pellora::gantrel
