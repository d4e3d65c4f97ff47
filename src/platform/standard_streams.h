#pragma once

namespace pellora::platform {

// Which of the standard streams were closed when the program started.
struct MissingStreams {
  bool input = false;
  bool output = false;
  bool error = false;
};

// Puts /dev/null in place of each standard stream (0, 1, 2) that is closed, so that no descriptor
// the program opens later takes that number: a log line would go into a socket that took 2, and a
// watch of standard input would read an event counter that took 0. Call first thing in main.
MissingStreams standard_streams_fill();

}  // namespace pellora::platform
