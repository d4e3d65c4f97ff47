/*
 * Cuts the byte stream of a local socket into lines. read_line first looks for a line feed in what
 * is already buffered and reads another chunk when there is none, so several lines that arrive
 * together are handed out by successive calls without touching the socket. start_ and scanned_
 * carry the position between calls, so a long line is not searched again from its beginning after
 * each chunk.
 */
#include "host/control/control_line_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "host/control/control_messages.h"
#include "wire/utf8.h"

namespace pellora::control {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

using ReadResult = Expected<std::optional<std::string>, LineReadError>;

LineReadError too_long() { return {LineReadError::Kind::TooLong, "line too long"}; }

// Checks whole lines, not chunks, so a character split between two reads is not mistaken for bad
// UTF-8.
ReadResult checked(std::string line) {
  if (!wire::utf8_valid(line)) {
    return unexpected(
        LineReadError{LineReadError::Kind::NotUtf8, "stream did not contain valid UTF-8"});
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace

ControlLineReader::ControlLineReader(asio::local::stream_protocol::socket& socket)
    : socket_(socket) {}

asio::awaitable<ReadResult> ControlLineReader::read_line() {
  for (;;) {
    const std::size_t pending = buffer_.size() - start_;
    // Only the first kControlLineLimit bytes may hold the line feed of an acceptable line.
    const std::size_t window = std::min(pending, kControlLineLimit);
    if (scanned_ < window) {
      const char* base = buffer_.data() + start_;
      const void* lf = std::memchr(base + scanned_, '\n', window - scanned_);
      if (lf != nullptr) {
        const std::size_t length = static_cast<const char*>(lf) - base + 1;
        std::string line = buffer_.substr(start_, length);
        start_ += length;
        scanned_ = 0;
        co_return checked(std::move(line));
      }
      scanned_ = window;
    }
    // Nothing is consumed here, so a further call fails the same way.
    if (pending > kControlLineLimit) co_return ReadResult(unexpected(too_long()));
    if (ended_) {
      if (pending == 0) co_return ReadResult(std::optional<std::string>());
      // The stream ended inside a line: that line as it is.
      std::string line = buffer_.substr(start_);
      start_ = buffer_.size();
      scanned_ = 0;
      co_return checked(std::move(line));
    }

    // Drop what was handed out before reading more.
    if (start_ > 0) {
      // scanned_ counts from start_, so it stays right when both the bytes and the offset go.
      buffer_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kReadChunk);
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buffer_.data() + used, kReadChunk),
        asio::redirect_error(asio::use_awaitable, ec));
    // Cuts off the unused part of the chunk before any error is looked at, so that filler never
    // counts as input.
    buffer_.resize(used + n);
    // The end is not reported yet: the next round hands out an unfinished last line first.
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      co_return ReadResult(unexpected(LineReadError{LineReadError::Kind::Io, ec.message()}));
    }
  }
}

}  // namespace pellora::control
