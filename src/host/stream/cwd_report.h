#pragma once
// Working-directory reports that shells print: OSC 7 with a "file" URL and OSC 9;9 with a path.
// Only local absolute folders count: an OSC 7 URL must name no host, "localhost" or this computer.

#include <optional>
#include <string>
#include <string_view>

namespace pellora::stream {

// The folder of the last report in the text (sequences found left to right, none overlapping; an
// unterminated one ends the search), as found; none when the text holds no report.
std::optional<std::string> cwd_report_last(std::string_view text, std::string_view own_host);

// The folder of one OSC payload (the bytes between ESC ] and its terminator); none when the payload
// is no report.
std::optional<std::string> cwd_report_of_payload(std::string_view payload,
                                                 std::string_view own_host);

}  // namespace pellora::stream
