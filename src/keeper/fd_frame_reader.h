#pragma once
// A keeper connection's reader: frames read with recvmsg into a buffer of its own, several per read
// when they are there, and the descriptors that came with the bytes kept in a queue for the
// messages that claim them (an adopt takes its console's). Descriptors no message claims are closed.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/expected.h"
#include "platform/unique_fd.h"
#include "wire/frame.h"
#include "wire/keeper_frame.h"

namespace pellora::keeper {

// Room for this many descriptors in each read; a message with more ends the connection.
inline constexpr std::size_t kFdsPerRead = 8;
// The most descriptors a connection holds while no message has claimed them.
inline constexpr std::size_t kMaxQueuedFds = 16;

class FdFrameReader {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  explicit FdFrameReader(Socket& socket);
  FdFrameReader(const FdFrameReader&) = delete;
  FdFrameReader& operator=(const FdFrameReader&) = delete;

  // The next frame, with the errors of wire::keeper_read_frame: an end of stream (UnexpectedEof),
  // a length outside 1 to 64 MiB or above `limit` (InvalidData), a failing socket (Io). A read
  // whose descriptors did not all fit (more than kFdsPerRead), or that would queue more than
  // kMaxQueuedFds, closes every queued descriptor and fails with InvalidData; the connection then
  // ends.
  boost::asio::awaitable<Expected<wire::KeeperFrame, wire::FrameError>> next(
      std::uint32_t limit = wire::kMaxFrameLength);

  // Takes `count` descriptors from the front of the queue, in the order they came; nothing (and
  // none is taken) when fewer are queued.
  std::optional<std::vector<platform::UniqueFd>> take_fds(std::size_t count);

  // Closes the queued descriptors once no bytes of a frame wait in the buffer (every frame of the
  // reads so far has been handed out, and none has begun): the number closed, 0 while a frame is
  // still in hand. Called after each frame has been handled.
  std::size_t close_unclaimed();

  std::size_t queued_fds() const { return fds_.size(); }
  // Whether the last failure was descriptors that could not be taken or held.
  bool refused_descriptors() const { return refused_descriptors_; }

 private:
  Socket& socket_;
  std::vector<std::uint8_t> buffer_;  // bytes read; [start_, end_) not yet handed out
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::deque<platform::UniqueFd> fds_;
  bool refused_descriptors_ = false;
};

}  // namespace pellora::keeper
