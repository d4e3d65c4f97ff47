#pragma once
// Reads control lines from a local socket, for the host's server and for the client alike.
//
// Bytes are read 8 KiB at a time and kept until a line feed ends a line. A line may hold up to
// kControlLineLimit bytes, its line feed included; when one byte more has arrived without a line
// feed among the first kControlLineLimit bytes, the read fails with "line too long" and the
// connection is meant to end. A line that is not well-formed UTF-8 fails too. A last line that the
// stream ends without a line feed is returned as it is.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/expected.h"

namespace pellora::control {

struct LineReadError {
  enum class Kind : std::uint8_t {
    TooLong,   // "line too long"
    NotUtf8,   // "stream did not contain valid UTF-8"
    Io,        // the socket's own error text
  };
  Kind kind = Kind::Io;
  std::string message;
};

class ControlLineReader {
 public:
  // The socket must outlive the reader.
  explicit ControlLineReader(boost::asio::local::stream_protocol::socket& socket);

  // The next line with its line feed (a last line that the stream ended in comes without one);
  // none at the end of the stream; or why the line cannot be had.
  boost::asio::awaitable<Expected<std::optional<std::string>, LineReadError>> read_line();

  // Bytes already read from the socket beyond the lines handed out.
  bool has_buffered() const { return start_ < buffer_.size(); }

 private:
  boost::asio::local::stream_protocol::socket& socket_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool ended_ = false;
};

}  // namespace pellora::control
