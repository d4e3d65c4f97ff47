#pragma once
// The launch-marker step of a launcher session's output road: a marker carrying the session's
// token either hands the session to the plain shell (its command never ran as a child) or ends it
// with the command's exit code. Markers without the token are program output and pass untouched.

#include <string>

namespace pellora::sessions {
struct LiveSession;
}

namespace pellora::stream {


// The chunk to go on with ("desktop state" held).
std::string launcher_watch_output(sessions::LiveSession& session, std::string chunk);

}  // namespace pellora::stream
