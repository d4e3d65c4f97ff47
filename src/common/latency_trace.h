#pragma once
// Timestamps of a keystroke's hops, for the keystroke latency benchmark. The switch is the
// environment variable PELLORA_LATENCY_TRACE, read once: when it names a file, every mark appends one
// line "<monotonic ns> <pid> <hop>" to it (one write, O_APPEND, so processes can share the file and
// the clock). When it is unset a mark costs one test of a flag.

#include <string_view>

namespace pellora::trace {

namespace detail {
// The trace file's descriptor, or -1 when tracing is off. Set once, at first use.
int latency_trace_fd();
void latency_write_mark(int fd, std::string_view hop);
}  // namespace detail

inline bool latency_trace_on() {
  static const int fd = detail::latency_trace_fd();
  return fd >= 0;
}

// Records that the current keystroke (or echo) passed `hop`, when tracing is on.
inline void latency_mark(std::string_view hop) {
  if (!latency_trace_on()) return;
  detail::latency_write_mark(detail::latency_trace_fd(), hop);
}

}  // namespace pellora::trace
